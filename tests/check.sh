#!/usr/bin/env bash
# Builds and runs every test, after installing what a fresh machine lacks (tests/deps.sh):
#   1. the whole suite in Release;
#   2. the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, where any report
#      fails the run (but for the tests that configure unsanitized builds of their own);
#   3. the unit and end-to-end tests under ThreadSanitizer (clang), with 4 threads;
#   4. each libFuzzer target for FUZZ_SECONDS seconds (12 by default, which keeps the whole run
#      within CI's 15 minutes; 0 skips them), from the seed corpus in tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=2
fuzz_seconds=${FUZZ_SECONDS:-12}

bash tests/deps.sh

echo "== Release"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTRA_REQUIRE_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
# (At -O1 with line tables alone, which the reports need, the build takes two thirds of the time.)
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DTRA_SANITIZE=ON -DTRA_REQUIRE_TESTS=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
# (The tests that configure builds of their own, unsanitized, ran in Release already.)
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" \
  -E '^(InstallAndPackage|ConsumerBuildsOnTheInstalledLibrary|BuildsWithoutGoogleTest)$'

echo "== ThreadSanitizer"
# The unit and end-to-end tests (the threads of the library and the program are theirs), built
# with clang; any report fails the run.
CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTRA_SANITIZE_THREAD=ON -DTRA_REQUIRE_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target unit_tests cli_tests tra-uniformize
# One run, with 4 threads (more than the machine's cores, so that the workers interleave):
# the tests that take their threads from the environment run the pipeline at its widest.
echo "-- 4 threads"
TRA_UNIFORMIZE_THREADS=4 TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -E '^(InstallAndPackage|ConsumerBuildsOnTheInstalledLibrary|BuildsWithoutGoogleTest|ManPageHasNoGroffWarnings)$'

if ((fuzz_seconds > 0)); then
  echo "== fuzzing, ${fuzz_seconds} s per target"
  CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTRA_BUILD_FUZZERS=ON -DTRA_BUILD_TESTS=OFF \
    -DTRA_BUILD_PYTHON=OFF >/dev/null
  # (The fuzzers alone: the program and its command line are not theirs.)
  cmake --build build-fuzz -j"$jobs" --target fuzz_convert fuzz_parse_line fuzz_umb
  for target in fuzz_convert fuzz_parse_line fuzz_umb; do
    corpus=$(mktemp -d)
    seeds=tests/fuzz/corpus/${target#fuzz_}
    [ "$target" = fuzz_parse_line ] && seeds=tests/fuzz/corpus/line
    echo "$target:"
    if ! (cd "$corpus" && "$OLDPWD/build-fuzz/tests/fuzz/$target" -max_total_time="$fuzz_seconds" \
      -print_final_stats=1 "$corpus" "$OLDPWD/$seeds" >"$corpus.log" 2>&1); then
      tail -n 40 "$corpus.log"
      echo "$target failed: the failing input is in $corpus"
      exit 1
    fi
    grep '^stat::' "$corpus.log"
    rm -f "$corpus.log"
    rm -rf "$corpus"
  done
fi
echo "all tests passed"
