#!/usr/bin/env bash
# The Ardour matrix (ardour_matrix.sh) run again and again on a machine kept busy, to tell the
# host's own occasional faults from ours: BUSY CPU-bound processes (shell loops) run beside it
# the whole time, and every run of the matrix is a fresh isolated world (tests/support/isolated.sh).
# Prints a table per cell: runs passed and failed, and the host faults that were retried (hangs
# at an export's start, heap aborts in the export's teardown, silent bounces) and the cells run
# again after the reopened bounce's samples drifted. Every run's output stays in WORK/run-N.log.
# Not part of CI: ten runs take about an hour.
#
# usage: ardour_soak.sh [--runs N] [--busy N] [--build DIR] [--work DIR] [matrix options...]
#   --runs N   runs of the whole matrix (default 10); --busy N  busy processes (default 2)
#   --build    the build folder (default build/release); --work  default /tmp/ardour-soak
#   matrix options (--formats, --rates, --attempts, --lv2-uri) go to ardour_matrix.sh.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs=10
busy=2
build="$root/build/release"
work=/tmp/ardour-soak
matrix_options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --busy) busy="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        *) matrix_options+=("$1"); shift ;;
    esac
done
artefacts="$build/MaltreyVodivuOrgan_artefacts/Release"
render="$build/tools/organ-render/organ-render"
maker="$build/tools/make-demo-samples/organ-make-samples"
[ -x "$render" ] && [ -x "$maker" ] && [ -d "$artefacts" ] || { echo "build $build first" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
loops=()
stop_loops() { [ ${#loops[@]} -gt 0 ] && kill "${loops[@]}" 2>/dev/null; wait 2>/dev/null; }
trap stop_loops EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$busy"); do
    ( while :; do :; done ) &
    loops+=($!)
done

started=$(date +%s)
for run in $(seq "$runs"); do
    "$root/tests/support/isolated.sh" "$here/ardour_matrix.sh" "$artefacts" "$render" "$maker" "$work/run-$run" \
        "${matrix_options[@]}" > "$work/run-$run.log" 2>&1
    echo "run $run: exit $?, $(grep -Ec '^[a-z0-9]+-[0-9]+ pass$' "$work/run-$run.log") cells passed, $(( $(date +%s) - started )) s so far, load $(cut -d' ' -f1 /proc/loadavg)"
done

# Each cell's lines follow its "== cell" heading; the summary lists each cell's verdict.
printf '%-12s %6s %6s   %s\n' cell passed failed "host faults retried: hangs, aborts, silent; drift reruns"
awk '
    /^== summary/ { cell = ""; next }
    /^== / { cell = $2; cells[cell] = 1; next }
    cell != "" && /host hang at start/ { hang[cell]++ }
    cell != "" && /heap abort in teardown/ { abort[cell]++ }
    cell != "" && /silent bounce/ { silent[cell]++ }
    cell != "" && /drifted from the saved/ { drift[cell]++ }
    /^[a-z0-9]+-[0-9]+ pass$/ { pass[$1]++ }
    /^[a-z0-9]+-[0-9]+ FAIL$/ { fail[$1]++ }
    END {
        for (c in cells)
            printf "%-12s %6d %6d   %d, %d, %d; %d\n", c, pass[c], fail[c], hang[c], abort[c], silent[c], drift[c]
    }' "$work"/run-*.log | sort
