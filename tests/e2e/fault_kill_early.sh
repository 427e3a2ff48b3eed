#!/usr/bin/env bash
# A run killed (SIGKILL, its whole process tree) while it fetches the package by TFTP, and one killed
# while the packaged updater deciphers it; a fresh run started afterwards in the same boot meets what
# the kill left (a part of the package, or a half-deciphered package, its hard link and the unpacked
# updater, the key-factor file, stopped services) and installs the package: the partitions hold its
# images byte for byte and the key material is gone.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

# name | device condition at which the run is killed | run-log text reached | text not reached
ROWS=(
	'fetch|[ $(fsize /tmp/Program.bin) -gt 8388608 ]|loading Program.bin....|Launch update cmd'
	'decrypt|decrypting|To decrypt -f|update uImage......'
)
for row in "${ROWS[@]}"; do
	fault_kill_row "$row"
done
