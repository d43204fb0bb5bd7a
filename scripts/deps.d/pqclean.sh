#!/usr/bin/env bash
# Installs the npm package pqclean (pinned, integrity-checked through the
# committed lock file) into .deps/pqclean/ for its PQClean C sources; the
# build compiles ML-DSA-87 from there. Install scripts are not run: only the
# sources are wanted, not the package's Node binding.
set -euo pipefail
root="${1:?repository root}"
src="$root/scripts/npm/pqclean"
dest="$root/.deps/pqclean"
stamp="$dest/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" &&
   [ -f "$dest/node_modules/pqclean/deps/PQClean/crypto_sign/ml-dsa-87/clean/api.h" ]; then
  exit 0
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
cp "$src/package-lock.json" "$stamp"
echo "deps.d/pqclean: pqclean $(node -p "require('$dest/node_modules/pqclean/package.json').version") installed"
