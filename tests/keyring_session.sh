#!/usr/bin/env bash
# Runs a command against a real Secret Service: a throwaway HOME and runtime
# folder, a private session bus, and gnome-keyring unlocked with a throwaway
# password. The keyring daemon ends with the bus. The command sees
# MORVANE_KEYRING_LIVE=1, so the live keyring cases run instead of skipping.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "keyring_session: $tool is missing (run scripts/bootstrap)" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/morvane-keyring-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.cache" "$work/home/.local/share/keyrings" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
  # The daemon takes its bus name after it returns; a call before that would
  # have the bus start a second daemon, whose keyring nothing unlocked.
  owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
  }
  deadline=$((SECONDS + 60))
  until owned; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "keyring_session: gnome-keyring did not take org.freedesktop.secrets within 60 s" >&2
      exit 1
    fi
    sleep 0.1
  done
  export MORVANE_KEYRING_LIVE=1
  exec "$@"' keyring_session "$@" 2> >(grep -v "Failed to set fd limit" >&2)
