// Image installation: BIOS, customisation, language settings. The partition writers are declared in
// writers.h; the -debug and -table roads, which drive them, in roads.h.
#ifndef INSTALL_H
#define INSTALL_H

#include "update.h"

#include <cstdint>

struct UPDATE_TASK_S; // image_loop.h

// ---------------------------------------------------------------------------
// BIOS version probes and flash.
// ---------------------------------------------------------------------------

// Where the BIOS work runs its files. The production table holds the device's paths; tests point the
// entries at a directory of their own.
struct UPDATE_BIOS_PATHS_S {
    const char *pszCurVerFile;   // "/tmp/BiosVer": the installed version, as the query wrote it
    const char *pszNewVerFile;   // "/tmp/BiosVerNew": the image's version
    const char *pszFlashOutFile; // "/tmp/bios_update.txt": the flash tool's output of the last run
    const char *pszResultFile;   // "/tmp/update_result": the lines of that output holding "(100%)"
    const char *pszPlatformIni;  // "/usr/bin/platform.ini"
    const char *pszMsgIni;       // "/usr/bin/msg_eng.ini"
    const char *pszImagePlain;   // "/tmp/bios.bin": the plain BIOS image
    const char *pszImageTypeA;   // "/tmp/bios_new.bin": hardware type A with board identity '1'
    const char *pszImageTypeB;   // "/tmp/bios_typeB.bin"
    const char *pszImageTypeC;   // "/tmp/bios_typeC.bin"
};
extern UPDATE_BIOS_PATHS_S g_stBiosPaths;
extern const UPDATE_BIOS_PATHS_S g_stBiosDefaultPaths;

enum : uint32_t {
    UPDATE_BIOS_VER_MAX = 999, // a BIOS version is valid from 1 to this
    UPDATE_BIOS_TRIES = 3,     // flash attempts
};

// The installed BIOS version, and the version held in an image file: 0 with a valid version (1..999)
// stored; -1 when the query did not run (nothing stored), the file did not open (0 stored) or the text
// is no valid version (the number stored).
[[nodiscard]] int UPDATE_GetBiosCurVersion(uint32_t *pulVersion);
[[nodiscard]] int UPDATE_GetBiosNewVersion(const char *pszImage, uint32_t *pulVersion);

// Whether the last flash run reached 100 percent: 0 with *piDone 0 (done) or 1 (not done); -1 when the
// check could not be made (*piDone unchanged).
[[nodiscard]] int UPDATE_GetBiosFlashResult(int *piDone);

// Flashes the image when its version is higher than the installed one, in up to UPDATE_BIOS_TRIES
// attempts 1 second apart, each confirmed by the tool's output and by the version read back. The gated
// form goes on only with a main CPLD version above 3 and an installed BIOS above 2, or with iForce 1.
// 0 when flashed and confirmed or nothing was to be done; -1 on failure. The watch loop does not count
// the attempts as a stall.
[[nodiscard]] int UPDATE_FlashBiosCpldGated(const char *pszImage, int iForce);
[[nodiscard]] int UPDATE_FlashBios(const char *pszImage);

// The BIOS step of a run: the BIOS entry that fits the board (by hardware type and, for type A, board
// identity), or the plain BIOS entry, copied out of the package and flashed. An entry at or past the
// end of the task's table, or an empty one, is absent and counts as nothing to do. 0 when flashed or
// nothing was to be done; -1 on failure. The driver goes on whatever they return.
int UPDATE_UpdateBiosByHwType(UPDATE_TASK_S *pstTask);
int UPDATE_UpdateBios(UPDATE_TASK_S *pstTask);

// ---------------------------------------------------------------------------
// Customisation loaders.
// ---------------------------------------------------------------------------
struct UPDATE_CUSTOM_PATHS_S {
    const char *pszTmpDir; // "/tmp": the archive is unpacked here, the logo and resources moved here
    const char *pszOemDir; // "/tmp/oem": the archive's folder oem, where the loaders look
    const char *pszEnvFile; // "/proc/env": the device's identity values
};
extern UPDATE_CUSTOM_PATHS_S g_stCustomPaths;
extern const UPDATE_CUSTOM_PATHS_S g_stCustomDefaultPaths;

#define UPDATE_CUSTOM_FOLDER "oem" // the archive's folder that is unpacked

// Checks the archive's member list (no absolute name, no "..", no link or special file, nothing that
// cannot be read), unpacks its folder oem and loads the manufacturing information, the configuration,
// the boot logo and the resources found there. 0, or the first failure: -1 for a refused or unreadable
// archive (nothing is then unpacked), else the result of the unpacking command or of a loader.
[[nodiscard]] int UPDATE_LoadCustom(const char *pszZip);

// Checks the member list alone: 0 when every member is safe to unpack; -1 (with the reason logged)
// otherwise. *pbHasFolder tells whether any member lies in the folder oem.
[[nodiscard]] int UPDATE_CheckCustomArchive(const char *pszZip, bool *pbHasFolder);

// 0 when the file does not exist, else the loader's result (the adaptation's -3/-6 first).
[[nodiscard]] int UPDATE_LoadManuInfo(const char *pszFile);
// Copies the manufacturing information, each line of the four identity keys replaced by the device's
// own line of /proc/env. 0; -3 a file does not open; -6 a write fails.
[[nodiscard]] int UPDATE_AdaptManuInfo(const char *pszSrc, const char *pszDst);
// 0 when the file does not exist, else the result of "loadtools FILE CfgInfo".
[[nodiscard]] int UPDATE_LoadCfgInfo(const char *pszFile);
// Files of the folder oem, by name: 0 when missing, else the result of the flash_tool command.
[[nodiscard]] int UPDATE_LoadLogoFile(const char *pszName);
[[nodiscard]] int UPDATE_LoadResPackage(const char *pszName);

// ---------------------------------------------------------------------------
// Language settings.
// ---------------------------------------------------------------------------
struct UPDATE_LANGUAGE_PATHS_S {
    const char *pszDevcapFile; // "/var/devcap/devcap.xml"
    const char *pszCfgFile;    // "/tmp/cfginfo.txt"
};
extern UPDATE_LANGUAGE_PATHS_S g_stLanguagePaths;
extern const UPDATE_LANGUAGE_PATHS_S g_stLanguageDefaultPaths;

enum : uint32_t {
    UPDATE_LANGUAGE_TAB_NUM = 128,
    UPDATE_LANGUAGE_NAME_LEN = 20,
    UPDATE_LANGUAGE_WORDS = 4,   // support bitmap: 128 bits
    UPDATE_LANGUAGE_NONE = 255,  // no default language
};

struct LANGUAGE_S {
    uint32_t ulLangCode;
    char szLangName[UPDATE_LANGUAGE_NAME_LEN];
};
extern const LANGUAGE_S g_astLanguageTab[UPDATE_LANGUAGE_TAB_NUM];

// Splits pszText in place at commas and stores the first ulNum numbers into pulWords (empty fields
// skipped; words without a number left as they are).
void FUNC_ParseNumList(char *pszText, uint32_t ulNum, uint32_t *pulWords);
[[nodiscard]] int FUNC_IsAllZero(const uint32_t *pulWords, uint32_t ulNum);
[[nodiscard]] int FUNC_TestBit(const uint32_t *pulWords, uint8_t ucBit);
// The name of a language code, or an empty text.
const char *UPDATE_GetLanguageName(uint8_t ucCode);

// Reads the support bitmap and default language from the capability file: 0 with both filled; -1 with
// both untouched.
[[nodiscard]] int UPDATE_GetDevcapLanguage(uint32_t *pulSupport, uint8_t *pucDefault);

// Writes the language settings file from the capability file, has it loaded and removes it. Best
// effort: failures are reported only.
void UPDATE_LoadLanguageCfg();

#endif
