# Examples: the bioChemists fits of examples/fit-biochemists.R in quick
# mode.  Uses the package that the R stage installed in this run, or builds
# and installs a private copy (tools/fit-models) when that stage was skipped.
exdir=$build/examples
mkdir -p "$exdir"
if [ -n "${rdir:-}" ] && [ -d "$rdir/lib/quenfold" ]; then
  R_LIBS="$(cd "$rdir/lib" && pwd)" Rscript examples/fit-biochemists.R --quick "$exdir" \
    >"$exdir/quick.log" 2>&1
else
  QF_BUILD_DIR="$build" tools/fit-models --quick "$exdir" >"$exdir/quick.log" 2>&1
fi && exstatus=0 || exstatus=1
if [ "$exstatus" = 0 ]; then
  passed examples "$(sed -n 's/^checks: \([0-9]*\) passed.*/\1/p' "$exdir/quick.log")"
else
  cat "$exdir/quick.log"
  failed examples
fi
