#!/usr/bin/env bash
# Unpacks the official BLAKE3 C sources that Debian ships inside
# librust-blake3-dev into .deps/blake3/. The package is downloaded and
# unpacked, not installed, so its Rust crate dependencies stay off the machine.
set -euo pipefail
root="${1:?repository root}"
dest="$root/.deps/blake3"
if compgen -G "$dest/usr/share/cargo/registry/blake3-*/c/blake3.h" >/dev/null; then
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cd "$work"
download() { apt-get download -q -o APT::Sandbox::User=root librust-blake3-dev >/dev/null 2>&1; }
if ! download; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  download || { echo "deps.d/blake3: apt-get download librust-blake3-dev failed" >&2; exit 1; }
fi
rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
dpkg -x librust-blake3-dev_*.deb "$dest.tmp"
dpkg-deb -f librust-blake3-dev_*.deb Version > "$dest.tmp/VERSION"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "deps.d/blake3: BLAKE3 C sources $(cat "$dest/VERSION") unpacked"
