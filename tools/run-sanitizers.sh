#!/usr/bin/env bash
# Builds the core's test programs again with clang and runs them under the sanitizers:
#   build/asan  AddressSanitizer + UndefinedBehaviorSanitizer, leak checks on: every unit test and
#               the replay of every fuzz corpus (labels unit and fuzz). It is the fuzz build
#               (ORGAN_FUZZ: coverage instrumentation too), so the libFuzzer binaries are built
#               here as well and the two share their compiler cache;
#   build/tsan  ThreadSanitizer: the tests whose threads meet (library and configuration
#               hand-over, the loader, the page bridge and server, MIDI writes to the message thread).
# Only test programs are built (no plug-in wrappers, standalone or benchmarks; organ-render
# only for its end-to-end test).
# Any report fails the run: nothing of ours is suppressed; the files in tools/sanitizers/ may only
# list framework reports, each with its reason.
# Usage: tools/run-sanitizers.sh [asan|tsan]...   (default: both)
# .ci/run runs both after the main build and tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
supp="$root/tools/sanitizers"
jobs="${ORGAN_SANITIZE_JOBS:-2}"
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)

bash "$root/tools/setup.sh"
mkdir -p "$root/build"

# -O1 keeps the reports' stacks readable and the DSP tests quick enough; -g1 gives line numbers.
export CC=clang CXX=clang++
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

# Tests whose threads meet: the ones ThreadSanitizer has something to say about.
threaded='^(MessageThreadTicker|LibraryHandover|ConfigHandOver|LibraryDemoSet|ScanFixture|PageBridgeTest|PageServer[A-Za-z]*|MidiWrites|AudioCallback)\.'

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

elapsed() { echo "$(( $(date +%s) - $1 )) s"; }

for run in "${runs[@]}"; do
    build="$root/build/$run"
    case "$run" in
        asan) option=-DORGAN_FUZZ=ON; targets=(organ_core_tests organ_fuzzers organ_render_test); select=(-L 'unit|fuzz') ;;
        tsan) option=-DORGAN_SANITIZE_THREAD=ON; targets=(organ_tests organ_core_unit_tests); select=(-R "$threaded") ;;
        *) echo "run-sanitizers: unknown run '$run' (asan or tsan)" >&2; exit 2 ;;
    esac
    start=$(date +%s)
    cmake -S "$root" -B "$build" "${flags[@]}" "$option" > "$build.configure.log" 2>&1 \
        || { cat "$build.configure.log"; exit 1; }
    cmake --build "$build" --target "${targets[@]}" -j"$jobs"
    echo "run-sanitizers: $run build took $(elapsed "$start")"
    start=$(date +%s)
    # ThreadSanitizer maps its shadow at fixed addresses that a randomised layout can collide
    # with on recent kernels; setarch -R runs each test with the layout fixed.
    wrap=()
    [ "$run" = tsan ] && setarch -R true 2>/dev/null && wrap=(setarch -R)
    (cd "$build" && "${wrap[@]}" ctest --output-on-failure --timeout 900 -j"$jobs" "${select[@]}")
    echo "run-sanitizers: $run tests took $(elapsed "$start")"
done
