# Examples: the main job's scripts (every examples/fit-*.R)
# in quick mode.  Uses the package that the R
# stage installed in this run, or builds and installs a private copy
# (tools/fit-models) when that stage was skipped.  The count is the sum of
# the scripts' checks.
exdir=$build/examples
mkdir -p "$exdir"
if [ -n "${rdir:-}" ] && [ -d "$rdir/lib/quenfold" ]; then
  exstatus=0
  for script in examples/fit-*.R; do
    R_LIBS="$(cd "$rdir/lib" && pwd)" Rscript "$script" --quick "$exdir" || exstatus=1
  done >"$exdir/quick.log" 2>&1
else
  QF_BUILD_DIR="$build" tools/fit-models --quick "$exdir" >"$exdir/quick.log" 2>&1 &&
    exstatus=0 || exstatus=1
fi
if [ "$exstatus" = 0 ]; then
  passed examples "$(sed -n 's/^checks: \([0-9]*\) passed.*/\1/p' "$exdir/quick.log" |
                     awk '{ n += $1 } END { print n + 0 }')"
else
  cat "$exdir/quick.log"
  failed examples
fi
