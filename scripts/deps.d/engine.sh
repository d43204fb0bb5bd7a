#!/usr/bin/env bash
# The self-hosted engine's program (llama-completion, CPU only), built once
# per llama.cpp source revision into .deps/engine/<revision>/ for the
# end-to-end test; tools/install_engine.sh copies it from there. It fetches
# the source through llama.sh when that has not run yet.
set -euo pipefail
root="${1:?repository root}"
exec bash "$root/tools/install_engine.sh" --cache-only
