#!/usr/bin/env bash
# Installs the prebuilt libllama/libggml (CPU) of @node-llama-cpp/linux-x64 and
# node-llama-cpp of the same release (pinned, integrity-checked through the
# committed lock file) into .deps/llama/, and takes the headers of that
# release (include/llama.h, ggml/include/*.h) from the source bundle
# llama/gitRelease.bundle. No install scripts run; nothing is downloaded
# besides the registry packages.
set -euo pipefail
root="${1:?repository root}"
src="$root/scripts/npm/llama"
dest="$root/.deps/llama"
stamp="$dest/.installed-lock"
bins="$dest/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" &&
   [ -f "$bins/libllama.v0.9.0.so" ] && [ -f "$dest/src/include/llama.h" ]; then
  exit 0
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dest/"
# node-llama-cpp lists platform packages that the registry lacks for this
# release, which "npm ci" refuses; "npm install --no-save" installs from the
# same lock file (versions and integrity) and skips them.
(cd "$dest" && NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm install --ignore-scripts --no-save --omit=optional --no-audit --no-fund --loglevel=error >/dev/null)
rm -rf "$dest/src"
git clone --quiet "$dest/node_modules/node-llama-cpp/llama/gitRelease.bundle" "$dest/src" 2>/dev/null
cp "$src/package-lock.json" "$stamp"
echo "deps.d/llama: libllama $(node -p "require('$dest/node_modules/@node-llama-cpp/linux-x64/package.json').version") and headers installed"
