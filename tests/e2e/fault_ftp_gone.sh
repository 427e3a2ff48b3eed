#!/usr/bin/env bash
# The FTP (vsftpd) server goes away in the middle of the transfer of the enciphered 64 MiB package:
# once the device has received 8 MiB, the server's process that serves this transfer is killed
# (SIGKILL) while its listener stays, or the whole server is killed. In the first case the fetch fails, is
# tried again a second later and the update succeeds with the partitions right; in the second every
# try fails, the run says so, asks for the reboot (also under -wait) and writes nothing.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

for gone in transfer server; do
	fault_server_gone_row "-ftp|vsftpd|$gone"
done
