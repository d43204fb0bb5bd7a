#!/usr/bin/env bash
# Installs the Node packages of the shard interop tests (tests/interop/shards)
# exactly as the committed lock file pins them.
set -euo pipefail
root="${1:?repository root}"
dir="$root/tests/interop/shards"
stamp="$dir/node_modules/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
  exit 0
fi
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
cp "$dir/package-lock.json" "$stamp"
echo "deps.d/interop-shards: Node packages installed"
