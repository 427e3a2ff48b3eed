#!/usr/bin/env bash
# A run killed (SIGKILL, its whole process tree) while it writes the kernel partition (mounted, being
# filled), and one killed while dd copies the program image onto its partition; a fresh run started
# afterwards in the same boot meets the half-written partition (and the kernel partition still
# mounted) and installs the package: the partitions hold its images byte for byte.
#
# Each run is held where it is killed, and stays there until the kill, whatever the machine's speed:
# the kernel write once the partition is mounted and emptied and the first MiB of the kernel image
# is in it (the cp that fills it is held), the program write once dd has copied the first 8 MiB of
# the program image (the copying dd is held), so that neither write can end before the kill.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

# name | device condition at which the run is killed | run-log text reached | text not reached
fault_kill_row 'kernel|held cp|update uImage......|update program......' \
	fault_hold cp '*" /mnt/image "*' 'head -c 1048576 "$1" > "$2/${1##*/}"'
fault_kill_row 'program|held dd|Begin write ssd, ssd:/dev/sda8|/dev/sda8 success' \
	fault_hold dd '*" if=/tmp//Program.bin of=/dev/sda8 "*' \
	'/bin/busybox dd $(echo " $* " | sed "s| count=[^ ]* | count=8 |")'
