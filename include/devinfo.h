// Device-information readers, the installed version file and the version printout.
// UPDATE_PrintVersionInfo is declared in engine.h.
#ifndef DEVINFO_H
#define DEVINFO_H

#include "engine.h"

#include <cstddef>
#include <cstdio>
#include <string>

#define DEVINFO_UNKNOWN "Unknown"

enum : int { FUNC_DRV_FAILED = 200 }; // result of a driver reader whose request failed

enum : size_t {
    DEVINFO_FIELD_LEN = 128,    // text fields of the readers: at most 127 characters
    DEVINFO_BOOTMODE_LEN = 32,  // boot-mode field, zero-filled by the caller
    DEVINFO_DATE_LEN = 11,      // build date, at most 10 characters
    DEVINFO_TIME_LEN = 9,       // build time, at most 8 characters
    DEVINFO_SUFFIX_LEN = 11,    // scratch of the date suffix
};

// Where the readers find their sources. The production table holds the device's paths; tests point
// entries at files of their own.
struct DEVINFO_PATHS_S {
    const char *pszBoardType;    // "/proc/board_type"
    const char *pszUbootRev;     // "/proc/uboot_rev"
    const char *pszMainCpldRev;  // "/proc/maincpld_rev"
    const char *pszBackCpldRev;  // "/proc/backcpld_rev"
    const char *pszMcuRev;       // "/proc/mcu_version"
    const char *pszAlarmMcuRev;  // "/proc/alarm_mcu_verison"
    const char *pszBootMode;     // "/proc/boot_mode"
    const char *pszVersionFile;  // "/program/version"
    const char *pszVersionAlt;   // "/.version", used when the first does not exist
    const char *pszBiosVerFile;  // "/tmp/BiosVer"
    const char *pszDspVerFile;   // "/tmp/.dsp_version"
};
extern DEVINFO_PATHS_S g_stDevinfoPaths;
extern const DEVINFO_PATHS_S g_stDevinfoDefaultPaths;

// Pipe readers: the first line of the kernel entry without its line end, at most 127 characters, into
// a field of DEVINFO_FIELD_LEN bytes; "Unknown" and -1 when nothing can be read. The revision readers
// (CPLDs, MCUs) also give "Unknown" and -1 when the text reads as a negative number.
[[nodiscard]] int FUNC_GetBoardType(char *pszType);
[[nodiscard]] int FUNC_GetUbootVersion(char *pszVersion);
[[nodiscard]] int FUNC_GetMainCpldVersion(char *pszVersion);
[[nodiscard]] int FUNC_GetBackCpldVersion(char *pszVersion);
[[nodiscard]] int FUNC_GetMcuVersion(char *pszVersion);
[[nodiscard]] int FUNC_GetAlarmMcuVersion(char *pszVersion);

// At most 7 characters of /proc/boot_mode's first line into a zero-filled field of
// DEVINFO_BOOTMODE_LEN bytes; "Unknown" and -1 when the entry cannot be opened.
[[nodiscard]] int FUNC_GetBootMode(char *pszMode);

// The installed version file's PUB, NEW and INN words (fields of DEVINFO_FIELD_LEN bytes or more)
// and BUILD date and time (DEVINFO_DATE_LEN and DEVINFO_TIME_LEN bytes). Tags the file lacks leave
// their fields as they are. -1 with the three versions "Unknown" when the file cannot be opened.
[[nodiscard]] int FUNC_GetVersionInfo(char *pszPubVersion, char *pszNewVersion, char *pszInnVersion,
                                      char *pszBuildDate, char *pszBuildTime);

// The last line of /tmp/BiosVer (made by the BIOS tool's query when missing) or of /tmp/.dsp_version,
// into a field of DEVINFO_FIELD_LEN bytes.
[[nodiscard]] int FUNC_GetBiosVersion(char *pszVersion);
[[nodiscard]] int FUNC_GetDspVersion(char *pszVersion);

// The one reader of the version files, shared by the version printout and the BIOS probes: reads the
// file in pieces of at most ulPiece - 1 characters (a piece also ends after a line end) and keeps the
// last one in strLast; an empty file gives an empty text.
void FUNC_ReadLastPiece(FILE *pf, size_t ulPiece, std::string &strLast);

// The driver's hardware type letter and board identity character; the place is left as it was and
// FUNC_DRV_FAILED returned when the request fails.
[[nodiscard]] int FUNC_GetHwType(char *pcType);
[[nodiscard]] int FUNC_GetBoardId(char *pcId);

// Appends ".YYMMDD" of a "year-month-day" date to pszText (a field of ulTextSize bytes, never
// overrun), using pszScratch (DEVINFO_SUFFIX_LEN bytes).
void FUNC_DateToVersionSuffix(const char *pszDate, char *pszScratch, char *pszText, size_t ulTextSize);

#endif
