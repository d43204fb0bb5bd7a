#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: packages already
# present are skipped, so a second run takes seconds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

# Debian packages the build links against or the tests run.
APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libasio-dev libfmt-dev libicu-dev libonig-dev
  libgumbo-dev libpoppler-cpp-dev libzip-dev libpugixml-dev libfreexl-dev
  uuid-dev libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm python3
)
# Further lists, one package a line, that parts of the project add
# (scripts/apt/*.txt); comments start with '#'.
for list in "$here"/apt/*.txt; do
  [ -e "$list" ] || continue
  while IFS= read -r line; do
    line="${line%%#*}"; line="$(echo "$line" | xargs)"
    [ -n "$line" ] && APT_PACKAGES+=("$line")
  done < "$list"
done

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  [ "$status" = "installed" ] || missing+=("$pkg")
done

if [ "${#missing[@]}" -gt 0 ]; then
  # node and npm may come from elsewhere on this machine: only ask apt when absent.
  filtered=()
  for pkg in "${missing[@]}"; do
    case "$pkg" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
      python3) command -v python3 >/dev/null 2>&1 && continue ;;
    esac
    filtered+=("$pkg")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get update -qq; then
    echo "install-deps: apt-get update failed" >&2
    exit 1
  fi
  # One transaction for speed; when it fails, package by package to name the culprit.
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    for pkg in "${missing[@]}"; do
      if ! $SUDO apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null; then
        echo "install-deps: apt-get could not install '$pkg'" >&2
        exit 1
      fi
    done
  fi
fi

# Further steps that parts of the project add (npm-shipped sources and
# libraries, unpacked under .deps/). Each is idempotent on its own.
for step in "$here"/deps.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step" "$root"
done
echo "install-deps: ready"
