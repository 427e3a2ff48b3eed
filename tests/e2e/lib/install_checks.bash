# Checks of what an installation leaves on the device (sourced after e2e.bash and pkg.bash):
#
#   e2e_expect_kernel DEV [BODY]     the kernel partition (3, ext4) holds the file uImage, equal to BODY
#                                    (default: the kernel body of the standard description)
#   e2e_expect_raw DEV N BODY        partition N begins with BODY, byte for byte
#   e2e_expect_blank DEV N [BYTES]   the first BYTES (default 8 MiB) of partition N are zero bytes
#   e2e_expect_no_kernel DEV         the kernel partition holds no uImage
#   e2e_expect_all_images DEV        kernel, program and activex of the standard description are written
#   e2e_count_calls DEV ERE          the number of whole call-log lines that match
#   e2e_expect_calls DEV N ERE       exactly N whole call-log lines match
#   e2e_expect_stopped_once DEV      core, daemon, httpd and the database were stopped by exactly one
#                                    service stop, and are stopped
#   e2e_records FILE                 the number of update history records in FILE
#   e2e_wipe_images DEV              between runs: the kernel partition loses its uImage, the program
#                                    and activex partitions become zero bytes again

e2e_expect_kernel() {
	local dev=$1 body=${2:-}
	if [ -z "$body" ]; then
		body=$E2E_TMP/body.uImage
		e2e_pkg_body 3 "$body"
	fi
	e2e_ext4_cat "$(e2e_image "$dev" 3)" /uImage > "$E2E_TMP/kernel.written"
	cmp -s "$body" "$E2E_TMP/kernel.written" || e2e_fail "the kernel partition does not hold the kernel image"
}

e2e_expect_no_kernel() {
	! e2e_ext4_ls "$(e2e_image "$1" 3)" / | grep -qx uImage || e2e_fail "the kernel partition holds a uImage"
}

e2e_expect_raw() {
	local dev=$1 n=$2 body=$3
	cmp -s -n "$(stat -c %s "$body")" "$body" "$(e2e_image "$dev" "$n")" ||
		e2e_fail "partition $n does not begin with $(basename "$body")"
}

e2e_expect_blank() {
	local dev=$1 n=$2 bytes=${3:-$((8 * 1024 * 1024))}
	cmp -s -n "$bytes" "$(e2e_image "$dev" "$n")" /dev/zero || e2e_fail "partition $n has been written"
}

e2e_expect_all_images() {
	local dev=$1
	e2e_expect_kernel "$dev"
	e2e_pkg_body 4 "$E2E_TMP/body.program"
	e2e_expect_raw "$dev" 8 "$E2E_TMP/body.program"
	e2e_pkg_body 5 "$E2E_TMP/body.activex"
	e2e_expect_raw "$dev" 6 "$E2E_TMP/body.activex"
}

e2e_count_calls() {
	grep -cxE -- "$2" "$(e2e_calls "$1")" || true
}

e2e_expect_calls() {
	e2e_expect_eq "$2" "$(e2e_count_calls "$1" "$3")" "calls /$3/"
}

e2e_expect_stopped_once() {
	local dev=$1 s
	e2e_expect_calls "$dev" 1 "killall -9 core daemon httpd"
	e2e_expect_calls "$dev" 1 "pg_ctl stop -D /var/fs_disk/database -m fast"
	e2e_expect_calls "$dev" 1 "killall postgres"
	for s in core daemon httpd postgres; do e2e_expect_service "$dev" "$s" stopped; done
}

e2e_records() {
	grep -o Previous "$1" | wc -l
}

e2e_wipe_images() {
	local dev=$1 n img size
	debugfs -w -R "rm /uImage" "$(e2e_image "$dev" 3)" >/dev/null 2>&1 || true
	e2e_expect_no_kernel "$dev"
	for n in 6 8; do
		img=$(e2e_image "$dev" "$n")
		size=$(stat -c %s "$img")
		truncate -s 0 "$img" && truncate -s "$size" "$img"
	done
}
