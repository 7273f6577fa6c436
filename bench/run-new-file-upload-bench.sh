#!/bin/sh
# Runs qm_new_file_upload_bench of one or more builds in turn, RUNS times (2 by default), each pass
# starting with the next build, so that the builds meet the machine's load alike; each run's output
# is headed by its build and the load average, and the benchmark's arguments follow "--".
#
# Usage: [RUNS=n] bench/run-new-file-upload-bench.sh <build folder>... [-- [MiB,... [rounds [services]]]]
#        e.g. before and after: RUNS=3 bench/run-new-file-upload-bench.sh /tmp/before /tmp/after -- 64,1024 2
set -eu
builds=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ -x "$1/bench/qm_new_file_upload_bench" ] || { echo "build qm_new_file_upload_bench in $1 first" >&2; exit 2; }
  builds="$builds $1"
  shift
done
[ -n "$builds" ] || { echo "usage: run-new-file-upload-bench.sh <build folder>... [-- MiB,... rounds services]" >&2; exit 2; }
[ $# -gt 0 ] && shift
runs=${RUNS:-2}
count=$(echo $builds | wc -w)
pass=0
while [ "$pass" -lt "$runs" ]; do
  step=0
  while [ "$step" -lt "$count" ]; do
    # shellcheck disable=SC2086 # the builds are separate words
    build=$(echo $builds | cut -d' ' -f$(((pass + step) % count + 1)))
    echo "== run $((pass + 1)), $build; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    "$build/bench/qm_new_file_upload_bench" "$@"
    step=$((step + 1))
  done
  pass=$((pass + 1))
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
