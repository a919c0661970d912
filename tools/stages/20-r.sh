# R package: build the source tarball (vignette included), install it into
# a private library, run the testthat suite through .C with R's bounds
# checks on.
rdir=$build/R
rm -rf "$rdir" && mkdir -p "$rdir/lib"
tarball=$(r_tarball "$rdir" --vignettes)
R CMD INSTALL -l "$rdir/lib" "$tarball" >"$rdir/install.log" 2>&1 ||
  { cat "$rdir/install.log"; exit 1; }
if R_LIBS="$(cd "$rdir/lib" && pwd)" R_C_BOUNDS_CHECK=yes Rscript tools/run-testthat.R tests/testthat \
    >"$rdir/testthat.log" 2>&1; then
  passed R "$(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$rdir/testthat.log" | tail -1)"
else
  cat "$rdir/testthat.log"; failed R
fi

# R's own package check of the tarball as CRAN runs it (--as-cran), which
# rebuilds the vignette: no ERROR and no WARNING allowed; the NOTEs left are
# those that need the network.  (The tests ran above, with bounds checking;
# the check does not repeat them.)
if (cd "$rdir" && _R_CHECK_CRAN_INCOMING_REMOTE_=false R CMD check --as-cran --no-manual --no-tests \
      "$(basename "$tarball")" >check.log 2>&1) && ! grep -Eq '^Status: .*(ERROR|WARNING)' "$rdir/check.log"; then
  passed "R CMD check" 1
else
  cat "$rdir/check.log"; failed "R CMD check"
fi
