#!/usr/bin/env bash
# ./dev windows-deps [library...]: the MinGW-w64 cross toolchain from Debian, then every library the
# Windows build links, each built from the Debian source package of the version Linux uses, into
#   ~/.cache/varnock-windows/<name>-<debian version>
# A library whose directory is complete is not built again; removing the directory rebuilds it.
# Heavy builds run at the lowest priority: the machine is shared.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tools/windows/common.sh
source "$ROOT/tools/windows/common.sh"

TOOLCHAIN_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  # fetching and unpacking source packages; sqlite's amalgamation is generated with tclsh;
  # ICU's data build runs python3
  dpkg-dev tcl python3
  # Qt's host tools of the same version
  qt6-base-dev qt6-base-dev-tools
  # the installer, and running Windows programs
  nsis wine64
)

SRC_DIR="$CACHE/src"
BUILD_ROOT="$CACHE/build"
LOG_DIR="$CACHE/logs"
TIMES="$LOG_DIR/build-times.txt"
TRIPLE=x86_64-w64-mingw32

# Debian keeps no deb-src entry by default. This adds one for each archive and suite the machine
# already installs binaries from, so the sources are those of the installed versions.
add_source_entries() {
  local list=/etc/apt/sources.list.d/varnock-windows-src.sources
  [ -f "$list" ] && return 0
  local -a entries=()
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [[ "$f" == "$list" ]] && continue
    # deb822 stanzas of type deb, their Types line turned into deb-src.
    entries+=("$(awk 'BEGIN{RS="";ORS="\n\n"}
      { if ($0 !~ /(^|\n)Types:[^\n]*deb( |\n|$)/) next; out=""; n=split($0,L,"\n");
        for (i=1;i<=n;i++) { if (L[i] ~ /^#/) continue; if (L[i] ~ /^Types:/) L[i]="Types: deb-src"; out=out L[i] "\n" }
        print out }' "$f")")
  done
  if [ -f /etc/apt/sources.list ]; then
    # One-line entries: "deb [options] uri suite components" becomes a deb-src line.
    local lines
    lines="$(sed -n 's/^deb\(\s\)/deb-src\1/p' /etc/apt/sources.list)"
    [ -n "$lines" ] && printf '%s\n' "$lines" | as_root tee /etc/apt/sources.list.d/varnock-windows-src.list >/dev/null
  fi
  printf '%s\n' "${entries[@]}" | as_root tee "$list" >/dev/null
  as_root apt-get -o DPkg::Lock::Timeout=900 update -q >&2
}

# The Debian source versions to try for a library, best first: the version of the installed Linux
# package, then any other revision of the same upstream version the archive offers (a mirror may
# have dropped an older revision's files). A package the machine lacks: the archive's newest.
source_versions() {  # source_versions <source package> <installed binary package>
  local want upstream
  want="$(dpkg-query -W -f='${db:Status-Abbrev} ${source:Version}' "$2" 2>/dev/null | sed -n 's/^ii *//p')"
  if [ -z "$want" ]; then
    # Not on this machine: the newest the archive has.
    apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | awk '!seen[$0]++'
    return 0
  fi
  upstream="${want#*:}"
  upstream="${upstream%-*}"
  {
    echo "$want"
    apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV
  } | awk -v up="$upstream" '{ v=$0; sub(/^[0-9]+:/, "", v); sub(/-[^-]*$/, "", v) } v==up && !seen[$0]++'
}

# The directory name of a version: no epoch (a colon is awkward in paths).
version_dir() { echo "${1#*:}"; }

# Unpacks the source package into $SRC_DIR/<name>-<version>/ (Debian patches applied) and prints
# the version it got. Tries each candidate version until one downloads.
fetch_source() {  # fetch_source <source package> <binary package>
  local src="$1" bin="$2" v dir
  mkdir -p "$SRC_DIR"
  while read -r v; do
    dir="$SRC_DIR/$src-$(version_dir "$v")"
    if [ -f "$dir/.unpacked" ]; then echo "$v"; return 0; fi
    if (cd "$SRC_DIR" && apt-get source -q --download-only "$src=$v" >&2); then
      local dsc
      dsc="$SRC_DIR/${src}_$(version_dir "$v").dsc"
      rm -rf "$dir"
      (cd "$SRC_DIR" && dpkg-source -x "$dsc" "$dir" >&2)
      touch "$dir/.unpacked"
      echo "$v"
      return 0
    fi
    log "source $src $v could not be fetched; trying another revision"
  done < <(source_versions "$src" "$bin")
  die "no source package of $src could be fetched"
}

# A library's install prefix: the first complete one among its candidate versions, else the one the
# build will fill.
prefix_of() {  # prefix_of <name> <source package> <binary package>
  local v
  while read -r v; do
    if [ -f "$CACHE/$1-$(version_dir "$v")/.complete" ]; then
      echo "$CACHE/$1-$(version_dir "$v")"
      return 0
    fi
  done < <(source_versions "$2" "$3")
  return 1
}

cmake_cross() {  # cmake_cross <source dir> <build dir> <prefix> <cmake args...>
  local src="$1" build="$2" prefix="$3"
  shift 3
  cmake -G Ninja -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVARNOCK_WINDOWS_PREFIXES="$(prefixes_list)" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON "$@"
  low_priority cmake --build "$build" -j "$JOBS"
  cmake --install "$build"
}

# The prefixes of the libraries built so far, as a ;-list for CMake.
prefixes_list() {
  local IFS=';'
  echo "${BUILT_PREFIXES[*]:-}"
}

# --- one function per library: build_<name> <source dir> <build dir> <prefix> ---

build_zlib_dll() { :; }  # zlib comes as Debian's own MinGW package (libz-mingw-w64-dev)

build_nlohmann_json() {
  cmake_cross "$1" "$2" "$3" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_googletest() {
  # Static: the test executables each carry their copy, as on Linux.
  cmake_cross "$1" "$2" "$3" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
}

build_libpng() {
  cmake_cross "$1" "$2" "$3" -DPNG_TESTS=OFF -DPNG_STATIC=OFF -DPNG_EXECUTABLES=OFF
}

build_libjpeg() {
  # The SIMD parts need nasm; Leptonica only reads and writes JPEG files, which the program never does.
  cmake_cross "$1" "$2" "$3" -DWITH_SIMD=OFF -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF
}

build_sqlite() {
  # The amalgamation (sqlite3.c) is generated by a native configure of the tree, then compiled as a
  # DLL with the compile-time options of Debian's own build.
  local src="$1" build="$2" prefix="$3"
  mkdir -p "$build" "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include"
  (cd "$build" && "$src/configure" --disable-tcl --disable-readline && make sqlite3.c sqlite3.h)
  local -a options=(-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
    -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK
    -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
    -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_OMIT_LOAD_EXTENSION)
  low_priority "$TRIPLE-gcc-posix" -O2 -fno-strict-aliasing "${options[@]}" -shared \
    -o "$prefix/bin/libsqlite3-0.dll" "$build/sqlite3.c" -Wl,--out-implib,"$prefix/lib/libsqlite3.dll.a"
  cp "$build/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
  local version
  version="$(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"/\1/p' "$build/sqlite3.h")"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$prefix" "$version" >"$prefix/lib/pkgconfig/sqlite3.pc"
}

build_icu() {
  # ICU's cross build needs a native build of the same tree for its data tools.
  local src="$1/source" build="$2" prefix="$3"
  # Configured once: a build cut short goes on with make alone. The compilers are named: the
  # unsuffixed MinGW names may point at the win32-thread variant, whose C++ runtime differs.
  mkdir -p "$build/native" "$build/cross"
  (cd "$build/native" &&
    { [ -f Makefile ] || "$src/runConfigureICU" Linux --disable-tests --disable-samples --disable-extras; } &&
    low_priority make -j "$JOBS")
  (cd "$build/cross" &&
    { [ -f Makefile ] || CC="$TRIPLE-gcc-posix" CXX="$TRIPLE-g++-posix" "$src/configure" --host="$TRIPLE" --prefix="$prefix" \
      --with-cross-build="$build/native" --disable-tests --disable-samples --disable-extras --disable-tools \
      --enable-shared --disable-static --with-data-packaging=library; } &&
    low_priority make -j "$JOBS" && make install)
}

build_curl() {
  # TLS through Schannel, Windows' own: the system's certificate store verifies servers.
  cmake_cross "$1" "$2" "$3" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNICODE=ON
}

build_leptonica() {
  cmake_cross "$1" "$2" "$3" -DSW_BUILD=OFF -DBUILD_PROG=OFF -DENABLE_GIF=OFF -DENABLE_TIFF=OFF \
    -DENABLE_WEBP=OFF -DENABLE_OPENJPEG=OFF -DENABLE_PNG=ON -DENABLE_JPEG=ON -DENABLE_ZLIB=ON
}

build_tesseract() {
  # Without OpenMP: the program runs Tesseract on one thread anyway (its Linux build limits
  # OpenMP to one thread), so there is no thread pool to limit before the DLL loads.
  # Its build names the socket library "Ws2_32"; MinGW's file is libws2_32.a and Linux file names
  # are case-sensitive, so the linker gets a folder with that spelling too.
  mkdir -p "$2/winlibs"
  ln -sf "/usr/$TRIPLE/lib/libws2_32.a" "$2/winlibs/libWs2_32.a"
  cmake_cross "$1" "$2" "$3" -DCMAKE_SHARED_LINKER_FLAGS="-L$2/winlibs" -DCMAKE_EXE_LINKER_FLAGS="-L$2/winlibs" \
    -DSW_BUILD=OFF -DOPENMP_BUILD=OFF -DBUILD_TRAINING_TOOLS=OFF \
    -DBUILD_TESTS=OFF -DGRAPHICS_DISABLED=ON -DDISABLE_ARCHIVE=ON -DDISABLE_CURL=ON \
    -DDISABLE_TIFF=ON -DENABLE_LTO=OFF -DHAVE_AVX512F=OFF -DLeptonica_DIR="$(prefix_of leptonica leptonlib libleptonica-dev)/lib/cmake/leptonica"
}

build_opencv() {
  # core and imgproc only; nothing is downloaded at configure time (no IPP, no ADE). Debian's source
  # leaves out the bundled image libraries, and no image file is read through OpenCV: no codecs.
  cmake_cross "$1" "$2" "$3" -DBUILD_LIST=core,imgproc -DWITH_IPP=OFF -DWITH_ADE=OFF -DWITH_ITT=OFF \
    -DWITH_JPEG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_PNG=OFF \
    -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF \
    -DWITH_IMGCODEC_PFM=OFF \
    -DWITH_OPENCL=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_OPENMP=OFF -DWITH_TBB=OFF \
    -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_DSHOW=OFF \
    -DWITH_MSMF=OFF -DWITH_DIRECTX=OFF -DWITH_OPENCL_D3D11_NV=OFF -DWITH_VTK=OFF -DWITH_WIN32UI=OFF \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_DOCS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF \
    -DBUILD_ZLIB=OFF -DCPU_BASELINE=SSE3 -DCPU_DISPATCH=SSE4_1,SSE4_2,AVX,FP16,AVX2 \
    -DOPENCV_SKIP_VISIBILITY_HIDDEN=OFF -DINSTALL_CREATE_DISTRIB=OFF -DOPENCV_ENABLE_ALLOCATOR_STATS=OFF
}

build_qt() {
  # Core, Gui, Widgets and Test, the qwindows platform plugin and the ico/jpeg/gif image plugins.
  # The host tools (moc, rcc, uic) are Debian's own Qt of the same version.
  # Debian's source leaves out the Wintab headers (src/3rdparty/wintab), so the platform plugin is
  # built without Wintab tablets; pens still arrive as pointer messages. Repeating this changes nothing.
  local plugin="$1/src/plugins/platforms/windows"
  grep -rlZ 'QT_CONFIG(tabletevent)' "$plugin" | xargs -0r sed -i 's/QT_CONFIG(tabletevent)/0 \/\* no Wintab \*\//'
  sed -i 's/CONDITION QT_FEATURE_tabletevent$/CONDITION FALSE/' "$plugin/CMakeLists.txt"
  # The Direct2D platform plugin compiles the same sources again; the program uses qwindows only.
  sed -i 's/^    add_subdirectory(direct2d)$/    # add_subdirectory(direct2d): not built here/' "$1/src/plugins/platforms/CMakeLists.txt"
  # Qt 6.4 keeps "dynamicgl" on with OpenGL off, and the plugin then asks for OpenGL's classes.
  sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' "$plugin/qwindowswindow.cpp"
  cmake_cross "$1" "$2" "$3" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_TOOLS_BY_DEFAULT=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_vulkan=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_testlib=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_androiddeployqt=OFF \
    -DFEATURE_windeployqt=OFF -DFEATURE_qmake=OFF
}

# name | Debian source package | installed Linux package that fixes the version | build function
LIBRARIES=(
  "googletest|googletest|libgtest-dev|build_googletest"
  "nlohmann-json|nlohmann-json3|nlohmann-json3-dev|build_nlohmann_json"
  "sqlite3|sqlite3|libsqlite3-dev|build_sqlite"
  "curl|curl|libcurl4-openssl-dev|build_curl"
  "libpng|libpng1.6|libpng-dev|build_libpng"
  "libjpeg-turbo|libjpeg-turbo|libjpeg62-turbo-dev|build_libjpeg"
  "icu|icu|libicu-dev|build_icu"
  "leptonica|leptonlib|libleptonica-dev|build_leptonica"
  "tesseract|tesseract|libtesseract-dev|build_tesseract"
  "opencv|opencv|libopencv-core-dev|build_opencv"
  "qt6-base|qt6-base|qt6-base-dev|build_qt"
)

BUILT_PREFIXES=()

build_library() {  # build_library <entry>
  local name src bin fn
  IFS='|' read -r name src bin fn <<<"$1"
  local prefix
  if prefix="$(prefix_of "$name" "$src" "$bin")"; then
    BUILT_PREFIXES+=("$prefix")
    return 0
  fi
  local v
  v="$(fetch_source "$src" "$bin")"
  prefix="$CACHE/$name-$(version_dir "$v")"
  local build="$BUILD_ROOT/$name"
  mkdir -p "$LOG_DIR"
  # A build cut short (a closed session, a failure) goes on where it stopped.
  rm -rf "$prefix"
  mkdir -p "$build"
  log "building $name $v (log: $LOG_DIR/$name.log)"
  local started=$SECONDS spent=0
  # A build that goes on where an earlier run stopped counts that run's time too.
  [ -f "$build/.seconds" ] && spent="$(cat "$build/.seconds")"
  # Libraries built before this one are found through their prefixes.
  export VARNOCK_WINDOWS_PREFIXES
  VARNOCK_WINDOWS_PREFIXES="$(prefixes_list)"
  if ! "$fn" "$SRC_DIR/$src-$(version_dir "$v")" "$build" "$prefix" >"$LOG_DIR/$name.log" 2>&1; then
    echo $((spent + SECONDS - started)) >"$build/.seconds"
    tail -n 40 "$LOG_DIR/$name.log" >&2
    die "$name failed to build; the whole log is $LOG_DIR/$name.log"
  fi
  local took=$((spent + SECONDS - started))
  printf '%s %s %dm%02ds\n' "$name" "$v" $((took / 60)) $((took % 60)) >>"$TIMES"
  log "$name built in $((took / 60))m$((took % 60))s"
  touch "$prefix/.complete"
  rm -rf "$build"
  BUILT_PREFIXES+=("$prefix")
}

main() {
  install_packages "${TOOLCHAIN_PACKAGES[@]}"
  add_source_entries
  local -a wanted=("$@")
  local entry name
  for entry in "${LIBRARIES[@]}"; do
    name="${entry%%|*}"
    if [ ${#wanted[@]} -gt 0 ] && ! printf '%s\n' "${wanted[@]}" | grep -qx "$name"; then
      # Not asked for: still offer its prefix to the ones after it when it is there.
      local src bin fn prefix
      IFS='|' read -r name src bin fn <<<"$entry"
      if prefix="$(prefix_of "$name" "$src" "$bin")"; then BUILT_PREFIXES+=("$prefix"); fi
      continue
    fi
    build_library "$entry"
  done
  prefixes_list >"$CACHE/prefixes"
  log "Windows libraries ready under $CACHE"
}

main "$@"
