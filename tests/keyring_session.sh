#!/usr/bin/env bash
# Runs a command against a real Secret Service: a throwaway HOME and runtime
# folder, a private session bus, and gnome-keyring unlocked with a throwaway
# password. The keyring daemon ends with the bus.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "keyring_session: $tool is missing (run scripts/bootstrap)" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/morvane-keyring-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.cache" "$work/home/.local/share/keyrings" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
dbus-run-session -- bash -c '
  eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
  export MORVANE_KEYRING_LIVE=1
  exec "$@"' keyring_session "$@" 2> >(grep -v "Failed to set fd limit" >&2)
