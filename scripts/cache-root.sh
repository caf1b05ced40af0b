# Sourced by the scripts and test wrappers (sh and bash alike): where they
# keep what they make once and reuse across runs. With KV_CACHE_ROOT set,
# everything lies under that one folder, so that a new empty one is a new
# machine's view; without it, each keeps its usual place. A variable that
# names one of them (KV_WINE_PREFIX, KV_WINE32_ROOT, KV_WINE32_PREFIX,
# KV_USERLAND_CACHE) still wins.
#
#   KV_USER_CACHE        the wine prefixes, the 32-bit wine, their logs
#                        (default ~/.cache/kv-exchange)
#   KV_USERLAND_DEFAULT  the Debian 11 userland of the release
#                        (default /var/cache/kv-exchange)
if [ -n "${KV_CACHE_ROOT:-}" ]; then
  KV_USER_CACHE=$KV_CACHE_ROOT
  KV_USERLAND_DEFAULT=$KV_CACHE_ROOT/userland
else
  KV_USER_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/kv-exchange
  KV_USERLAND_DEFAULT=/var/cache/kv-exchange
fi
KV_WINE64_PREFIX=${KV_WINE_PREFIX:-$KV_USER_CACHE/wine64}
KV_WINE32_ROOT_DIR=${KV_WINE32_ROOT:-$KV_USER_CACHE/wine32-root}
KV_WINE32_PREFIX_DIR=${KV_WINE32_PREFIX:-$KV_USER_CACHE/wine32}
