#!/usr/bin/env bash
# The @stoqey/ib cross-check of morvane-simgw.
#   run_interop.sh install DEPS_DIR             npm ci of the pinned lockfile into DEPS_DIR
#   run_interop.sh test DEPS_DIR SIMGW VERSION  the suite against the program at that version
#   run_interop.sh frames DEPS_DIR FRAMES VERSION  our client's frames against @stoqey/ib's
# Exits 77 (skipped) only when node is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1"
deps="$2"
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the interop suite is skipped"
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
    export SIMGW="$3"
    export SIMGW_VERSION="$4"
    exec node --test "$here/gateway.test.js"
    ;;
  frames)
    export NODE_PATH="$deps/node_modules"
    export WIRE_FRAMES="$3"
    export FRAMES_VERSION="$4"
    exec node --test "$here/frames.test.js"
    ;;
  *)
    echo "usage: $0 install|test|frames DEPS_DIR [PROGRAM VERSION]" >&2
    exit 2
    ;;
esac
