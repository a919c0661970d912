# Windows DLL: cross-build quenfold.dll with MinGW-w64, inspect its exports
# and version record, run the battery in it under Wine and compare with the
# Linux build (tests/windows/check-windows.sh).  Installs the cross tools,
# wine64 and python3-pefile on Debian when root; skips, without failing, when
# they cannot be had.
qf_windows_packages="g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 python3-pefile"
# shellcheck disable=SC2086
need_packages $qf_windows_packages || true
qf_windows_missing=""
for qf_tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres x86_64-w64-mingw32-nm \
    x86_64-w64-mingw32-objdump; do
  command -v "$qf_tool" >/dev/null 2>&1 || qf_windows_missing="$qf_windows_missing $qf_tool"
done
[ -x /usr/lib/wine/wine64 ] || qf_windows_missing="$qf_windows_missing /usr/lib/wine/wine64"
/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1 || qf_windows_missing="$qf_windows_missing python3-pefile"
if [ -n "$qf_windows_missing" ]; then
  echo "windows: SKIPPED, missing:$qf_windows_missing (Debian: $qf_windows_packages)"
elif tests/windows/check-windows.sh "$build" >"$build/windows.log" 2>&1; then
  cat "$build/windows.log"
  passed windows "$(grep -c '^ok ' "$build/windows.log")"
else
  cat "$build/windows.log"; failed windows
fi
