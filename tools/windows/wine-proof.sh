#!/usr/bin/env bash
# The installer under Wine, used as a person would (run by wine-session.sh inside ./dev session):
# install silently, start the program from its Start-menu entry, accept the agreement, draw a zone
# over a kill-feed window, scan, and find the feed's tags in the database. Screenshots go to
# build/windows/proof/. Wine offers no accessibility bus to read the widgets from, so the clicks
# are placed by the windows' geometry and the layout of their widgets.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="$ROOT/build/windows"
PROOF="$BUILD_DIR/proof"
WINE=/usr/lib/wine/wine64
: "${WINEPREFIX:?run through wine-session.sh}"
DLL_PATH="${1:-}"  # for the feed window, which is not installed

# The feed window's place and lines; the program's own window is moved away from it.
FEED_X=40 FEED_Y=120 FEED_W=600 FEED_H=200
FEED_LINES=("QuasarVoss eliminated DuneWalker" "MireLight eliminated TobbinFox"
  "QuasarVoss eliminated MireLight" "DuneWalker eliminated TobbinFox")

step() { printf '[proof] %s\n' "$*" >&2; }
shot() { import -window root "$PROOF/$1.png"; }
fail() {
  step "FAILED: $*"
  [ -n "${DATA:-}" ] && ls -la "$DATA" >"$PROOF/data-dir.txt" 2>&1 || true
  shot failure || true
  exit 1
}

# Waits up to $1 seconds for the command to succeed.
eventually() {
  local limit="$1"
  shift
  local until=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.5
  done
}

window_named() { xdotool search --onlyvisible --name "$1" | head -n 1; }

# X=..., Y=..., WIDTH=..., HEIGHT=... of a window
geometry_of() { xdotool getwindowgeometry --shell "$1"; }

click_at() {  # click_at X Y
  xdotool mousemove --sync "$1" "$2"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}

# The program keeps its database in write-ahead-log mode, and its locks live in Wine: a copy of the
# file and its log is read instead, where SQLite rebuilds the log's index by itself.
query() {
  local copy
  copy="$(mktemp -d)"
  cp "$DATA/varnock.sqlite" "$copy/"
  [ -f "$DATA/varnock.sqlite-wal" ] && cp "$DATA/varnock.sqlite-wal" "$copy/"
  sqlite3 "$copy/varnock.sqlite" "$1" 2>>"$PROOF/sqlite.log"
  rm -rf "$copy"
}
rows() { query "SELECT COUNT(*) FROM $1" || echo 0; }
# Asked again on every try (a "$(rows ...)" argument would be counted once, before the first).
at_least() { [ "$(rows "$1")" -ge "$2" ]; }  # at_least <table> <rows>

rm -rf "$PROOF"
mkdir -p "$PROOF"
installer="$(ls "$BUILD_DIR"/varnock-setup-*.exe | head -n 1)"
[ -f "$installer" ] || fail "no installer in $BUILD_DIR"

step "installing $(basename "$installer") silently"
"$WINE" "$installer" /S
/usr/lib/wine/wineserver64 -w 2>/dev/null || /usr/lib/wine/wineserver -w
user="$(ls "$WINEPREFIX/drive_c/users" | grep -vx Public | head -n 1)"
PROFILE="$WINEPREFIX/drive_c/users/$user"
INSTALL="$PROFILE/AppData/Local/Programs/Varnock"
MENU="$PROFILE/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Varnock"
for f in varnock.exe "Uninstall Varnock.exe" platforms/qwindows.dll tessdata/eng.traineddata \
  assets/varnock-icon.ico profiles/verified_profiles.json; do
  [ -f "$INSTALL/$f" ] || fail "the installer left out $f"
done
[ -f "$MENU/Varnock.lnk" ] || fail "no Start-menu entry"
# The entry's working folder is the profile folder, where the data directory may be written.
strings -el "$MENU/Varnock.lnk" | grep -qix "C:\\\\users\\\\$user" ||
  fail "the Start-menu entry does not start in the profile folder"
DATA="$PROFILE/.varnock-data"
[ ! -e "$DATA" ] || fail "a data directory exists before the first start"

step "starting the feed window"
feed_path=""
IFS=: read -r -a dll_dirs <<<"$DLL_PATH"
for d in "${dll_dirs[@]}"; do feed_path+="Z:${d//\//\\};"; done
WINEPATH="$feed_path" "$WINE" "$BUILD_DIR/tests/e2e_feed_window.exe" "$FEED_X" "$FEED_Y" "$FEED_W" "$FEED_H" \
  700 4 "${FEED_LINES[@]}" >"$PROOF/feed.log" 2>&1 &
eventually 60 window_named '^Kill feed$' || fail "the feed window did not appear"

step "starting Varnock from its Start-menu entry"
"$WINE" start /unix "$MENU/Varnock.lnk" >"$PROOF/start.log" 2>&1
eventually 90 window_named '^Varnock Agreement$' || fail "no agreement dialog"
sleep 2
[ -d "$DATA" ] || fail "no data directory in the profile folder ($(find "$WINEPREFIX/drive_c" -name .varnock-data 2>/dev/null | head -n 3))"
shot agreement

step "accepting the agreement"
dialog="$(window_named '^Varnock Agreement$')"
eval "$(geometry_of "$dialog")"
# The check box under the text, then OK at the bottom right.
click_at $((X + ${AGREE_X:-18})) $((Y + ${AGREE_Y:-177}))
xdotool key --window "$dialog" Return
eventually 60 window_named '^Varnock$' || fail "the main window did not open after the agreement"
sleep 3
shot main-window

step "drawing a zone over the feed"
main="$(window_named '^Varnock$')"
# Moved right of the feed, so that the program never reads its own window.
xdotool windowmove "$main" 660 0
sleep 1
eval "$(geometry_of "$main")"
click_at $((X + ${DRAW_X:-100})) $((Y + ${DRAW_Y:-701}))
eventually 30 window_named '^Draw Scan Zone$' || fail "no zone editor"
editor="$(window_named '^Draw Scan Zone$')"
sleep 2
shot zone-editor
eval "$(geometry_of "$editor")"
# The canvas shows the primary screen one to one from its top-left corner.
canvas_x=$((X + ${CANVAS_X:-12})) canvas_y=$((Y + ${CANVAS_Y:-40}))
xdotool mousemove --sync $((canvas_x + FEED_X + 2)) $((canvas_y + FEED_Y + 2)) mousedown 1
xdotool mousemove --sync $((canvas_x + FEED_X + FEED_W / 2)) $((canvas_y + FEED_Y + FEED_H / 2))
xdotool mousemove --sync $((canvas_x + FEED_X + FEED_W - 2)) $((canvas_y + FEED_Y + FEED_H - 2)) mouseup 1
sleep 1
shot zone-drawn
# Save, at the dialog's bottom right.
click_at $((X + ${SAVE_X:-870})) $((Y + ${SAVE_Y:-696}))
eventually 30 at_least scan_zones 1 || fail "the zone was not saved"
query "SELECT name, x, y, width, height FROM scan_zones" >"$PROOF/zones.txt"

step "scanning"
# Start Scan lies below the fold with Wine's fonts; the global key (Ctrl+Alt+S by default) starts
# the scan from anywhere, as a player would use it.
xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
sleep 1
xdotool key --clearmodifiers ctrl+alt+s
eventually 180 at_least players 2 || fail "no tags stored while scanning"
sleep 5
shot dashboard
query "SELECT display_name FROM players ORDER BY display_name" >"$PROOF/players.txt"
step "players stored: $(paste -sd, "$PROOF/players.txt")"
grep -qx QuasarVoss "$PROOF/players.txt" || fail "QuasarVoss was not read from the feed"

xdotool windowclose "$main" 2>/dev/null || true
step "passed; screenshots in $PROOF"
