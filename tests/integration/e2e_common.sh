# Shared by the end-to-end scripts: bounded polling, a JACK server and a default sample folder
# of the script's own (so scripts can run side by side, and none touches the machine's), and
# clean-up of every process a script started. Sourced, not run.

E2E_PIDS=()
E2E_DIRS=()
E2E_JACK_PID=""

e2e_cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${E2E_PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    [ -n "$E2E_JACK_PID" ] && kill "$E2E_JACK_PID" 2>/dev/null
    local d
    for d in "${E2E_DIRS[@]}"; do rm -rf "$d"; done
    return 0
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

# e2e_track PID: the process is stopped at exit whatever happens.
e2e_track() { E2E_PIDS+=("$1"); }

# e2e_tempdir VAR: a private directory removed at exit.
e2e_tempdir() { local d; d="$(mktemp -d)"; E2E_DIRS+=("$d"); printf -v "$1" '%s' "$d"; }

# wait_for SECONDS COMMAND...: polls every 0.1 s until the command succeeds.
wait_for() {
    local limit="$1"; shift
    local end=$(( $(date +%s%N) + limit * 1000000000 ))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s%N)" -lt "$end" ] || return 1
        sleep 0.1
    done
}

fail() { echo "FAIL: $*"; exit 1; }

# A JACK server of the script's own, under its own name: every JACK client the script starts
# (the organ, jalv, the probe, jack_lsp) finds it through JACK_DEFAULT_SERVER, and never
# meets another test's server or the user's. No client may start a server on its own.
ensure_jack() {
    export JACK_DEFAULT_SERVER="organ-test-$$" JACK_NO_START_SERVER=1
    jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
    E2E_JACK_PID=$!
    wait_for 10 jack_lsp || fail "could not start a JACK dummy server"
}

# The plug-in and the standalone play from the default sample folder, which
# ORGAN_DEFAULT_SAMPLES moves to a folder of the script's own (isolated.sh gives one; without
# it one is made here). The demo set is installed there when it is missing or empty, as the
# run command does for users.
ensure_samples() {
    local maker="$1" holder
    if [ -z "${ORGAN_DEFAULT_SAMPLES:-}" ]; then
        e2e_tempdir holder
        export ORGAN_DEFAULT_SAMPLES="$holder/Samples"
    fi
    local folder="$ORGAN_DEFAULT_SAMPLES"
    if [ -z "$(ls -A "$folder" 2>/dev/null)" ]; then
        mkdir -p "$folder" || fail "cannot create $folder"
        "$maker" "$folder" >/dev/null || fail "organ-make-samples failed"
    fi
}

# jack_has_port REGEX: a port whose full name matches exists.
jack_has_port() { jack_lsp 2>/dev/null | grep -Eq "$1"; }

# level_between FILE FROM TO: the loudest window RMS (dBFS) of a probe log between two times.
level_between() {
    awk -v a="$2" -v b="$3" 'BEGIN { m = -200 } $1 >= a && $1 < b && $2 > m { m = $2 } END { print m }' "$1"
}

# db_at_least VALUE LIMIT
db_at_least() { awk -v v="$1" -v l="$2" 'BEGIN { exit !(v >= l) }'; }

# jack_ports CLIENT DIRECTION KIND: the client's ports, one a line, in the server's order;
# DIRECTION is "input" or "output", KIND "audio" or "midi".
jack_ports() {
    jack_lsp -p -t 2>/dev/null | awk -v c="$1:" -v d="$2," -v k="$3" '
        /^[^\t]/ { name = $0; props = ""; next }
        /properties:/ { props = $0; next }
        index(name, c) == 1 && index(props, d) && index($0, k) { print name }'
}

# A script may start several organs on its server (JACK renames a second "Maltrey Vodivu
# Organ" client "...-01"): new_port FILE REGEX prints a port matching REGEX that is not
# listed in FILE (a jack_lsp listing taken before the program started).
new_port() { jack_lsp 2>/dev/null | grep -E "$2" | grep -vxF -f "$1" | head -n 1 | grep .; }

# write_jack_settings HOME: the standalone's settings file under HOME selecting JACK, so a
# test does not depend on the machine's ALSA devices.
write_jack_settings() {
    mkdir -p "$1/.config"
    cat >"$1/.config/Maltrey Vodivu Organ.settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"/>
  </VALUE>
</PROPERTIES>
XML
}
