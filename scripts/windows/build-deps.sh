#!/usr/bin/env bash
# Builds the libraries Korvel links for 64-bit Windows (x86_64-w64-mingw32) from
# Debian's source packages, statically, into a cache folder outside the checkout:
#   $KORVEL_MINGW_CACHE/<package>-<version>/{include,lib}
# A folder is complete when it holds .complete; a second run only checks those
# and rewrites deps.cmake, the list the Windows build reads.
#
# Adding a library: write a build_<name> function (it gets the unpacked source
# folder and the install prefix) and add a line to the `libraries` table.
#
# Usage: scripts/windows/build-deps.sh [--print-cache]
# The build_<library> functions are called by name ("build_$name").
# shellcheck disable=SC2317
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
cache=${KORVEL_MINGW_CACHE:-/var/cache/korvel-mingw}
# Without the right to write there, the user's own cache folder serves.
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/korvel-mingw
fi
jobs=${KORVEL_JOBS:-2}
triple=x86_64-w64-mingw32
toolchain=$repo/cmake/mingw-w64.cmake

if [ "${1:-}" = "--print-cache" ]; then echo "$cache"; exit 0; fi

# ---- packages of the build machine ------------------------------------------------
host_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev
           cmake ninja-build make tcl perl python3 python3-six unicode-data nlohmann-json3-dev libcpp-httplib-dev googletest zip lz4 nsis)
missing=()
for p in "${host_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$cache"
log=$cache/build.log
: >"$log"

# ---- source packages through a private apt state ----------------------------------
# The source entries are derived from the system's own apt sources at run time and
# kept in our cache folder; the system's apt configuration is left as it is.
aptdir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=$aptdir/parts"
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o "APT::Get::List-Cleanup=0")

write_source_entries() {
  mkdir -p "$aptdir/parts" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  # one-line style: every "deb" line becomes a "deb-src" line
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' >"$aptdir/sources.list.new" || true
  # deb822 style: every stanza offering "deb" offers "deb-src" as well
  : >"$aptdir/parts/system.sources.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { out = ""; enabled = 1
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^#/) continue
             if ($i ~ /^Enabled:[[:space:]]*no/) enabled = 0
             if ($i ~ /^Types:/) { if ($i !~ /[[:space:]]deb([[:space:]]|$)/) enabled = 0; out = out "Types: deb-src\n" }
             else out = out $i "\n"
           }
           if (enabled && out != "") printf "%s\n", out }' "$f" >>"$aptdir/parts/system.sources.new"
  done
  mv "$aptdir/sources.list.new" "$aptdir/sources.list"
  mv "$aptdir/parts/system.sources.new" "$aptdir/parts/system.sources"
}

apt_ready=0
ensure_apt() {
  [ $apt_ready = 1 ] && return 0
  write_source_entries
  if ! ls "$aptdir/lists/"*Sources* >/dev/null 2>&1 || [ "${KORVEL_MINGW_REFRESH:-0}" = 1 ]; then
    apt-get "${apt_opts[@]}" update -qq
  fi
  apt_ready=1
}

# The newest version of a source package the sources offer.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' |
    sort -V | tail -n 1
}

# Unpacks source package $1 version $2 into a fresh folder; prints that folder.
unpack_source() {
  local pkg=$1 version=$2 work=$cache/work/$1
  rm -rf "$work" && mkdir -p "$work" && cd "$work"
  apt-get "${apt_opts[@]}" source -qq "$pkg=$version" >>"$log" 2>&1 || return 1
  cd - >/dev/null
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

cross_cmake() {
  local src=$1 prefix=$2
  shift 2
  {
    nice cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DKORVEL_MINGW_DEPS="$cache" "$@"
    nice cmake --build "$src/_build" -j "$jobs"
    cmake --install "$src/_build"
  } >>"$log" 2>&1
}

# ---- the libraries -----------------------------------------------------------------
build_curl() {
  # HTTP(S) only, TLS through Windows' own Schannel, zlib for compressed bodies.
  cross_cmake "$1" "$2" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DHTTP_ONLY=ON -DCURL_ZLIB=ON "-DZLIB_LIBRARY=/usr/$triple/lib/libz.a" "-DZLIB_INCLUDE_DIR=/usr/$triple/include" -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_sqlite3() {
  # The source tree makes its single-file form with native tools (tclsh and a
  # host compiler); that one file is then compiled for the target.
  local src=$1 prefix=$2
  (cd "$src" && mkdir -p _amalg && cd _amalg && ../configure --disable-tcl >>"$log" 2>&1 &&
     nice make -j "$jobs" sqlite3.c >>"$log" 2>&1)
  mkdir -p "$prefix/include" "$prefix/lib"
  nice "$triple-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$src/_amalg/sqlite3.c" -o "$src/_amalg/sqlite3.o" >>"$log" 2>&1
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$src/_amalg/sqlite3.o"
  cp "$src/_amalg/sqlite3.h" "$src/_amalg/sqlite3ext.h" "$prefix/include/"
}

build_re2() {
  # Debian's source leaves out the generated Unicode tables; they are made
  # again from the system's Unicode data, as Debian's own build does.
  (cd "$1" && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_groups.cc re2/unicode_casefold.cc >>"$log" 2>&1)
  cross_cmake "$1" "$2" -DRE2_BUILD_TESTING=OFF
}

build_libxml2() {
  # The HTML parser is what Korvel uses; no iconv (UTF-8, UTF-16 and Latin-1 are
  # built in), no compression, no network, no programs.
  cross_cmake "$1" "$2" -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF \
    -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_HTTP=OFF \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_THREADS=ON
}

# googletest comes with the build machine's googletest package (its sources).
build_googletest() {
  # Built from a copy: the system's source folder stays untouched.
  local copy=$cache/work/googletest
  rm -rf "$copy" && mkdir -p "$cache/work" && cp -r /usr/src/googletest "$copy"
  cross_cmake "$copy" "$2" -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  rm -rf "$copy"
}

# The HTTP server library, split into a header and one compiled file as
# Debian's own package is (its header alone declares what the library file
# defines), with the splitter that comes in the source.
build_cpp-httplib() {
  local src=$1 prefix=$2
  mkdir -p "$prefix/include" "$prefix/lib"
  python3 "$src/split.py" -o "$src/_split" >>"$log" 2>&1 &&
    cp "$src/_split/httplib.h" "$prefix/include/" &&
    nice "$triple"-g++-posix -O2 -std=c++17 -D_WIN32_WINNT=0x0A00 -I"$src/_split" -c "$src/_split/httplib.cc" \
      -o "$src/_split/httplib.o" >>"$log" 2>&1 &&
    "$triple"-ar rcs "$prefix/lib/libcpp-httplib.a" "$src/_split/httplib.o"
}

# Header-only libraries, copied from the build machine's -dev packages.
build_headers() {
  mkdir -p "$2/include"
  cp -r /usr/include/nlohmann "$2/include/"
  cp /usr/include/httplib.h "$2/include/"
  cat /usr/share/doc/nlohmann-json3-dev/copyright /usr/share/doc/libcpp-httplib-dev/copyright >"$2/COPYRIGHT" 2>/dev/null || true
}

# name | where the version comes from (source package, or "dpkg:<binary packages>") | "optional"
# A library marked optional may be missing: the Windows build then leaves out
# what needs it and this script still succeeds.
libraries=(
  "curl|source"
  "sqlite3|source"
  "re2|source"
  "libxml2|source"
  "googletest|dpkg:googletest"
  "headers|dpkg:nlohmann-json3-dev libcpp-httplib-dev"
  "cpp-httplib|source"
)

status=0
prefixes=()
for entry in "${libraries[@]}"; do
  IFS='|' read -r name origin optional <<<"$entry"
  fail_status=1
  [ "$optional" = optional ] && fail_status=$status
  if [ "$origin" = source ]; then
    # A folder already built for this package serves without asking apt when
    # the lists are absent; with lists, the newest version decides.
    version=
    if ls "$aptdir/lists/"*Sources* >/dev/null 2>&1 || ! ls -d "$cache/$name"-*/.complete >/dev/null 2>&1; then
      ensure_apt
      version=$(source_version "$name")
    fi
    if [ -z "$version" ]; then
      # shellcheck disable=SC2012  # the folders are our own, named <package>-<version>
      done_dir=$(ls -d "$cache/$name"-*/.complete 2>/dev/null | sort -V | tail -n 1 || true)
      version=${done_dir%/.complete}
      version=${version#"$cache/$name"-}
    fi
  else
    read -ra packages <<<"${origin#dpkg:}"
    version=$(dpkg-query -W -f='${Version}+' "${packages[@]}" | sed 's/+$//')
  fi
  if [ -z "$version" ]; then
    echo "!! $name: no source package found" >&2
    status=$fail_status
    continue
  fi
  prefix=$cache/$name-$version
  if [ -f "$prefix/.complete" ]; then
    echo "ok $name $version"
    prefixes+=("$prefix")
    continue
  fi
  echo "== building $name $version for $triple"
  start=$(date +%s)
  rm -rf "$prefix"
  src=
  if [ "$origin" = source ]; then
    if ! src=$(unpack_source "$name" "$version") || [ -z "$src" ]; then
      echo "!! $name $version: the source package could not be fetched (see $log)" >&2
      status=$fail_status
      continue
    fi
  fi
  if "build_$name" "$src" "$prefix"; then
    # The licence goes into the Windows package with the program.
    if [ -n "$src" ] && [ -f "$src/debian/copyright" ]; then cp "$src/debian/copyright" "$prefix/COPYRIGHT"; fi
    touch "$prefix/.complete"
    prefixes+=("$prefix")
    echo "   $name built in $(($(date +%s) - start)) s"
  else
    echo "!! $name $version: build failed (see $log)" >&2
    status=$fail_status
  fi
  [ -n "$src" ] && rm -rf "$cache/work/$name"
done

# The list the Windows build reads (through the toolchain's KORVEL_MINGW_DEPS).
{
  echo "# Written by scripts/windows/build-deps.sh"
  echo "set(KORVEL_MINGW_PREFIXES"
  for p in "${prefixes[@]}"; do echo "  \"$p\""; done
  echo ")"
} >"$cache/deps.cmake"
exit $status
