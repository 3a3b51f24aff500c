#!/usr/bin/env bash
# Inside the private D-Bus session of ./dev session: start the keyring and the notification
# daemon, run the command, then stop both.
set -u
# A throw-away password creates and unlocks the "login" collection in the throw-away home (an
# empty one makes the daemon ask a prompt that nobody answers).
eval "$(printf 'varnock-session' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
gk_pid="${GNOME_KEYRING_PID:-}"
if [ -z "$gk_pid" ]; then
  gk_pid="$(pgrep -u "$(id -u)" -n gnome-keyring-d || true)"
fi
dunst >"$VARNOCK_SESSION_DIR/dunst.log" 2>&1 &
dunst_pid=$!
# Wait until both services own their names so the first test does not race them.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'true' &&
     dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'true'; then
    break
  fi
  sleep 0.1
done
"$@"
rc=$?
kill "$dunst_pid" 2>/dev/null || true
[ -n "$gk_pid" ] && kill "$gk_pid" 2>/dev/null || true
wait "$dunst_pid" 2>/dev/null || true
exit $rc
