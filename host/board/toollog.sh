# Sourced by the board's tools: finds the root and records the call in tools.log.
board_root=${KESTREL_BOARD_ROOT:-$(cd "$(dirname "$0")" && while [ ! -f toollog.sh ] && [ "$PWD" != / ]; do cd ..; done; pwd)}
printf '%s\n' "$(basename "$0") $*" >> "$board_root/tools.log"
