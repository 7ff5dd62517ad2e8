#!/usr/bin/env bash
# test_jobs.sh: how many test cases, and compiles, the test command runs at
# once: half the cores, at least one. Each case is a process of its own,
# and sanitized processes spend most of their start and end faulting
# memory in: eight at once on eight cores made every one cost 2.6 times the
# CPU it costs alone, for a tenth more throughput than four. A compile
# costs a tenth more CPU at eight than at four: the test command's builds
# take the compute they need over a longer time; the main job's build
# (scripts/run.sh) keeps every core.
echo $(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
