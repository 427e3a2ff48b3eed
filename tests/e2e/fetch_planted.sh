#!/usr/bin/env bash
# What stood at the name of a file that the TFTP or FTP client fetches into /tmp before the run (a link
# to another file, or a file that every user may write) is neither written through nor reused: the
# client writes into a file the run has made afresh, a plain file of root's alone (0600), and the run
# installs what it fetched. That holds for /tmp/Program.bin on the update road, for every try of a
# fetch (a link planted again after a failed try is not followed by the next), and for the image of
# the -debug road. The plants are made by root here, so that the kernel's own link protection in
# sticky folders, which guards only against links of other users, does not hide what the tool does.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

# watch_tool DEV NAME FILE: the device's /bin/NAME (tftp or ftpget) runs the BusyBox applet and then
# records in /var/sim/fetched.ls how FILE stands ("ls -ln"). While /var/sim/replant exists, a call
# instead removes it, plants a link at FILE to /tmp/victim (as another user would between two tries)
# and fails.
watch_tool() {
	local dev=$1 name=$2 file=$3 bin
	bin=$(e2e_path "$dev" "/bin/$name")
	rm -f "$bin"
	cat > "$bin" <<EOF
#!/bin/sh
if [ -e /var/sim/replant ]; then
	rm -f /var/sim/replant $file
	ln -s /tmp/victim $file
	exit 1
fi
/bin/busybox $name "\$@"
st=\$?
ls -ln $file >> /var/sim/fetched.ls 2>&1
exit \$st
EOF
	chmod 0755 "$bin"
}

# plant DEV FILE link|file: a link at FILE to /tmp/victim, or a file of its own there that every user
# may write, with a second name /tmp/planted.keep on it.
plant() {
	local dev=$1 file=$2 kind=$3
	printf 'victim\n' > "$(e2e_path "$dev" /tmp/victim)"
	case "$kind" in
	link) ln -s /tmp/victim "$(e2e_path "$dev" "$file")" ;;
	file)
		printf 'planted\n' > "$(e2e_path "$dev" "$file")"
		chmod 0666 "$(e2e_path "$dev" "$file")"
		ln "$(e2e_path "$dev" "$file")" "$(e2e_path "$dev" /tmp/planted.keep)" ;;
	esac
}

# expect_unharmed DEV KIND TRIES: the link's target and the planted file are as they were, and each of
# the TRIES client runs that got to write wrote into a plain file of root's alone.
expect_unharmed() {
	local dev=$1 kind=$2 tries=$3 ls
	[ "$(cat "$(e2e_path "$dev" /tmp/victim)")" = victim ] || e2e_fail "$kind: the link's target was written through"
	if [ "$kind" = file ]; then
		[ "$(cat "$(e2e_path "$dev" /tmp/planted.keep)")" = planted ] || e2e_fail "$kind: the planted file was written into"
		e2e_expect_eq 666 "$(stat -c %a "$(e2e_path "$dev" /tmp/planted.keep)")" "$kind: the planted file's mode"
	fi
	ls=$(e2e_path "$dev" /var/sim/fetched.ls)
	e2e_expect_eq "$tries" "$(wc -l < "$ls")" "$kind: client runs"
	e2e_expect_eq "-rw------- 1 0" "$(awk '{ print $1, $2, $3 }' "$ls" | sort -u)" \
		"$kind: the fetched file (type and mode, names, owner)"
}

# --- The update road: the package fetched by TFTP and by FTP into /tmp/Program.bin ----------------
for transfer in tftp:tftp ftp:ftpget; do
	tool=${transfer#*:}
	transfer=${transfer%%:*}
	for kind in link file; do
		DEV=$(road_device)
		cp "$(road_pkg enc)" "$DEV/srv/"
		watch_tool "$DEV" "$tool" /tmp/Program.bin
		plant "$DEV" /tmp/Program.bin "$kind"
		e2e_run "$DEV" -- update "-$transfer" 127.0.0.1 all -wait
		road_expect_updated "$DEV" enc
		expect_unharmed "$DEV" "$transfer $kind" 1
	done
done

# --- A failed try after which a link is planted again: the next try does not follow it ------------
DEV=$(road_device)
cp "$(road_pkg enc)" "$DEV/srv/"
watch_tool "$DEV" tftp /tmp/Program.bin
plant "$DEV" /tmp/Program.bin file
touch "$(e2e_path "$DEV" /var/sim/replant)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
road_expect_updated "$DEV" enc
expect_unharmed "$DEV" "replanted" 1

# --- The -debug road: the kernel image by TFTP, the program image by FTP -----------------------------
head -c $((300 * 1024 + 11)) /dev/urandom > "$E2E_TMP/uImage"
head -c $((2 * 1024 * 1024 + 333)) /dev/urandom > "$E2E_TMP/program.img"
for row in "uImage|link|tftp|-tftp 127.0.0.1" "program.img|file|ftpget|-ftp 127.0.0.1 -u simftp -p simpass"; do
	IFS='|' read -r name kind tool transfer <<<"$row"
	DEV=$(e2e_device)
	cp "$E2E_TMP/$name" "$DEV/srv/"
	watch_tool "$DEV" "$tool" "/tmp/$name"
	plant "$DEV" "/tmp/$name" "$kind"
	# shellcheck disable=SC2086 # the transfer options are words
	e2e_run "$DEV" -- update -debug $transfer "${name%.img}" -wait
	e2e_expect_status 0
	e2e_expect_text "$(e2e_run_log "$DEV")" "update done!"
	case "$name" in
	uImage)
		cmp -s "$E2E_TMP/uImage" <(e2e_ext4_cat "$(e2e_image "$DEV" 3)" /uImage) ||
			e2e_fail "debug $kind: the kernel partition does not hold the served uImage" ;;
	program.img)
		cmp -s "$E2E_TMP/program.img" <(head -c "$(stat -c %s "$E2E_TMP/program.img")" "$(e2e_image "$DEV" 8)") ||
			e2e_fail "debug $kind: the program partition does not hold the served image" ;;
	esac
	cmp -s "$E2E_TMP/$name" "$(e2e_path "$DEV" "/tmp/$name")" || e2e_fail "debug $kind: /tmp/$name is not the served file"
	expect_unharmed "$DEV" "debug $kind" 1
done
