#!/usr/bin/env bash
# test_jobs.sh [cases]: how many compiles the test command runs at once
# (half the cores, at least one), or with `cases` how many test cases (one).
# A compile costs the same CPU at four at once as at two on eight cores: the
# builds take the compute they need in less time; the main job's build
# (scripts/run.sh) keeps every core. A case is a process of its own, and a
# sanitized process spends most of its start and end faulting memory in and
# scanning it for leaks, which slows as more of them do it at once: the
# same cases cost a fifth less CPU two at a time than four at a time, and
# three tenths less again one at a time (eight at once cost 2.6 times what
# one alone does), for a run half as long again.
if [ "${1:-}" = cases ]; then
  echo 1
else
  echo $(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
fi
