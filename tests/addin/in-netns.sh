#!/bin/sh
# Runs a test program in a private network namespace with only loopback up:
# nothing it does can reach a real network, and its port numbers are its own.
# Exits 77 (skipped) where namespaces cannot be made.
if ! unshare -n true 2>/dev/null; then
  echo "cannot create a network namespace here; skipped"
  exit 77
fi
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
