# Shared by the Windows scripts: where the libraries live, logging, packages, priority.
# shellcheck shell=bash

CACHE="${VARNOCK_WINDOWS_CACHE:-$HOME/.cache/varnock-windows}"
TOOLCHAIN="$ROOT/tools/windows/mingw-w64.cmake"
JOBS="${JOBS:-$(nproc)}"

log() { printf '[windows] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local -a missing=()
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  local -a apt=(apt-get -o DPkg::Lock::Timeout=900)
  if ! as_root "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"; then
    as_root "${apt[@]}" update -q
    as_root "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Long builds yield to everything else on the machine.
low_priority() {
  if command -v ionice >/dev/null; then
    nice -n 19 ionice -c3 "$@"
  else
    nice -n 19 "$@"
  fi
}
