#!/bin/sh
# Cross-builds quenfold.dll, inspects it, and runs the battery in it under
# Wine and in the Linux build, comparing the two.
#
#   tests/windows/check-windows.sh OUTDIR
#
# OUTDIR/win holds the cross build (quenfold.dll), OUTDIR/winlinux the Linux
# library that the battery is compared with.  Needs the MinGW-w64 cross
# compiler and binutils, wine64 and python3-pefile.  Prints one line per check
# ("ok NAME" or "FAILED NAME") and exits non-zero if any failed.
set -eu
out=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/windows
mkdir -p "$out"
out=$(cd "$out" && pwd)
win=$out/win
lin=$out/winlinux
jobs=$(nproc 2>/dev/null || echo 2)
triplet=x86_64-w64-mingw32
wine=${QF_WINE:-/usr/lib/wine/wine64}
python=${QF_PEFILE_PYTHON:-/usr/bin/python3}
failures=0

ok() { echo "ok $1"; }
bad() { echo "FAILED $1"; failures=$((failures + 1)); }

# The library, for Windows and for Linux, from the same sources and flags.
cmake -S "$top" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$out/win-configure.log" 2>&1 &&
  cmake --build "$win" -j "$jobs" >"$win/build.log" 2>&1 ||
  { cat "$out/win-configure.log" "$win/build.log" 2>/dev/null; echo "FAILED cross build"; exit 1; }
cmake -S "$top" -B "$lin" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$out/winlinux-configure.log" 2>&1 &&
  cmake --build "$lin" -j "$jobs" --target quenfold >"$lin/build.log" 2>&1 ||
  { cat "$out/winlinux-configure.log" "$lin/build.log" 2>/dev/null; echo "FAILED Linux build"; exit 1; }
dll=$win/quenfold.dll
so=$lin/quenfold.so

# Exports, recorded name, imports and version record.
if "$python" "$here/examine-dll.py" "$dll" "$top/tests/exports/expected.txt"; then
  ok "DLL inspection"
else
  bad "DLL inspection"
fi

# The battery, once per platform, with the literal evaluation linked in.
flags="-std=c++17 -O2 -ffp-contract=off -Wall -Wextra"
for dir in "$win/battery" "$lin/battery"; do
  mkdir -p "$dir"
  grep -v '^#' "$top/tests/exports/expected.txt" | grep -v '^_Z' | grep . |
    sed 's/.*/QF_ENTRY(&)/' >"$dir/entries.inc"
done
# shellcheck disable=SC2086
g++ $flags -I"$top/tests/literal" -I"$lin/battery" "$here/battery.cpp" "$top"/tests/literal/*.cpp \
  -ldl -o "$lin/battery/battery" >"$lin/battery/build.log" 2>&1 ||
  { cat "$lin/battery/build.log"; echo "FAILED battery build (Linux)"; exit 1; }
# shellcheck disable=SC2086
$triplet-g++ $flags -D__USE_MINGW_ANSI_STDIO=1 -include "$here/mingw-lgamma-r.h" \
  -I"$top/tests/literal" -I"$win/battery" "$here/battery.cpp" "$top"/tests/literal/*.cpp \
  -static -o "$win/battery/battery.exe" >"$win/battery/build.log" 2>&1 ||
  { cat "$win/battery/build.log"; echo "FAILED battery build (Windows)"; exit 1; }

if "$lin/battery/battery" "$so" "$top/tests/exports/expected.txt" \
    >"$lin/battery/results.txt" 2>"$lin/battery/stderr.txt"; then
  ok "Linux battery: $(tail -1 "$lin/battery/stderr.txt")"
else
  cat "$lin/battery/stderr.txt"; bad "Linux battery"
fi

# The DLL's own signgam and lgamma, as offsets from where it is loaded.
symbol_rva() {
  base=$($triplet-objdump -p "$dll" | awk '$1 == "ImageBase" { print $2 }')
  addr=$($triplet-nm "$dll" | awk -v s="$1" '$3 == s { print $1 }')
  [ -n "$base" ] && [ -n "$addr" ] && printf '%x\n' $((0x$addr - 0x$base))
}
rvas=""
if sg=$(symbol_rva signgam) && lg=$(symbol_rva lgamma); then
  rvas="$sg $lg"
else
  echo "note: no signgam or lgamma symbol in quenfold.dll; its signgam is not checked"
fi

cp "$dll" "$win/battery/quenfold.dll"
cp "$top/tests/exports/expected.txt" "$win/battery/names.txt"
# A private Wine prefix, outside the source tree: a prefix links its drive
# z: to /, and tools that copy or walk the tree would follow it.  The first
# run creates it; later runs reuse it.
export WINEPREFIX="${QF_WINEPREFIX:-${TMPDIR:-/tmp}/quenfold-wine-$(id -u)}" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY 2>/dev/null || true

# run_windows LABEL OUTPUT [--x87-53]: the battery in the DLL under Wine, then
# its results beside the Linux ones.
run_windows() {
  label=$1 result=$2
  shift 2
  # shellcheck disable=SC2086
  if (cd "$win/battery" && timeout 600 "$wine" battery.exe "$@" quenfold.dll names.txt $rvas \
        >"$result.raw" 2>"$result.stderr.raw"); then
    status=0
  else
    status=$?
  fi
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
  tr -d '\r' <"$win/battery/$result.raw" >"$win/battery/$result.txt"
  # Wine's own start-up notes share the stream; keep the battery's lines.
  tr -d '\r' <"$win/battery/$result.stderr.raw" | grep -v '^wine: ' >"$win/battery/$result.stderr.txt" || true
  if [ "$status" = 0 ]; then
    ok "$label: $(tail -1 "$win/battery/$result.stderr.txt")"
  else
    cat "$win/battery/$result.stderr.txt"; bad "$label (exit $status)"
  fi
  if "$python" "$here/compare-battery.py" "$lin/battery/results.txt" "$win/battery/$result.txt" \
      >"$win/battery/$result.comparison.txt"; then
    cat "$win/battery/$result.comparison.txt"; ok "$label agrees with Linux"
  else
    cat "$win/battery/$result.comparison.txt"; bad "$label agrees with Linux"
  fi
}

# As a MinGW program starts (64-bit x87 precision), and as other Windows
# programs start (53-bit), which changes the last bit of MinGW's exp.
run_windows "Windows battery under Wine" results
run_windows "Windows battery under Wine, 53-bit x87 precision" results-x87-53 --x87-53

[ "$failures" = 0 ]
