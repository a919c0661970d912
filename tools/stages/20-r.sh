# R package: build the source tarball, install it into a private library,
# run the testthat suite through .C with R's bounds checks on.
rdir=$build/R
rm -rf "$rdir" && mkdir -p "$rdir/lib"
(top=$(pwd); cd "$rdir" && R CMD build --no-build-vignettes --no-manual "$top" >build.log 2>&1) ||
  { cat "$rdir/build.log"; exit 1; }
R CMD INSTALL -l "$rdir/lib" "$rdir"/quenfold_*.tar.gz >"$rdir/install.log" 2>&1 ||
  { cat "$rdir/install.log"; exit 1; }
if R_LIBS="$(pwd)/$rdir/lib" R_C_BOUNDS_CHECK=yes Rscript tools/run-testthat.R tests/testthat \
    >"$rdir/testthat.log" 2>&1; then
  passed R "$(sed -n 's/^\([0-9]*\) passed.*/\1/p' "$rdir/testthat.log" | tail -1)"
else
  cat "$rdir/testthat.log"; failed R
fi
