// Device-information readers, the installed version file and the version printout.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "drv.h"
#include "update_io.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const DEVINFO_PATHS_S g_stDevinfoDefaultPaths = {
    UPDATE_PROC_BOARD_TYPE, UPDATE_PROC_UBOOT_REV, UPDATE_PROC_MAINCPLD_REV, UPDATE_PROC_BACKCPLD_REV,
    UPDATE_PROC_MCU_VERSION, UPDATE_PROC_ALARM_MCU_VERSION, UPDATE_PROC_BOOT_MODE, "/program/version",
    "/.version",          "/tmp/BiosVer",     "/tmp/.dsp_version",
};
DEVINFO_PATHS_S g_stDevinfoPaths = g_stDevinfoDefaultPaths;

static void FUNC_SetUnknown(char *pszField, size_t ulSize) { strncpy(pszField, DEVINFO_UNKNOWN, ulSize); }

// ---------------------------------------------------------------------------
// Pipe readers.
// ---------------------------------------------------------------------------
static int FUNC_ReadEntryLine(const char *pszEntry, char *pszField, bool bRevision)
{
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cat %s", pszEntry) != 0) {
        FUNC_SetUnknown(pszField, DEVINFO_FIELD_LEN);
        return UPDATE_ERR_FAIL;
    }
    FILE *pfPipe = popen(szCmd, "r");
    if (pfPipe == nullptr) {
        FUNC_SetUnknown(pszField, DEVINFO_FIELD_LEN);
        return UPDATE_ERR_FAIL;
    }
    char szLine[256];
    if (fgets(szLine, sizeof(szLine), pfPipe) == nullptr) {
        pclose(pfPipe);
        FUNC_SetUnknown(pszField, DEVINFO_FIELD_LEN);
        return UPDATE_ERR_FAIL;
    }
    // Only a line end is dropped: an entry without one keeps its last character.
    size_t ulLen = strlen(szLine);
    if (ulLen > 0 && szLine[ulLen - 1] == '\n') {
        --ulLen;
    }
    if (ulLen > DEVINFO_FIELD_LEN - 1) {
        ulLen = DEVINFO_FIELD_LEN - 1;
    }
    memcpy(pszField, szLine, ulLen);
    pszField[ulLen] = '\0';

    int iRet = UPDATE_OK;
    if (bRevision && strtol(pszField, nullptr, 10) < 0) {
        FUNC_SetUnknown(pszField, DEVINFO_FIELD_LEN); // the kernel's mark of a missing part
        iRet = UPDATE_ERR_FAIL;
    }
    pclose(pfPipe);
    return iRet;
}

int FUNC_GetBoardType(char *pszType) { return FUNC_ReadEntryLine(g_stDevinfoPaths.pszBoardType, pszType, false); }

int FUNC_GetUbootVersion(char *pszVersion)
{
    return FUNC_ReadEntryLine(g_stDevinfoPaths.pszUbootRev, pszVersion, false);
}

int FUNC_GetMainCpldVersion(char *pszVersion)
{
    return FUNC_ReadEntryLine(g_stDevinfoPaths.pszMainCpldRev, pszVersion, true);
}

int FUNC_GetBackCpldVersion(char *pszVersion)
{
    return FUNC_ReadEntryLine(g_stDevinfoPaths.pszBackCpldRev, pszVersion, true);
}

int FUNC_GetMcuVersion(char *pszVersion) { return FUNC_ReadEntryLine(g_stDevinfoPaths.pszMcuRev, pszVersion, true); }

int FUNC_GetAlarmMcuVersion(char *pszVersion)
{
    return FUNC_ReadEntryLine(g_stDevinfoPaths.pszAlarmMcuRev, pszVersion, true);
}

// ---------------------------------------------------------------------------
// Boot mode.
// ---------------------------------------------------------------------------
int FUNC_GetBootMode(char *pszMode)
{
    FILE *pfMode = fopen(g_stDevinfoPaths.pszBootMode, "r");
    if (pfMode == nullptr) {
        UPDATE_LOG("Get BootMode failed");
        snprintf(pszMode, DEVINFO_BOOTMODE_LEN, "%s", DEVINFO_UNKNOWN);
        return UPDATE_ERR_FAIL;
    }
    // An empty entry leaves the caller's zeros.
    if (fgets(pszMode, 8, pfMode) != nullptr) {
        pszMode[strcspn(pszMode, "\n")] = '\0';
    }
    fclose(pfMode);
    return UPDATE_OK;
}

// ---------------------------------------------------------------------------
// Installed version file.
// ---------------------------------------------------------------------------

// Copies the first word of pszText (blanks ahead skipped) into a field of ulSize bytes, cut to fit;
// without a word the field stays as it is. Returns where the text goes on after the word.
static const char *FUNC_TakeWord(const char *pszText, char *pszField, size_t ulSize)
{
    while (*pszText != '\0' && isspace(static_cast<unsigned char>(*pszText))) {
        ++pszText;
    }
    const char *pszEnd = pszText;
    while (*pszEnd != '\0' && !isspace(static_cast<unsigned char>(*pszEnd))) {
        ++pszEnd;
    }
    size_t ulLen = static_cast<size_t>(pszEnd - pszText);
    if (ulLen > 0 && pszField != nullptr && ulSize > 0) {
        if (ulLen > ulSize - 1) {
            ulLen = ulSize - 1;
        }
        memcpy(pszField, pszText, ulLen);
        pszField[ulLen] = '\0';
    }
    return pszEnd;
}

int FUNC_GetVersionInfo(char *pszPubVersion, char *pszNewVersion, char *pszInnVersion, char *pszBuildDate,
                        char *pszBuildTime)
{
    const char *pszPath = access(g_stDevinfoPaths.pszVersionFile, F_OK) == 0 ? g_stDevinfoPaths.pszVersionFile
                                                                             : g_stDevinfoPaths.pszVersionAlt;
    FILE *pfVer = fopen(pszPath, "r");
    if (pfVer == nullptr) {
        UPDATE_LOG("open version file error\n");
        for (char *pszField : {pszPubVersion, pszNewVersion, pszInnVersion}) {
            if (pszField != nullptr) {
                FUNC_SetUnknown(pszField, DEVINFO_FIELD_LEN);
            }
        }
        return UPDATE_ERR_FAIL;
    }
    char szPiece[128];
    while (fgets(szPiece, sizeof(szPiece), pfVer) != nullptr) {
        if (strncmp(szPiece, "PUB:", 4) == 0) {
            (void)FUNC_TakeWord(szPiece + 4, pszPubVersion, DEVINFO_FIELD_LEN);
        } else if (strncmp(szPiece, "NEW:", 4) == 0) {
            (void)FUNC_TakeWord(szPiece + 4, pszNewVersion, DEVINFO_FIELD_LEN);
        } else if (strncmp(szPiece, "INN:", 4) == 0) {
            (void)FUNC_TakeWord(szPiece + 4, pszInnVersion, DEVINFO_FIELD_LEN);
        } else if (strncmp(szPiece, "BUILD:", 6) == 0) {
            const char *pszRest = FUNC_TakeWord(szPiece + 6, pszBuildDate, DEVINFO_DATE_LEN);
            (void)FUNC_TakeWord(pszRest, pszBuildTime, DEVINFO_TIME_LEN);
        }
    }
    fclose(pfVer);
    return UPDATE_OK;
}

// ---------------------------------------------------------------------------
// BIOS and DSP version files.
// ---------------------------------------------------------------------------

// Reads a file in pieces of at most ulPiece - 1 characters (a piece also ends after a line end) and
// keeps the last one in strLast; an empty file gives an empty text.
void FUNC_ReadLastPiece(FILE *pf, size_t ulPiece, std::string &strLast)
{
    std::vector<char> vPiece(ulPiece);
    strLast.clear();
    while (fgets(vPiece.data(), static_cast<int>(ulPiece), pf) != nullptr) {
        strLast = vPiece.data();
    }
}

// The file's last piece of at most 127 characters; an empty file leaves the field as it is. No file
// (pfIn nullptr) is the failure with its message.
static int FUNC_ReadLastPiece(FILE *pfIn, char *pszField, const char *pszError)
{
    if (pfIn == nullptr) {
        UPDATE_LOG("%s", pszError);
        FUNC_SetUnknown(pszField, DEVINFO_FIELD_LEN);
        return UPDATE_ERR_FAIL;
    }
    std::string strLast;
    FUNC_ReadLastPiece(pfIn, DEVINFO_FIELD_LEN, strLast);
    if (!strLast.empty()) {
        memcpy(pszField, strLast.c_str(), strLast.size() + 1);
    }
    fclose(pfIn);
    return UPDATE_OK;
}

// An earlier query's /tmp/BiosVer is taken as it stands only when it is this user's own file, which no
// other user can have made or changed; it is read through the very descriptor that was checked. Anything
// else at the name (nothing, a link, a FIFO, another user's file) counts as no file: the query runs,
// into a file made afresh, and no other user's file or link target is written or read.
int FUNC_GetBiosVersion(char *pszVersion)
{
    const char *pszFile = g_stDevinfoPaths.pszBiosVerFile;
    FD_GUARD_S stFd(FUNC_OpenToJudge(pszFile));
    struct stat stFile {};
    if (stFd.iFd < 0 || fstat(stFd.iFd, &stFile) != 0 || !FUNC_IsOwnFile(stFile)) {
        stFd.Close();
        char szCmd[512];
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "h2offt -SC 2>/dev/NULL | grep -i version | awk '{printf $5}' > %s",
                           pszFile) != 0 ||
            FUNC_SystemInto(szCmd, pszFile, FUNC_FRESH_MODE_DATA) == UPDATE_ERR_FAIL) {
            // A query that did not run leaves no file of its own behind: the next printout asks again.
            if (lstat(pszFile, &stFile) == 0 && FUNC_IsOwnFile(stFile) && stFile.st_size == 0) {
                (void)unlink(pszFile);
            }
            UPDATE_LOG("Get Bios version failt\n");
            return UPDATE_ERR_FAIL;
        }
        return FUNC_ReadLastPiece(fopen(pszFile, "r"), pszVersion, "open bios version file error\n");
    }
    FILE *pfIn = fdopen(stFd.iFd, "r");
    if (pfIn != nullptr) {
        stFd.iFd = -1; // the stream closes it
    }
    return FUNC_ReadLastPiece(pfIn, pszVersion, "open bios version file error\n");
}

int FUNC_GetDspVersion(char *pszVersion)
{
    return FUNC_ReadLastPiece(fopen(g_stDevinfoPaths.pszDspVerFile, "r"), pszVersion,
                              "open .dsp_version version file error\n");
}

// ---------------------------------------------------------------------------
// Driver readers.
// ---------------------------------------------------------------------------
// One letter from the device's driver; any failure to reach it is a failed request.
static int FUNC_ReadDriverChar(unsigned int uiRequest, char *pcOut)
{
    if (FUNC_DrvSysCtl(uiRequest, pcOut) != 0) {
        UPDATE_LOG_FILE("DRV_API_Sys failed");
        return FUNC_DRV_FAILED;
    }
    return UPDATE_OK;
}

int FUNC_GetHwType(char *pcType) { return FUNC_ReadDriverChar(UPDATE_DRV_REQ_HW_TYPE, pcType); }

int FUNC_GetBoardId(char *pcId) { return FUNC_ReadDriverChar(UPDATE_DRV_REQ_BOARD_ID, pcId); }

// ---------------------------------------------------------------------------
// Version printout.
// ---------------------------------------------------------------------------
void FUNC_DateToVersionSuffix(const char *pszDate, char *pszScratch, char *pszText, size_t ulTextSize)
{
    int iYear = 0;
    unsigned int uiMonth = 0;
    unsigned int uiDay = 0;
    (void)sscanf(pszDate, "%d-%u-%u", &iYear, &uiMonth, &uiDay);
    const auto ucMonth = static_cast<unsigned char>(uiMonth);
    const auto ucDay = static_cast<unsigned char>(uiDay);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    snprintf(pszScratch, 10, ".%02d%02hhu%02hhu", iYear % 100, ucMonth, ucDay);
#pragma GCC diagnostic pop
    size_t ulLen = strnlen(pszText, ulTextSize);
    if (ulLen + 1 < ulTextSize) {
        size_t ulRoom = ulTextSize - ulLen;
        snprintf(pszText + ulLen, ulRoom < 11 ? ulRoom : 11, "%s", pszScratch);
    }
}

void UPDATE_PrintVersionInfo(int iMode)
{
    char szCurVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szNewVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szInnVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szBuildDate[DEVINFO_DATE_LEN] = {};
    char szBuildTime[DEVINFO_TIME_LEN] = {};
    char szSuffix[DEVINFO_SUFFIX_LEN] = {};
    char szBoardType[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szUbootVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szBiosVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szMainCpldVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szBackCpldVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szDspVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szMcuVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char szAlarmMcuVersion[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    char cPcbType = 0;

    // Every reader runs whatever the mode; each field keeps its preset when its reader fails.
    (void)FUNC_GetVersionInfo(szCurVersion, szNewVersion, szInnVersion, szBuildDate, szBuildTime);
    (void)FUNC_GetBoardType(szBoardType);
    (void)FUNC_GetUbootVersion(szUbootVersion);
    FUNC_DateToVersionSuffix(szBuildDate, szSuffix, szNewVersion, sizeof(szNewVersion));
    (void)FUNC_GetBiosVersion(szBiosVersion);
    (void)FUNC_GetMainCpldVersion(szMainCpldVersion);
    (void)FUNC_GetBackCpldVersion(szBackCpldVersion);
    (void)FUNC_GetDspVersion(szDspVersion);
    (void)FUNC_GetMcuVersion(szMcuVersion);
    (void)FUNC_GetAlarmMcuVersion(szAlarmMcuVersion);
    (void)FUNC_GetHwType(&cPcbType);

    if (iMode == PRINT_MODE_INNER) {
        printf("Inerversion: %s\n", szInnVersion);
        return;
    }
    if (iMode != PRINT_MODE_VERSION) {
        return;
    }
    printf("Current version: %s\n", szCurVersion);
    printf("New version: %s\n", szNewVersion);
    printf("Inerversion: %s\n", szInnVersion);
    printf("Board type: %s\n", szBoardType);
    printf("PCB type: %c\n", cPcbType);
    printf("u-boot version: %s\n", szUbootVersion);
    printf("Bios version: %s\n", szBiosVersion);
    printf("Main Cpld version: %s\n", szMainCpldVersion);
    if (strstr(szBackCpldVersion, "NO_BACK_CPLD") == nullptr) {
        printf("Back Cpld version: %s\n", szBackCpldVersion);
    }
    if (strcmp(szMcuVersion, DEVINFO_UNKNOWN) != 0) {
        printf("Mcu version: %s\n", szMcuVersion);
    }
    if (strcmp(szAlarmMcuVersion, DEVINFO_UNKNOWN) != 0) {
        printf("Mcu_alarm version: %s\n", szAlarmMcuVersion);
    }
    printf("Dsp version: %s\n", szDspVersion);
    printf("Build date: %s %s\n", szBuildDate, szBuildTime);
}
