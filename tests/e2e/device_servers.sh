#!/usr/bin/env bash
# The servers on the device's loopback serve a package to BusyBox's tftp (8 KiB
# blocks) and ftpget (user and password, or anonymous), and to curl with byte
# ranges; the staged faulty server drops or stalls a transfer.
. "$(dirname "$0")/lib/e2e.bash" "$@"

DEV=$(e2e_device --fault 8080:drop:100000:1 --fault 8081:stall:4096)
pkg=$DEV/srv/Program.bin
head -c 300000 /dev/urandom > "$pkg"
mkdir -p "$DEV/srv/images"
cp "$pkg" "$DEV/srv/images/Program.bin"
sum=$(md5sum < "$pkg" | cut -d ' ' -f 1)

e2e_sh "$DEV" '
	udp_in() { awk "/^Udp: [0-9]/ { print \$2 }" /proc/net/snmp; }
	before=$(udp_in)
	mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192; echo "tftp: $?"
	echo "tftp datagrams: $(($(udp_in) - before))"
	md5sum /tmp/Program.bin
	tftp -g -r images/Program.bin -l /tmp/p2.bin 127.0.0.1 -b 8192; echo "tftp path: $?"
	tftp -g -r NoSuch.bin -l /tmp/none.bin 127.0.0.1 -b 8192 2>/dev/null; echo "tftp missing: $?"
	rm -f /tmp/Program.bin
	mkdir -p /tmp;ftpget -u simftp -p simpass 127.0.0.1 /tmp/Program.bin Program.bin; echo "ftp: $?"
	md5sum /tmp/Program.bin
	ftpget -u simftp -p simpass 127.0.0.1 /tmp/p3.bin /images/Program.bin; echo "ftp path: $?"
	ftpget -u simftp -p wrong 127.0.0.1 /tmp/bad.bin Program.bin 2>/dev/null; echo "ftp bad password: $?"
	ftpget -u anonymous -p "" 127.0.0.1 /tmp/anon.bin Program.bin; echo "ftp anonymous: $?"
	curl -s -o /tmp/head.bin -r 0-99999 http://127.0.0.1/Program.bin; echo "curl part: $?"
	curl -s -o /tmp/head.bin -C - http://127.0.0.1/Program.bin; echo "curl resume: $?"
	md5sum /tmp/head.bin
	curl -s -o /tmp/drop.bin http://127.0.0.1:8080/Program.bin; echo "drop: $? $(wc -c < /tmp/drop.bin)"
	curl -s -o /tmp/drop.bin -C - http://127.0.0.1:8080/Program.bin; echo "drop resume: $?"
	md5sum /tmp/drop.bin
	curl -s -m 2 -o /tmp/stall.bin http://127.0.0.1:8081/Program.bin; echo "stall: $? $(wc -c < /tmp/stall.bin)"
'
e2e_expect_status 0
out=$E2E_STDOUT
e2e_expect_text "$out" "tftp: 0"
# 300000 bytes in 8 KiB blocks: 37 data blocks and their acknowledgements
# (512-byte blocks would take some 1200 datagrams).
datagrams=$(sed -n 's/^tftp datagrams: //p' "$out")
[ "$datagrams" -gt 0 ] && [ "$datagrams" -lt 120 ] || e2e_fail "tftp took $datagrams datagrams: no 8 KiB blocks"
e2e_expect_text "$out" "tftp path: 0"
e2e_expect_grep "$out" "^tftp missing: [1-9]"
e2e_expect_text "$out" "ftp: 0"
e2e_expect_text "$out" "ftp path: 0"
e2e_expect_text "$out" "ftp bad password: 1"
e2e_expect_text "$out" "ftp anonymous: 0"
e2e_expect_text "$out" "curl part: 0"
e2e_expect_text "$out" "curl resume: 0"
e2e_expect_text "$out" "drop: 18 100000"
e2e_expect_text "$out" "drop resume: 0"
e2e_expect_text "$out" "stall: 28 4096"
e2e_expect_eq 4 "$(grep -c "^$sum " "$out")" "whole copies (tftp, ftp, http resumed twice)"
e2e_expect_text "$DEV/out/http.access.log" 'GET /Program.bin HTTP/1.1 206 100000 "bytes=0-99999"'
e2e_expect_text "$DEV/out/http.access.log" 'GET /Program.bin HTTP/1.1 206 200000 "bytes=100000-"'
e2e_expect_grep "$DEV/out/fault.log" '^8080 2 GET /Program.bin bytes=100000- 206 200000$'
e2e_expect_grep "$DEV/out/vsftpd.log" '\[simftp\] OK DOWNLOAD'
e2e_expect_grep "$DEV/out/vsftpd.log" '\[simftp\] FAIL LOGIN'

# The servers ended with the device.
for f in /proc/[0-9]*/cmdline; do
	! tr '\0' ' ' 2>/dev/null < "$f" | grep -qF "$DEV/" || e2e_fail "a server of the device still runs: $(tr '\0' ' ' < "$f")"
done
