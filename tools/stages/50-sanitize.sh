# The native suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrency tests under ThreadSanitizer (the exported routines called
# from many threads, and the fitting engine's passes on a team of threads),
# and what the built library links against and keeps in writable memory.
# The benchmarks are not built.
sanitize_build() {  # dir sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DQUENFOLD_SANITIZE="$2" \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE >/dev/null &&
    cmake --build "$1" -j "$jobs" >"$1/build.log" 2>&1 || { cat "$1/build.log"; return 1; }
}

# Leaks count as failures too: the interval gradients' heap scratch is freed.
if sanitize_build "$build/asan" address,undefined &&
    (cd "$build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       ctest --output-on-failure -j "$jobs" >ctest.log 2>&1); then
  passed "ASan+UBSan" "$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$build/asan/ctest.log")"
else
  [ -f "$build/asan/ctest.log" ] && cat "$build/asan/ctest.log"; failed "ASan+UBSan"
fi

if sanitize_build "$build/tsan" thread &&
    (cd "$build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
       ./tests/native_tests --gtest_filter='Concurrency.*:EngineThreads.*' >tsan.log 2>&1); then
  passed TSan "$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$build/tsan/tsan.log")"
else
  [ -f "$build/tsan/tsan.log" ] && tail -60 "$build/tsan/tsan.log"; failed TSan
fi

# The library calls nothing but exp, log, the sign-local lgamma_r, malloc and
# free (the scratch vector) and the compiler's memory primitives: no I/O, no
# threads or locks, no guarded static initialisation, no exceptions, no
# lgamma that writes the process-wide signgam.  And none of its objects holds
# writable data.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quenfold >/dev/null
allowed='exp log lgamma_r malloc free memset memcpy memmove __stack_chk_fail'
extra=$(nm -u --format=posix "$build/quenfold.so" | awk '$2 == "U" { sub(/@.*/, "", $1); print $1 }' |
  while read -r sym; do case " $allowed " in *" $sym "*) ;; *) echo "$sym" ;; esac; done)
writable=$(for o in "$build"/CMakeFiles/quenfold_objects.dir/src/*.o; do
  size -A "$o" | awk -v o="$(basename "$o")" \
    '$1 ~ /^\.(data|bss|tdata|tbss)(\.|$)/ && $1 !~ /^\.data\.rel\.ro/ && $2 > 0 { print o ": " $1 " " $2 }'
done)
if [ -z "$extra" ] && [ -z "$writable" ]; then
  passed "library imports and data" 2
else
  [ -n "$extra" ] && echo "the library calls functions outside its allowed set:" $extra
  [ -n "$writable" ] && echo "the library holds writable data:" && echo "$writable"
  failed "library imports and data"
fi
