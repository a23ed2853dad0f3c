#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running VelmoraDesk needs.
# Idempotent: packages already present are left alone and apt is not touched at all.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential g++ cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev clang-format
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the test driver's JSON lines
  nlohmann-json3-dev
  # wire protocol and logging
  libprotobuf-dev protobuf-compiler libfmt-dev libspdlog-dev
  # runtime, transport and crypto
  libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev libargon2-dev libutf8proc-dev
  # certtool, which a certificate test reads our certificates back with
  gnutls-bin
  # network-namespace tests
  iproute2 nftables util-linux
  # the screen-streaming scenarios (standard library only)
  python3
  # the screen-streaming benchmark's baseline: ffmpeg's x11grab sender and ffplay
  ffmpeg
  # media on Linux: X11 capture, cursor, input injection and the viewer window; FFmpeg's
  # H.264 encoders and decoder and its scaler; a virtual X server for the tests
  xvfb libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev
  libxcursor-dev libavcodec-dev libavutil-dev libswscale-dev libx264-dev
  # the Windows media platform's cross build (mingw-check preset): the posix-threads compiler,
  # the Windows SDK headers and import libraries, objdump for the import check
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
