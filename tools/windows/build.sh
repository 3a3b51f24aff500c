#!/usr/bin/env bash
# ./dev windows: cross-builds varnock.exe with the libraries of ./dev windows-deps (built first when
# missing), stages it with every DLL, Qt plugin and data file it needs, and packs the NSIS installer
#   build/windows/varnock-setup-<version>.exe
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tools/windows/common.sh
source "$ROOT/tools/windows/common.sh"

BUILD_DIR="$ROOT/build/windows"
STAGE="$BUILD_DIR/stage"
TRIPLE=x86_64-w64-mingw32
TESSDATA=/usr/share/tesseract-ocr/5/tessdata/eng.traineddata

# Configures (when its options changed) and builds the Windows build directory.
windows_build() {  # windows_build <cmake --build arguments...>
  bash "$ROOT/tools/windows/deps.sh"
  [ -f "$TESSDATA" ] || install_packages tesseract-ocr-eng
  local prefixes
  prefixes="$(cat "$CACHE/prefixes")"
  local -a args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVARNOCK_WINDOWS_PREFIXES="$prefixes"
    -DCMAKE_BUILD_TYPE=Release -DVARNOCK_TESTS=ON)
  command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  local stamp="$BUILD_DIR/.windows-configure-args"
  if [ ! -f "$BUILD_DIR/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${args[*]}" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" "${args[@]}" >&2
    printf '%s' "${args[*]}" >"$stamp"
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS" "$@"
}

# Where the DLLs of the build come from: the libraries' bin folders and the MinGW runtime.
dll_dirs() {
  local IFS=';' p
  for p in $(cat "$CACHE/prefixes"); do
    [ -d "$p/bin" ] && echo "$p/bin"
    # OpenCV keeps its DLLs under its own layout.
    [ -d "$p/x64/mingw/bin" ] && echo "$p/x64/mingw/bin"
  done
  echo "/usr/lib/gcc/$TRIPLE/12-posix"
  echo "/usr/$TRIPLE/lib"
}

# Copies into dir every DLL the given executables and DLLs load, and theirs, found in dll_dirs;
# what is not there is Windows' own.
copy_dlls() {  # copy_dlls <dir> <file...>
  local dir="$1"
  shift
  local -a queue=("$@") dirs
  mapfile -t dirs < <(dll_dirs)
  while [ ${#queue[@]} -gt 0 ]; do
    local file="${queue[0]}"
    queue=("${queue[@]:1}")
    local name
    while read -r name; do
      [ -f "$dir/$name" ] && continue
      local d
      for d in "${dirs[@]}"; do
        if [ -f "$d/$name" ]; then
          cp "$d/$name" "$dir/$name"
          queue+=("$dir/$name")
          break
        fi
      done
    done < <("$TRIPLE-objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
  done
}

qt_prefix() {
  local IFS=';' p
  for p in $(cat "$CACHE/prefixes"); do
    case "$(basename "$p")" in qt6-base-*) echo "$p"; return 0 ;; esac
  done
  die "no Windows Qt in $CACHE"
}

stage() {
  local qt
  qt="$(qt_prefix)"
  rm -rf "$STAGE"
  mkdir -p "$STAGE/tessdata" "$STAGE/platforms" "$STAGE/imageformats" "$STAGE/styles"
  cp "$BUILD_DIR/src/varnock.exe" "$STAGE/"
  "$TRIPLE-strip" "$STAGE/varnock.exe"
  # Qt looks for its plugins beside the executable.
  cp "$qt/plugins/platforms/qwindows.dll" "$STAGE/platforms/"
  cp "$qt/plugins/imageformats/"q{ico,jpeg,gif}.dll "$STAGE/imageformats/"
  cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$STAGE/styles/"
  copy_dlls "$STAGE" "$STAGE/varnock.exe" "$STAGE"/platforms/*.dll "$STAGE"/imageformats/*.dll "$STAGE"/styles/*.dll
  "$TRIPLE-strip" --strip-unneeded "$STAGE"/*.dll "$STAGE"/*/*.dll
  # Tesseract looks for tessdata beside the executable when no path is given.
  cp "$TESSDATA" "$STAGE/tessdata/"
  cp -r "$ROOT/assets" "$ROOT/profiles" "$STAGE/"
}

project_version() {
  sed -n 's/^project(varnock VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"
}

pack() {
  local version out
  version="$(project_version)"
  out="$BUILD_DIR/varnock-setup-$version.exe"
  makensis -V2 -DVERSION="$version" -DSTAGE="$STAGE" -DOUTFILE="$out" "$ROOT/tools/windows/varnock.nsi" >&2
  log "installer: $out ($(du -h "$out" | cut -f1))"
}

main() {
  local started=$SECONDS
  windows_build --target varnock
  stage
  pack
  log "built in $(((SECONDS - started) / 60))m$(((SECONDS - started) % 60))s"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
