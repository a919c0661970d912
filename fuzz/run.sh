#!/bin/sh
# Fuzzes every entry point on its own: one libFuzzer run per routine, all in
# parallel, each starting from the seed corpus and stopping after RUNS
# executions or SECONDS seconds (0: no such limit).  Prints the executions of
# each routine; fails on any finding, whose input is left in WORKDIR/<routine>/.
# Usage: fuzz/run.sh FUZZER WORKDIR RUNS SECONDS [PARALLEL]
# PARALLEL (default: one run per core) caps the runs at a time: a run that
# shares its core with others would see its slowest inputs (a right-censored
# tail at the library's step cap, a few seconds under the sanitizers) stretch
# towards the time-out.
set -eu
fuzzer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$2 runs=$3 secs=$4
[ "$runs" = 0 ] && runs=-1  # libFuzzer: -1 runs without a limit
parallel=${5:-0}
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$work"
work=$(cd "$work" && pwd)

QF_FUZZ_ROUTINE=list "$fuzzer" >"$work/routines"
[ "$parallel" -gt 0 ] || parallel=$(nproc 2>/dev/null || echo 2)
# Interval widths up to 10^4 steps and n up to 66 make the slowest inputs take
# a fraction of a second under the sanitizers; 15 s means a hang.
for r in $(cat "$work/routines"); do
  mkdir -p "$work/$r"
  echo "$r"
done | xargs -P "$parallel" -I{} sh -c '
  QF_FUZZ_ROUTINE={} "$0" -runs="$1" -max_total_time="$2" -timeout=15 -max_len=12000 \
    -print_final_stats=1 -artifact_prefix="$3/{}/" "$3/{}" "$4" >"$3/{}.log" 2>&1 ||
    echo "{}: FINDING (see $3/{}.log)"' "$fuzzer" "$runs" "$secs" "$work" "$seeds" |
  tee "$work/findings"

status=0
for r in $(cat "$work/routines"); do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$r.log")
  secs_used=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$r.log")
  printf '%-16s %10s executions in %s s\n' "$r" "${execs:-?}" "${secs_used:-?}"
done
if [ -s "$work/findings" ]; then
  status=1
  for r in $(sed -n 's/: FINDING.*//p' "$work/findings"); do
    echo "== $r"; grep -v '^#' "$work/$r.log" | tail -25
  done
fi
exit $status
