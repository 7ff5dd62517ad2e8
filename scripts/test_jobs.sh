#!/usr/bin/env bash
# test_jobs.sh: how many test cases run at once: half the cores, at least
# one. Each case is a process of its own, and sanitized processes spend
# most of their start and end faulting memory in: eight at once on eight
# cores made every one cost 2.6 times the CPU it costs alone, for a tenth
# more throughput than four. Builds keep every core (a compile costs a
# tenth more CPU at eight than at four, for 1.7 times the throughput).
echo $(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
