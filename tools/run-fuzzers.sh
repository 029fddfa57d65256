#!/usr/bin/env bash
# Runs every libFuzzer target for a while, one after another, at low priority, starting from the
# checked-in corpus seeds. New inputs go to build/fuzz-corpus/<target>/ (the seeds stay as they
# are); a crash, a sanitizer report, a time-out or a memory blow-up leaves its input in
# build/fuzz-artifacts/<target>/, which then belongs in tests/fuzz/corpus/<target>/ with its fix.
# Usage: tools/run-fuzzers.sh [SECONDS_PER_TARGET] [BUILD_DIR]   (default 600, build/asan)
# BUILD_DIR is configured as tools/run-sanitizers.sh configures its ASan build (clang, ORGAN_FUZZ).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="${2:-$root/build/asan}"

if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
        -DORGAN_FUZZ=ON > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
nice -n 10 cmake --build "$build" --target organ_fuzzers -j2

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
status=0
for fuzzer in "$build"/tests/fuzz_*; do
    name=$(basename "$fuzzer"); name=${name#fuzz_}
    corpus="$root/build/fuzz-corpus/$name"
    artifacts="$root/build/fuzz-artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    log="$root/build/fuzz-$name.log"
    echo "fuzz: $name for $seconds s"
    # -timeout: an input that takes longer than this is a hang worth a look.
    nice -n 15 "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$root/tests/fuzz/corpus/$name" > "$log" 2>&1 || status=1
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done|ERROR|SUMMARY|Test unit written' "$log" || true
    ls "$artifacts" | sed 's/^/  finding: /'
done
exit $status
