#!/usr/bin/env bash
# The standalone application starts on the display, connects to the running JACK server
# at the server's rate, shows its window, and quits cleanly on SIGTERM.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/e2e_common.sh"
app="$1"; artifacts="$2"
mkdir -p "$artifacts"
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
ensure_jack

e2e_tempdir home
write_jack_settings "$home"

HOME="$home" "$app" >"$artifacts/standalone.log" 2>&1 &
pid=$!
ok=0
for _ in $(seq 100); do
    if jack_lsp 2>/dev/null | grep -q "^Maltrey Vodivu Organ:"; then ok=1; break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
done
sleep 2
import -window root "$artifacts/standalone.png" 2>/dev/null || true
windows="$(xwininfo -root -tree 2>/dev/null | grep -c '"Maltrey Vodivu Organ"' || true)"
jack_lsp -p 2>/dev/null | grep -A1 "^Maltrey Vodivu Organ:" > "$artifacts/standalone-ports.txt" || true

kill -TERM $pid 2>/dev/null
for _ in $(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
alive=0; kill -0 $pid 2>/dev/null && { alive=1; kill -KILL $pid; }

[ $ok -eq 1 ] || { echo "the organ never registered its JACK ports"; cat "$artifacts/standalone.log"; exit 1; }
[ "$windows" -ge 1 ] || { echo "no window titled 'Maltrey Vodivu Organ'"; exit 1; }
[ $alive -eq 0 ] || { echo "still running 5 s after SIGTERM"; exit 1; }
echo "standalone: JACK ports registered, window shown, clean exit"
