# Native tests: CMake build of the library, the GoogleTest suite and the
# export check, run by CTest.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
if (cd "$build" && ctest --output-on-failure -j "$jobs" >ctest.log 2>&1); then
  passed native "$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$build/ctest.log")"
else
  cat "$build/ctest.log"; failed native
fi
