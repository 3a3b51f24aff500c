#!/usr/bin/env bash
# wine-session.sh <DLL folders, :-separated> [ctest arguments]
# Runs inside ./dev session (Xvfb, D-Bus, a throw-away HOME): a Wine prefix under the session's
# temporary directory, the Windows tests under wine64, then the installer proof. Never touches
# the user's own ~/.wine.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="$ROOT/build/windows"
: "${VARNOCK_SESSION_DIR:?run through ./dev session}"

export WINEPREFIX="$VARNOCK_SESSION_DIR/wine"
export WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree=;mshtml="
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver

# The libraries' DLLs, found by the tests through Wine's search path (Z: is the Unix root).
wine_path=""
dll_list="${1:?DLL folders}"
shift
IFS=: read -r -a dll_dirs <<<"$dll_list"
for d in "${dll_dirs[@]}"; do wine_path+="Z:${d//\//\\};"; done
export WINEPATH="$wine_path"

echo "[wine] preparing the prefix $WINEPREFIX" >&2
"$WINE" wineboot --init >/dev/null 2>&1
"$WINESERVER" -w

status=0
echo "[wine] Windows tests" >&2
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 "$@" || status=1

if [ "${VARNOCK_WINE_PROOF:-1}" = 1 ]; then
  # The installed program finds its DLLs beside itself, never on the build's search path.
  WINEPATH="" bash "$ROOT/tools/windows/wine-proof.sh" "$dll_list" || status=1
fi
"$WINESERVER" -k 2>/dev/null || true
exit "$status"
