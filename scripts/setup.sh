#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (only those missing), then
# configures the product tree in ./build and builds it with all cores: everything, or only the
# targets named as arguments (scripts/run-server.sh builds just the server).
#
# KX_CMAKE_ARGS adds configure options; KX_BUILD_ARGS passes options to ninja (e.g. "-k 0");
# BUILD_DIR replaces ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "setup: $*"; }

mapfile -t pkgs < <(grep -v '^\s*#' scripts/packages.txt | grep -v '^\s*$')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing packages… (${missing[*]})"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections || true
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  say "packages: all ${#pkgs[@]} installed"
fi

build_dir=${BUILD_DIR:-build}
say "configuring $build_dir…"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BENCH=ON ${KX_CMAKE_ARGS:-} >/dev/null
targets=()
what="everything"
if (($#)); then
  targets=(--target "$@")
  what="$*"
fi
say "building $what${KX_BUILD_NOTE:+ ($KX_BUILD_NOTE)}…"
start=$(date +%s)
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}" ${KX_BUILD_ARGS:+-- $KX_BUILD_ARGS}
say "built $what in $(($(date +%s) - start))s"
