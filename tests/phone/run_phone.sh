#!/usr/bin/env bash
# The phone page in headless Chromium against the real phone server.
#   run_phone.sh install DEPS_DIR                 npm ci of the pinned lockfile into DEPS_DIR
#   run_phone.sh test DEPS_DIR SERVER OUT_DIR     the browser suite; screenshots go to OUT_DIR
#   run_phone.sh load DEPS_DIR SERVER             200 live sockets for 20 s (a measurement)
# Exits 77 (skipped) only when node is absent: a missing browser fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1"
deps="$2"
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the browser suite is skipped"
  exit 77
fi
case "$mode" in
  install)
    mkdir -p "$deps"
    cp "$here/package.json" "$here/package-lock.json" "$deps/"
    cd "$deps"
    npm ci --no-audit --no-fund --prefer-offline
    ;;
  test)
    export NODE_PATH="$deps/node_modules"
    export PHONE_SERVER="$3"
    export PHONE_OUT="$4"
    exec node --test --test-concurrency=1 "$here/phone.test.js"
    ;;
  load)
    export NODE_PATH="$deps/node_modules"
    export PHONE_SERVER="$3"
    exec node "$here/live_load.js"
    ;;
  *)
    echo "usage: $0 install|test|load DEPS_DIR [SERVER [OUT_DIR]]" >&2
    exit 2
    ;;
esac
