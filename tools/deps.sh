# Installs Debian packages that are missing: with apt-get when run as root,
# otherwise prints the command to run.  Usage: need_packages pkg...
need_packages() {
  missing=""
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $pkg"
    fi
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "installing:$missing"
    if [ -z "${QF_APT_UPDATED:-}" ]; then
      apt-get update -q >/dev/null || apt-get update -q
      QF_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
  else
    echo "missing Debian packages; run as root:"
    echo "  apt-get update && apt-get install -y --no-install-recommends$missing"
    return 1
  fi
}

# Packages every build and test needs.
QF_BUILD_PACKAGES="g++ cmake make binutils googletest libgtest-dev"
# R's standalone math library, the reference of the engine's native law tests.
QF_BUILD_PACKAGES="$QF_BUILD_PACKAGES r-mathlib"
QF_R_PACKAGES="r-base-core r-base-dev r-cran-testthat r-cran-numderiv r-cran-mass r-cran-pscl
  r-cran-formula r-cran-survival r-cran-sandwich r-cran-lmtest r-cran-bench"
# The package's other import; the vignette, the main job's data and peers,
# and the packages the tests compare against.
QF_R_PACKAGES="$QF_R_PACKAGES r-cran-nlme r-cran-knitr r-cran-rmarkdown pandoc r-cran-aer
  r-cran-emmeans r-cran-broom r-cran-generics r-cran-tibble r-cran-glmmtmb r-cran-lme4 r-cran-vgam"
# The packages that read fitted models, whose methods the package registers.
QF_R_PACKAGES="$QF_R_PACKAGES r-cran-car r-cran-insight r-cran-performance r-cran-parameters
  r-cran-ggeffects r-cran-broom.mixed"
# R CMD check --as-cran reads the configure script with checkbashisms.
QF_R_PACKAGES="$QF_R_PACKAGES devscripts"
# and checks the size reduction of PDFs with qpdf, which it otherwise warns is missing.
QF_R_PACKAGES="$QF_R_PACKAGES qpdf"

# Builds the R source tarball into directory $1 from the package's own
# files only (the tree may hold large build directories that R CMD build
# would otherwise copy before dropping them).  Prints the tarball's path.
# With a second argument --vignettes the vignettes are built into the
# tarball, as R CMD check expects (R CMD build then installs the package into
# a temporary library and runs them); without it they travel unbuilt, which
# is enough for installing.
r_tarball() {
  out=$1
  vignettes=--no-build-vignettes
  if [ "${2:-}" = --vignettes ]; then vignettes=; fi
  stage="$out/pkg/quenfold"
  rm -rf "$out/pkg" && mkdir -p "$stage/tests"
  cp DESCRIPTION NAMESPACE configure cleanup .Rbuildignore "$stage/"
  cp -R src "$stage/"
  for dir in R man inst vignettes; do if [ -d "$dir" ]; then cp -R "$dir" "$stage/"; fi; done
  cp -R tests/testthat tests/testthat.R "$stage/tests/"
  rm -f "$stage"/src/*.o "$stage"/src/*.so "$stage"/src/Makevars
  (cd "$out" && R CMD build $vignettes --no-manual pkg/quenfold >build.log 2>&1) ||
    { cat "$out/build.log" >&2; return 1; }
  ls "$out"/quenfold_*.tar.gz
}
