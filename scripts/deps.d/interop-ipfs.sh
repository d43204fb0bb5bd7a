#!/usr/bin/env bash
# Installs the UnixFS importer that makes the blocks of the IPFS gateway
# tests (tests/interop/ipfs), exactly as the committed lock file pins it.
set -euo pipefail
root="${1:?repository root}"
dir="$root/tests/interop/ipfs"
stamp="$dir/node_modules/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
  exit 0
fi
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
cp "$dir/package-lock.json" "$stamp"
