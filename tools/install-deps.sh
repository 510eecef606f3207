#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only when some are missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  # host libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libcurl4-openssl-dev libnghttp2-dev libssl-dev
  libprotobuf-dev libprotoc-dev protobuf-compiler nlohmann-json3-dev libsodium-dev libbrotli-dev
  zlib1g-dev libicu-dev libgtest-dev libgmock-dev
  # test peers and tooling
  libgrpc++-dev protobuf-compiler-grpc grpc-proto python3-httpbin tinyproxy minisign brotli
  xvfb xauth openbox xdotool wmctrl x11-utils webkit2gtk-driver chromium xdg-utils desktop-file-utils
  hyperfine clang libclang-rt-14-dev
  # the grpc-go peer, built from Debian's Go sources without the network
  golang-go golang-google-grpc-dev
  # web
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm may come from elsewhere on the machine; only ask apt for them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
