#!/usr/bin/env bash
# Installs what is missing, builds, and starts the node in the foreground.
# Ctrl-C stops it. The web UI and API listen on 127.0.0.1:${ZEVO_HTTP_PORT:-5318}.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEVO_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" zevo-commander
cd "$root"
echo "ZEVO: open http://127.0.0.1:${ZEVO_HTTP_PORT:-5318}/app/ in a browser (README.md, \"First start\", tells how to unlock)."
exec "$build/zevo-commander"
