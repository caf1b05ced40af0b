#!/bin/sh
# Runs a command with a /tmp of its own (an empty tmpfs in a private mount
# namespace). The library's day log is one file in /tmp shared by every
# process on the machine: tests that read it must not see the lines of a host
# platform, or of anything else that uses the driver, working at the same time.
# Programs the command starts share its /tmp. A working folder that lies under
# /tmp (a checkout there) stays where it is. Where no mount namespace can be
# made, the command runs with the machine's /tmp and says so.
#
#   [KV_PRIVATE_TMP_SIZE=512m] scripts/private-tmp.sh COMMAND [ARGUMENTS...]
if ! unshare -m true 2>/dev/null; then
  echo "private-tmp: cannot make a mount namespace here; using the shared /tmp" >&2
  exec "$@"
fi
# unshare makes every mount private, so the tmpfs is seen by nobody else.
exec unshare -m -- sh -c '
  keep=
  case "$(pwd -P)" in
    /tmp/?*) keep=$(pwd -P | cut -d/ -f1-3) ;;
  esac
  # Held open across the mount, to be bound back at its own path.
  [ -z "$keep" ] || exec 9<"$keep"
  if mount -t tmpfs -o "mode=1777${KV_PRIVATE_TMP_SIZE:+,size=$KV_PRIVATE_TMP_SIZE}" kv-private-tmp /tmp; then
    if [ -n "$keep" ]; then
      mkdir -p "$keep" && mount --no-canonicalize --bind /proc/self/fd/9 "$keep" ||
        { echo "private-tmp: cannot keep $keep" >&2; exit 1; }
    fi
  else
    echo "private-tmp: cannot mount a tmpfs on /tmp; using the shared /tmp" >&2
  fi
  exec 9<&-
  exec "$@"' private-tmp "$@"
