#!/usr/bin/env bash
# Installs the self-hosted engine the node answers through, in ~/zevo-engine:
#   llama.cpp/build/bin/llama-completion   built from the llama.cpp source the
#                                          build already unpacked (.deps/llama/src):
#                                          that one program, CPU only, tuned to
#                                          this processor
#   infer.sh                               the runner the node calls:
#                                          bash infer.sh PROMPT TOKENS [MODEL]
#   models/                                where the default model goes
# The built program is kept under .deps/engine/<source revision>/, so a second
# install copies it instead of building.
#
# Usage: tools/install_engine.sh [-j JOBS] [--cache-only]
#   -j JOBS       compile jobs (default: the number of processors)
#   --cache-only  build the cached program only; install nothing
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
cache_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="${2:?-j needs a number}"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --cache-only) cache_only=1; shift ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install_engine: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$jobs" in ''|*[!0-9]*|0) echo "install_engine: -j needs a positive number" >&2; exit 2 ;; esac

src="$root/.deps/llama/src"
if [ ! -f "$src/CMakeLists.txt" ]; then
  echo "install_engine: fetching the llama.cpp source (scripts/deps.d/llama.sh)"
  bash "$root/scripts/deps.d/llama.sh" "$root"
fi
for tool in cmake ninja git c++; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "install_engine: '$tool' is missing (sudo apt-get install build-essential cmake ninja-build git)" >&2; exit 1; }
done
rev="$(git -C "$src" rev-parse HEAD)"
cache="$root/.deps/engine/$rev"
bin="$cache/llama-completion"

if [ ! -x "$bin" ]; then
  work="$root/.deps/engine/build"
  echo "install_engine: building llama-completion from llama.cpp ${rev:0:12} with $jobs jobs (a few minutes)"
  start=$(date +%s)
  rm -rf "$work"
  mkdir -p "$work"
  cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=ON -DGGML_OPENMP=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_HTML=OFF -DLLAMA_BUILD_UI=OFF \
    -DLLAMA_ALL_WARNINGS=OFF >"$root/.deps/engine/configure.log" 2>&1 ||
    { echo "install_engine: configuring failed; see .deps/engine/configure.log" >&2; exit 1; }
  cmake --build "$work" --target llama-completion -j "$jobs" >"$root/.deps/engine/build.log" 2>&1 ||
    { echo "install_engine: building failed; see .deps/engine/build.log" >&2; exit 1; }
  mkdir -p "$cache"
  install -m 0755 "$work/bin/llama-completion" "$bin.part"
  mv "$bin.part" "$bin"
  rm -rf "$work"
  echo "install_engine: built in $(( $(date +%s) - start )) s, kept in .deps/engine/${rev:0:12}"
fi
[ "$cache_only" = 1 ] && exit 0

engine="${HOME:?HOME is not set}/zevo-engine"
mkdir -p "$engine/llama.cpp/build/bin" "$engine/models"
install -m 0755 "$bin" "$engine/llama.cpp/build/bin/llama-completion"
cat >"$engine/infer.sh.part" <<'EOF'
#!/usr/bin/env bash
# Runner of the self-hosted engine: bash infer.sh PROMPT TOKENS [MODEL]
# The answer goes to standard output, llama.cpp's own messages to standard
# error; without MODEL the default model below is used. ZEVO_ENGINE_THREADS
# sets llama.cpp's thread count (default: its own choice, one a core).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prompt="${1?usage: infer.sh PROMPT TOKENS [MODEL]}"
tokens="${2:?usage: infer.sh PROMPT TOKENS [MODEL]}"
model="${3:-$here/models/olmoe-1b-7b-q4_k_m.gguf}"
[ -f "$model" ] || { echo "infer.sh: no model file at $model" >&2; exit 1; }
threads=()
case "${ZEVO_ENGINE_THREADS:-}" in ''|*[!0-9]*|0*) ;; *) threads=(-t "$ZEVO_ENGINE_THREADS") ;; esac
tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
# The prompt goes in as plain text to continue (no chat template) and is not
# echoed. A complete run ends its output with a blank line; llama.cpp's
# logger, which writes the output, can lose its end when the program exits
# (seen on busy machines), so such a run is made again, up to three times.
for attempt in 1 2 3; do
  "$here/llama.cpp/build/bin/llama-completion" -m "$model" -p "$prompt" -n "$tokens" "${threads[@]}" \
    -no-cnv --no-display-prompt --no-escape --no-warmup --simple-io </dev/null >"$tmp"
  [ "$(tail -c 2 "$tmp" | od -An -tx1 | tr -d ' \n')" = "0a0a" ] && break
done
out="$(cat "$tmp")"
# llama.cpp marks the model's own end of the text on standard output too.
printf '%s\n' "${out% \[end of text\]}"
EOF
chmod 0755 "$engine/infer.sh.part"
mv "$engine/infer.sh.part" "$engine/infer.sh"
cat <<EOF
install_engine: the engine is in $engine
  program: $engine/llama.cpp/build/bin/llama-completion
  runner:  $engine/infer.sh PROMPT TOKENS [MODEL]
The node answers with the model the shard catalog assembles (see "A real answer"
in README.md). The swarm's distributed run uses the default model: put a GGUF
file at $engine/models/olmoe-1b-7b-q4_k_m.gguf for it.
EOF
