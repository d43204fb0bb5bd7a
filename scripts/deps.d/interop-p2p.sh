#!/usr/bin/env bash
# Installs the js-libp2p peer of the p2p interop tests (tests/interop/p2p)
# exactly as the committed lock file pins them.
set -euo pipefail
root="${1:?repository root}"
dir="$root/tests/interop/p2p"
stamp="$dir/node_modules/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
  exit 0
fi
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
cp "$dir/package-lock.json" "$stamp"
