# Headless desktop services for tests: X server, session bus, tray host, compositor and a
# sound server with a virtual microphone. Source this file; every start_* function records
# the PID it started, and stop_desktop stops exactly those, newest first.
#
# After start_desktop: DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, HOME and
# LUMVO_DESKTOP_DIR are exported. Audio played into the default sink (paplay) is what a
# program records from the default source "vmic".

DESKTOP_PIDS=()

_desktop_wait() {  # _desktop_wait SECONDS COMMAND...: retry COMMAND until it succeeds
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        if [ $SECONDS -ge $deadline ]; then
            echo "desktop: timed out waiting for: $*" >&2
            return 1
        fi
        sleep 0.1
    done
}

start_x() {
    local h=$LUMVO_DESKTOP_DIR
    : >"$h/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$h/display" >"$h/xvfb.log" 2>&1 &
    DESKTOP_PIDS+=($!)
    _desktop_wait 20 test -s "$h/display" || return 1
    export DISPLAY=":$(tr -d '\n' <"$h/display")"
    _desktop_wait 10 xdpyinfo || return 1
}

start_bus() {
    local h=$LUMVO_DESKTOP_DIR
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$h/bus" \
        --print-address=1 >"$h/bus.addr" 2>"$h/dbus.log" &
    DESKTOP_PIDS+=($!)
    _desktop_wait 10 test -s "$h/bus.addr" || return 1
    export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$h/bus.addr")"
}

_has_owner() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

start_tray() {
    local h=$LUMVO_DESKTOP_DIR
    status-notifier-watcher >"$h/tray.log" 2>&1 &
    DESKTOP_PIDS+=($!)
    _desktop_wait 10 _has_owner org.kde.StatusNotifierWatcher || return 1
    gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
        -m org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost \
        org.kde.StatusNotifierHost-lumvo-test >/dev/null
}

# The compositor's window (xcompmgr names the window that holds the compositing-manager
# selection after itself): until it exists, translucent windows show black.
_compositor_running() {
    xwininfo -root -children | grep -q '"xcompmgr"'
}

# xcompmgr, restarted should it exit (it may on an X error): screenshot tests need
# compositing for the whole run. Stopping the loop stops the compositor.
start_compositor() {
    (
        trap 'kill "$pid" 2>/dev/null; wait "$pid"; exit 0' TERM
        while :; do
            xcompmgr &
            pid=$!
            wait "$pid"
            echo "xcompmgr exited with status $?; restarting" >&2
            sleep 0.2
        done
    ) >"$LUMVO_DESKTOP_DIR/xcompmgr.log" 2>&1 &
    DESKTOP_PIDS+=($!)
    _desktop_wait 10 _compositor_running
}

# start_pulse [no-source]: a sound server with a null sink "vsink" and, unless
# "no-source", a virtual microphone "vmic" recording what is played into the sink.
start_pulse() {
    local h=$LUMVO_DESKTOP_DIR mode=${1:-with-source}
    local conf="$h/pulse.pa"
    {
        echo "load-module module-native-protocol-unix auth-anonymous=1"
        if [ "$mode" = no-source ]; then
            # No sink either: a null sink's monitor would count as an input.
            :
        else
            echo "load-module module-null-sink sink_name=vsink rate=48000 channels=2"
            echo "load-module module-remap-source source_name=vmic master=vsink.monitor"
            echo "set-default-sink vsink"
            echo "set-default-source vmic"
        fi
    } >"$conf"
    # No real-time scheduling: a real-time thread runs under RLIMIT_RTTIME, and on a busy
    # machine the kernel kills the server with SIGKILL mid-recording.
    pulseaudio --realtime=no --high-priority=no --daemonize=no --system=false \
        --exit-idle-time=-1 --use-pid-file=no --disallow-exit -n -F "$conf" \
        >"$h/pulse.log" 2>&1 &
    DESKTOP_PIDS+=($!)
    _desktop_wait 20 pactl info || return 1
    if [ "$mode" != no-source ]; then
        # A permanent silent stream keeps the null sink in low-latency mode.
        pacat --playback --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 \
            /dev/zero >/dev/null 2>&1 &
        DESKTOP_PIDS+=($!)
        # Until the sink has left its ~2 s idle blocks, recordings lose most of their audio.
        _desktop_wait 20 _sink_latency_low || return 1
    fi
}

_sink_latency_low() {
    [ -n "$(pactl list short sink-inputs)" ] || return 1
    pactl list sinks | awk '/^[[:space:]]*Latency:/ { if ($2 >= 100000) bad = 1; seen = 1 }
                            END { exit !(seen && !bad) }'
}

# start_desktop [no-source]: every service, in order.
start_desktop() {
    LUMVO_DESKTOP_DIR=$(mktemp -d /tmp/lumvo-desktop.XXXXXX)
    export LUMVO_DESKTOP_DIR
    mkdir -p "$LUMVO_DESKTOP_DIR/xdg" "$LUMVO_DESKTOP_DIR/home"
    chmod 700 "$LUMVO_DESKTOP_DIR/xdg"
    export XDG_RUNTIME_DIR="$LUMVO_DESKTOP_DIR/xdg" HOME="$LUMVO_DESKTOP_DIR/home"
    export QT_QPA_PLATFORM=xcb LANG=C.UTF-8
    start_x && start_bus && start_tray && start_compositor && start_pulse "${1:-with-source}"
}

stop_desktop() {
    local i pid
    for ((i = ${#DESKTOP_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${DESKTOP_PIDS[i]}
        kill "$pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    DESKTOP_PIDS=()
    [ -n "${LUMVO_DESKTOP_DIR:-}" ] && rm -rf "$LUMVO_DESKTOP_DIR"
}
