#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own folder (build-asan/ by default), runs every test there, then starts
# the node from that build, asks it for /api/lock_status and stops it with
# SIGTERM. Any sanitizer report fails the run. Slow: not part of the CI run.
#   ZEVO_ASAN_DIR  build folder (default: build-asan)
#   ZEVO_JOBS      parallel compile and test jobs (default: nproc)
# Arguments are passed to ctest (for example -R http).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZEVO_ASAN_DIR:-$root/build-asan}"
jobs="${ZEVO_JOBS:-$(nproc)}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks that system libraries keep until exit (scripts/lsan-suppressions.txt).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0}"
# The window tests run on a display without an accessibility bus: GTK's bridge
# to it would only leak its connection attempt.
export NO_AT_BRIDGE=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEVO_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Sanitizer reports go to files as well as to the output, so that a report
# from a child process or a test that still passed is not missed.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || status=1

# The node itself, headless: a throw-away home, a port the system picks, and
# its log on standard error (where it names the port).
home="$(mktemp -d)"
log="$home/node.log"
trap 'rm -rf "$home"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" ZEVO_LOG=info ZEVO_HTTP_PORT=0 "$build/zevo-commander" >"$log" 2>&1 &
node=$!
port=""
for _ in $(seq 1 600); do
  port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$log" | head -n 1)"
  [ -n "$port" ] && break
  kill -0 "$node" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "sanitize: the node did not start listening" >&2
  cat "$log" >&2
  status=1
elif ! curl -fsS --max-time 30 "http://127.0.0.1:$port/api/lock_status" >/dev/null; then
  echo "sanitize: /api/lock_status did not answer" >&2
  status=1
fi
if kill -0 "$node" 2>/dev/null; then
  kill -TERM "$node"
  for _ in $(seq 1 300); do kill -0 "$node" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$node" 2>/dev/null; then
    echo "sanitize: the node did not stop on SIGTERM" >&2
    kill -KILL "$node"
    status=1
  fi
fi
if ! wait "$node"; then
  echo "sanitize: the node exited with a failure" >&2
  cat "$log" >&2
  status=1
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: every test passed, no sanitizer report, the node served and stopped"
exit "$status"
