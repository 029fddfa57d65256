#!/usr/bin/env bash
# Measures what the standalone organ costs while it sits idle with its page open: the web view
# helper with its WebKit children, and the organ process's own threads apart from the audio ones.
#
# Usage: tools/measure-idle.sh [-s SECONDS] [-w SETTLE] [-r RUNS] [-p ROTARY] [STANDALONE]
#   -s  measuring window per run (default 30)
#   -w  settle time after the page has connected (default 15)
#   -r  runs, each with a fresh application (default 1)
#   -p  the rotary speed the organ starts at: slow, stop or fast (default: the organ's own, slow)
#   STANDALONE  the application binary (default: build/release's standalone)
#
# Starts its own Xvfb on a free display, and a JACK dummy server when none runs, and stops only
# what it started. The organ runs with a private HOME and TMPDIR, so neither the user's settings
# nor the page's stored state are read or touched, and every run starts from the page defaults
# (with -p, from a saved state that holds nothing but the rotary speed).
#
# Counted, from utime+stime of each thread in /proc (clock ticks):
#   (a) helper: organ-webview and every process below it (WebKitWebProcess, WebKitNetworkProcess),
#       whole processes, threads that ended during the window included;
#   (b) editor: every thread of the organ process but the engine's -- the message thread (the
#       page bridge's pump, the web view host, JUCE's window peer), JUCE's timer thread (which
#       wakes the message thread for every timer), the page server's socket thread and the
#       sample loader's pool thread (asleep when idle).
#   Not counted, shown as "engine": libjack's threads (one of them runs the audio callback) and
#       the reverb's convolution loader (juce::dsp::BackgroundMessageQueue), which belong to the
#       processor and run the same with no editor open. Most threads carry the process's name,
#       so they are told apart by the return addresses on their stacks (read from /proc/PID/mem,
#       without stopping the process). Xvfb and jackd are shown for information only.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=30
settle=15
runs=1
rotary=""

while getopts "s:w:r:p:" option; do
    case "$option" in
        s) seconds="$OPTARG" ;;
        w) settle="$OPTARG" ;;
        r) runs="$OPTARG" ;;
        p) case "$OPTARG" in slow) rotary=0 ;; stop) rotary=1 ;; fast) rotary=2 ;;
               *) echo "-p takes slow, stop or fast" >&2; exit 2 ;; esac ;;
        *) sed -n '4,11p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

app="${1:-$root/build/release/MaltreyVodivuOrgan_artefacts/Release/Standalone/Maltrey Vodivu Organ}"
[ -x "$app" ] || { echo "no standalone at: $app" >&2; exit 2; }

hz=$(getconf CLK_TCK)
work="$(mktemp -d /tmp/organ-idle.XXXXXX)"
xvfb_pid=""
jack_pid=""
app_pid=""

cleanup()
{
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    [ -n "$jack_pid" ] && kill "$jack_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

if ! jack_lsp >/dev/null 2>&1; then
    jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
    jack_pid=$!
    for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
fi

# utime+stime of one /proc stat file; the name in parentheses may hold spaces.
ticksOf() { sed 's/.*) //' "$1" 2>/dev/null | awk '{ print $12 + $13 }' || true; }

descendants() { local p; for p in $(cat /proc/"$1"/task/*/children 2>/dev/null); do echo "$p"; descendants "$p"; done; }

# Prints "TID engine" or "TID editor" for every thread of the organ process. A thread is the
# engine's when its live stack holds a return address into libjack's code or into the reverb
# loader's run loop. A thread caught running (no stack pointer to read) is looked at again.
classifyThreads()
{
    local loader
    loader=$(nm -C -S --defined-only "$app" 2>/dev/null | awk '/ juce::dsp::BackgroundMessageQueue::run\(\)$/ { print $1, $2; exit }' || true)
    python3 - "$1" "$app" $loader <<'PY'
import os, struct, sys, time
pid, binary = int(sys.argv[1]), os.path.realpath(sys.argv[2])
maps = []
for line in open(f"/proc/{pid}/maps"):
    f = line.split(maxsplit=5)
    lo, hi = (int(x, 16) for x in f[0].split("-"))
    maps.append((lo, hi, f[1], int(f[2], 16), f[5].strip() if len(f) > 5 else ""))
engineCode = [(lo, hi) for lo, hi, perm, _, path in maps if "x" in perm and "libjack" in os.path.basename(path)]
if len(sys.argv) > 4:
    start, size = int(sys.argv[3], 16), int(sys.argv[4], 16)
    base = min(lo - off for lo, hi, perm, off, path in maps if os.path.realpath(path or "/") == binary)
    engineCode.append((base + start, base + start + size))
mem = open(f"/proc/{pid}/mem", "rb")
for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
    words = ()
    for attempt in range(50):
        try:
            fields = open(f"/proc/{pid}/task/{tid}/syscall").read().split()
        except OSError:
            break
        if len(fields) >= 3:
            sp = int(fields[-2], 16)
            top = next((hi for lo, hi, *_ in maps if lo <= sp < hi), sp)
            mem.seek(sp)
            data = mem.read(min(top - sp, 1 << 20))
            words = struct.unpack(f"<{len(data) // 8}Q", data[: len(data) // 8 * 8])
            break
        time.sleep(0.01)
    engine = any(lo <= w < hi for w in words for lo, hi in engineCode)
    print(tid, "engine" if engine else "editor")
PY
}

# The standalone's settings file with a saved organ state holding only the rotary parameter:
# the processor's binary XML (magic, length, text) in the framework's own base-64 form (the
# byte count, a dot, then six bits per character, least significant first).
writeRotaryState()
{
    python3 - "$1" "$2" <<'PY'
import os, struct, sys
path, value = sys.argv[1], sys.argv[2]
text = f'<MaltreyVodivuOrgan><PARAM id="rotary" value="{value}"/></MaltreyVodivuOrgan>'.encode() + b"\0"
data = struct.pack("<II", 0x21324356, len(text)) + text
table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
bits = int.from_bytes(data, "little")
encoded = f"{len(data)}." + "".join(table[(bits >> (6 * i)) & 63] for i in range((len(data) * 8 + 5) // 6))
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, "w") as f:
    f.write(f'<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  <VALUE name="filterState" val="{encoded}"/>\n</PROPERTIES>\n')
PY
}

percent() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'; }

for run in $(seq "$runs"); do
    mkdir -p "$work/home" "$work/tmp"
    [ -n "$rotary" ] && writeRotaryState "$work/home/.config/Maltrey Vodivu Organ.settings" "$rotary"
    HOME="$work/home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/home/.config" \
        XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" \
        "$app" >"$work/app.log" 2>&1 &
    app_pid=$!

    # The page has connected once the organ process holds an established TCP connection (the
    # page's bridge socket; JACK talks over Unix sockets).
    connected=""
    for _ in $(seq 120); do
        if ss -Htnp state established 2>/dev/null | grep -q "pid=$app_pid,"; then connected=1; break; fi
        sleep 0.5
    done
    [ -n "$connected" ] || { echo "run $run: the page never connected" >&2; cat "$work/app.log" >&2; exit 1; }
    sleep "$settle"

    helper=$(cat /proc/"$app_pid"/task/*/children 2>/dev/null | tr ' ' '\n' | while read -r p; do
        [ -n "$p" ] && [ "$(cat /proc/"$p"/comm 2>/dev/null)" = "organ-webview" ] && echo "$p"; done | head -n1)
    [ -n "$helper" ] || { echo "run $run: no organ-webview helper" >&2; exit 1; }
    helperTree="$helper $(descendants "$helper" | tr '\n' ' ')"

    declare -A kind=()
    while read -r tid k; do kind[$tid]=$k; done < <(classifyThreads "$app_pid")

    declare -A before=()
    for p in $helperTree; do before[p$p]=$(ticksOf /proc/"$p"/stat); done
    for t in /proc/"$app_pid"/task/*; do before[t${t##*/}]=$(ticksOf "$t/stat"); done
    before[xvfb]=$(ticksOf /proc/"$xvfb_pid"/stat)
    jackd_pid=$(pgrep -x jackd | head -n1 || true)
    [ -n "$jackd_pid" ] && before[jackd]=$(ticksOf /proc/"$jackd_pid"/stat)

    sleep "$seconds"

    echo "run $run: ${seconds} s after ${settle} s settle, % of one core"
    helperTotal=0
    for p in $helperTree; do
        d=$(( $(ticksOf /proc/"$p"/stat) - ${before[p$p]:-0} ))
        helperTotal=$((helperTotal + d))
        printf '  helper  %-24s %6s\n' "$(cat /proc/"$p"/comm 2>/dev/null)" "$(percent "$d")"
    done

    editorTotal=0
    engineTotal=0
    for t in /proc/"$app_pid"/task/*; do
        tid=${t##*/}
        [ -n "${before[t$tid]:-}" ] || continue
        d=$(( $(ticksOf "$t/stat") - ${before[t$tid]} ))
        if [ "${kind[$tid]:-editor}" = engine ]; then
            engineTotal=$((engineTotal + d))
        else
            editorTotal=$((editorTotal + d))
            printf '  editor  %-24s %6s\n' "$(cat "$t/comm" 2>/dev/null) [$tid]" "$(percent "$d")"
        fi
    done
    printf '  (engine threads, not counted %s; Xvfb %s' "$(percent "$engineTotal")" \
        "$(percent $(( $(ticksOf /proc/"$xvfb_pid"/stat) - ${before[xvfb]} )))"
    [ -n "$jackd_pid" ] && printf '; jackd %s' "$(percent $(( $(ticksOf /proc/"$jackd_pid"/stat) - ${before[jackd]} )))"
    echo ")"
    echo "  RESULT helper $(percent "$helperTotal")  editor $(percent "$editorTotal")  total $(percent $((helperTotal + editorTotal)))"
    unset before kind

    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
    rm -rf "$work/home" "$work/tmp"
done
