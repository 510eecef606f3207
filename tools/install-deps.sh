#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only when some are missing, then
# checks that Node.js is new enough for the web UI's build tools.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  # host libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libcurl4-openssl-dev libnghttp2-dev libssl-dev
  libprotobuf-dev libprotoc-dev protobuf-compiler nlohmann-json3-dev libsodium-dev libbrotli-dev
  zlib1g-dev libicu-dev libgtest-dev libgmock-dev
  # test peers and tooling
  libgrpc++-dev protobuf-compiler-grpc grpc-proto python3-httpbin tinyproxy nginx python3-brotli minisign brotli
  xvfb xauth openbox xdotool wmctrl x11-utils x11-apps webkit2gtk-driver chromium xdg-utils desktop-file-utils
  hyperfine clang libclang-rt-14-dev python3-yaml python3-ruamel.yaml
  # the grpc-go peer, built from Debian's Go sources without the network
  golang-go golang-google-grpc-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js is not installed from Debian: Debian 12's own nodejs (18.19) is too old for Vite 7, which
# needs 20.19 or newer in the 20 line, or 22.12 or newer.
node_help="Install Node.js 22 LTS (or 20.19 or newer) with its npm, for example from nodejs.org, put it first on PATH and run make again."
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "The web UI is built with Node.js and npm, which this machine does not have. $node_help" >&2
  exit 1
fi
node_version=$(node --version 2>/dev/null || true)
if [[ ! "$node_version" =~ ^v([0-9]+)\.([0-9]+)\. ]]; then
  echo "Could not read the version of Node.js (node --version printed \"$node_version\"). $node_help" >&2
  exit 1
fi
major=${BASH_REMATCH[1]}
minor=${BASH_REMATCH[2]}
if ! { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; } && ! { [ "$major" -eq 22 ] && [ "$minor" -ge 12 ]; } &&
  ! [ "$major" -ge 23 ]; then
  echo "Node.js $node_version is too old for the web UI's build tools (Vite 7 needs 20.19 or newer, or 22.12 or newer). $node_help" >&2
  exit 1
fi
