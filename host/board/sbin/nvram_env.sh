#!/bin/sh
# Prints one board variable (the serial number "serial#", the MAC address "ethaddr") on a line of its own; prints
# nothing when the board does not have it.
. "$(dirname "$0")/../toollog.sh"
N="$1" awk 'index($0, ENVIRON["N"] "=") == 1 { print substr($0, length(ENVIRON["N"]) + 2); exit }' \
    "$board_root/var/uboot-env.txt"
