#!/usr/bin/env bash
# A run killed (SIGKILL, its whole process tree) while it fetches the package by TFTP, and one killed
# while the packaged updater deciphers it; a fresh run started afterwards in the same boot meets what
# the kill left (a part of the package, or a half-deciphered package, its hard link and the unpacked
# updater, the key-factor file, stopped services) and installs the package: the partitions hold its
# images byte for byte and the key material is gone.
#
# Each run is held where it is killed, and stays there until the kill, whatever the machine's speed:
# the fetch once 8 MiB and a byte of the package have come (the transfer goes through a pipe that is
# cut there), the decryption before the first of its aes_decrypt runs starts (its shell is held), so
# that the deciphering cannot end before the kill.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

# name | device condition at which the run is killed | run-log text reached | text not reached
fault_kill_row 'fetch|held tftp|loading Program.bin....|Launch update cmd' \
	fault_hold tftp '*" -l /tmp/Program.bin "*' \
	'/bin/busybox tftp $(echo " $* " | sed "s| -l [^ ]* | -l - |") | head -c 8388609 > /tmp/Program.bin'
fault_kill_row 'decrypt|held sh|To decrypt -f|update uImage......' \
	fault_hold sh '*"/tmp/busybox aes_decrypt "*'
