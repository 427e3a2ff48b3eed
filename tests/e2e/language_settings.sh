#!/usr/bin/env bash
# Language settings: the default and supported languages of the device capability file
# /var/devcap/devcap.xml are written to /tmp/cfginfo.txt, loaded with the manufacturing-data loader
# and the file removed again. A missing, malformed or inconsistent capability file, and a loader
# that fails, are only reported: the update succeeds all the same.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

e2e_pkg_build "$E2E_TMP/Program.bin"
# For the variants a plain package without an updater of its own: the fresh run installs it.
e2e_pkg_build "$E2E_TMP/Plain.bin" --set package.encrypt= --set "entry 8.file="
CRLF=$'\r'

# The device's capability file (SupportLanguage "3,0,0,0", CurLanguage 1), over the whole road.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Get xml language default:1, support:3,0,0,0."
e2e_expect_call "$DEV" "loadtools /tmp/cfginfo.txt CfgInfo"
e2e_expect_eq "@@$CRLF
E_CONFIG_VER:1.00$CRLF
DEFAULT_LANGUAGE:EN$CRLF
SUPPORT_LANGUAGE:3,0,0,0$CRLF
\$\$$CRLF" "$(cat "$(e2e_path "$DEV" /var/sim/loadtools/CfgInfo)")" "language settings loaded"
[ ! -e "$(e2e_path "$DEV" /tmp/cfginfo.txt)" ] || e2e_fail "/tmp/cfginfo.txt left behind"
e2e_expect_text "$(e2e_run_log "$DEV")" "update all success!"

# lang_run XML: a run of the plain package with this capability file (none when XML is "-").
lang_run() {
	DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
	cp "$E2E_TMP/Plain.bin" "$DEV/srv/Program.bin"
	if [ "$1" = - ]; then
		rm "$(e2e_path "$DEV" /var/devcap/devcap.xml)"
	else
		printf '%s\n' "$1" > "$(e2e_path "$DEV" /var/devcap/devcap.xml)"
	fi
	e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
	e2e_expect_status 0
	e2e_expect_text "$(e2e_run_log "$DEV")" "update done!"
	e2e_pkg_body 3 "$E2E_TMP/uImage"
	cmp "$E2E_TMP/uImage" <(e2e_ext4_cat "$(e2e_image "$DEV" 3)" /uImage) || e2e_fail "kernel partition differs"
	[ ! -e "$(e2e_path "$DEV" /tmp/cfginfo.txt)" ] || e2e_fail "/tmp/cfginfo.txt left behind"
}

# Elements found anywhere below the root; an empty field of the list is skipped, a fifth number
# dropped; the default 33 lies in word 1.
lang_run '<?xml version="1.0"?>
<Root><Sys><Ui><ACustomCfg Other="x" SupportLanguage="1,,2,0,7,9"/></Ui></Sys>
<Ui><CurLanguage>33</CurLanguage></Ui></Root>'
e2e_expect_text "$E2E_STDOUT" "Get xml language default:33, support:1,2,0,7."
e2e_expect_eq "@@$CRLF
E_CONFIG_VER:1.00$CRLF
DEFAULT_LANGUAGE:KK$CRLF
SUPPORT_LANGUAGE:1,2,0,7$CRLF
\$\$$CRLF" "$(cat "$(e2e_path "$DEV" /var/sim/loadtools/CfgInfo)")" "language settings loaded"

# No capability file: reported, nothing loaded.
lang_run -
e2e_expect_text "$E2E_STDOUT" "/var/devcap/devcap.xml inexistence"
e2e_expect_no_call "$DEV" "loadtools .*"

# A capability file that is no XML document.
lang_run '<DeviceCapability><ACustomCfg SupportLanguage="3,0,0,0"><CurLanguage>1</ACustomCfg>'
e2e_expect_text "$E2E_STDOUT" "XmlNode is NULL."
e2e_expect_no_call "$DEV" "loadtools .*"

# A default outside the supported languages.
lang_run '<DeviceCapability><ACustomCfg SupportLanguage="3,0,0,0"/><CurLanguage>5</CurLanguage></DeviceCapability>'
e2e_expect_text "$E2E_STDOUT" "Default language(5) is not in support language(3/0/0/0)."
e2e_expect_no_call "$DEV" "loadtools .*"

# Neither element.
lang_run '<DeviceCapability><Other/></DeviceCapability>'
e2e_expect_text "$E2E_STDOUT" "A custom node is NULL."
e2e_expect_text "$E2E_STDOUT" "Current language node is NULL."
e2e_expect_text "$E2E_STDOUT" "Default and support language are inexistence."
e2e_expect_no_call "$DEV" "loadtools .*"

# The loader fails: reported with its status, and the settings file is removed all the same.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Plain.bin" "$DEV/srv/Program.bin"
echo 3 > "$(e2e_path "$DEV" /etc/sim/loadtools.exit)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 0
e2e_expect_call "$DEV" "loadtools /tmp/cfginfo.txt CfgInfo"
e2e_expect_text "$E2E_STDOUT" "Failed to load /tmp/cfginfo.txt, 3."
[ ! -e "$(e2e_path "$DEV" /tmp/cfginfo.txt)" ] || e2e_fail "/tmp/cfginfo.txt left behind"
e2e_expect_text "$(e2e_run_log "$DEV")" "update done!"
