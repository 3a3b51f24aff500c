#!/usr/bin/env bash
# ./dev windows-test [ctest arguments]: builds the Windows tests, the program and its installer,
# then, in a private desktop session (./dev session) with a throw-away Wine prefix:
#   - runs the Qt-free test executables under wine64 (ctest);
#   - installs the program silently (/S), starts it to its agreement dialog, accepts it, draws a
#     zone over a kill-feed window and waits for the tags in the database, with screenshots in
#     build/windows/proof/ (tools/windows/wine-proof.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tools/windows/build.sh
source "$ROOT/tools/windows/build.sh"

install_packages xdotool imagemagick sqlite3
windows_build
stage
pack
# The session starts from a clean environment: the DLL folders go as the first argument.
exec "$ROOT/dev" session bash "$ROOT/tools/windows/wine-session.sh" "$(dll_dirs | paste -sd: -)" "$@"
