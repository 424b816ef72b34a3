#!/usr/bin/env bash
# Installs the Debian packages Korvel builds, runs and tests with.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

build_pkgs=(
  build-essential ccache cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev libsqlite3-dev libre2-dev nlohmann-json3-dev libssl-dev
  libcpp-httplib-dev libxml2-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev
)
runtime_pkgs=(ffmpeg yt-dlp aria2 xdg-utils libglib2.0-bin fonts-noto-color-emoji)
test_pkgs=(nginx chromium xvfb xauth hyperfine time nodejs npm openssl imagemagick openbox xdotool x11-utils curl)
# The .deb check (dpkg-shlibdeps) and the Windows cross build run under Wine.
test_pkgs+=(dpkg-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 tcl googletest
            zip lz4 python3-six unicode-data nsis)
# The style check (scripts/check-style.sh).
test_pkgs+=(clang-format-14 shellcheck)

want=("${build_pkgs[@]}" "${runtime_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  # node's npm may come from another source than Debian's package; accept a working command
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's style check (eslint, prettier) at the versions its lock file pins.
if [ "${1:-}" = "--test" ]; then bash "$(dirname "$0")/page/install.sh"; fi
