#!/usr/bin/env bash
# A run killed (SIGKILL, its whole process tree) while it writes the kernel partition (mounted, being
# filled), and one killed while dd copies the program image onto its partition; a fresh run started
# afterwards in the same boot meets the half-written partition (and the kernel partition still
# mounted) and installs the package: the partitions hold its images byte for byte.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

# name | device condition at which the run is killed | run-log text reached | text not reached
ROWS=(
	'kernel|mounted /mnt/image|update uImage......|update program......'
	'program|hasproc dd "*[i]f /tmp//Program.bin of /dev/sda8*"|Begin write ssd, ssd:/dev/sda8|/dev/sda8 success'
)
for row in "${ROWS[@]}"; do
	fault_kill_row "$row"
done
