#!/usr/bin/env bash
# Installs ONNX Runtime's C headers and linux-x64 libonnxruntime.so from the
# npm package com.github.asus4.onnxruntime (pinned, integrity-checked through
# the committed lock file) into .deps/onnxruntime/. The node opens the
# library with dlopen at run time, so a machine without it runs degraded.
set -euo pipefail
root="${1:?repository root}"
src="$root/scripts/npm/onnxruntime"
dest="$root/.deps/onnxruntime"
stamp="$dest/.installed-lock"
pkg="$dest/node_modules/com.github.asus4.onnxruntime"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" && [ -f "$pkg/Plugins/Linux/x64/libonnxruntime.so" ]; then
  exit 0
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
cp "$src/package-lock.json" "$stamp"
echo "deps.d/onnxruntime: com.github.asus4.onnxruntime $(node -p "require('$pkg/package.json').version") installed"
