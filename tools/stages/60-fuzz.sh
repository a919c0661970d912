# Fuzzing: the libFuzzer targets (one with AddressSanitizer and
# UndefinedBehaviorSanitizer, one with MemorySanitizer) replay the seed corpus
# through every entry point, then fuzz each entry point for a short bounded
# time: 20 s under ASan+UBSan, 10 s under MSan (QF_FUZZ_SECONDS changes both).
need_packages clang libclang-rt-14-dev
fdir=$build/fuzz
rm -rf "$fdir/work" "$fdir/work-msan"
mkdir -p "$fdir"
fuzz_secs=${QF_FUZZ_SECONDS:-20}
if ! sh fuzz/build.sh "$fdir" >"$fdir/build.log" 2>&1; then
  cat "$fdir/build.log"; failed fuzz
else
  replayed=0 fuzz_ok=1
  for target in quenfold-fuzz quenfold-fuzz-msan; do
    for r in $(QF_FUZZ_ROUTINE=list "$fdir/$target"); do
      if QF_FUZZ_ROUTINE=$r "$fdir/$target" -timeout=15 fuzz/corpus/* >"$fdir/replay.log" 2>&1; then
        replayed=$((replayed + $(grep -c '^Running: ' "$fdir/replay.log")))
      else
        echo "$target: replay of the corpus through $r failed:"; tail -40 "$fdir/replay.log"
        fuzz_ok=0
      fi
    done
  done
  echo "ASan+UBSan:"
  sh fuzz/run.sh "$fdir/quenfold-fuzz" "$fdir/work" 0 "$fuzz_secs" || fuzz_ok=0
  echo "MSan:"
  sh fuzz/run.sh "$fdir/quenfold-fuzz-msan" "$fdir/work-msan" 0 $(((fuzz_secs + 1) / 2)) || fuzz_ok=0
  if [ "$fuzz_ok" = 1 ]; then passed fuzz "$replayed"; else failed fuzz; fi
fi
