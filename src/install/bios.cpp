// The BIOS update: version probes through the BIOS flash tool h2offt, the flash with up to three
// attempts, and the choice of the package's BIOS entry by hardware type and board identity.
//
// Only the runner's -1 (no command ran) counts as a failed command here: the tool's exit status is not
// used, the outcome is judged from the files that the command lines write. Those files in /tmp are
// made this tool's own before each line writes them (FUNC_SystemInto): a line whose file cannot be made
// so is not run, which counts as a command that did not run.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "housekeeping.h"
#include "image_loop.h"
#include "install.h"
#include "package.h"
#include "progress.h"
#include "update_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

const UPDATE_BIOS_PATHS_S g_stBiosDefaultPaths = {
    "/tmp/BiosVer",          "/tmp/BiosVerNew",      "/tmp/bios_update.txt", "/tmp/update_result",
    "/usr/bin/platform.ini", "/usr/bin/msg_eng.ini", "/tmp/bios.bin",        "/tmp/bios_new.bin",
    "/tmp/bios_typeB.bin",   "/tmp/bios_typeC.bin",
};
UPDATE_BIOS_PATHS_S g_stBiosPaths = g_stBiosDefaultPaths;

namespace {
constexpr size_t BIOS_QUERY_CMD_LEN = 256;
constexpr size_t BIOS_FLASH_CMD_LEN = 128;
constexpr size_t BIOS_VER_PIECE_LEN = 10;    // pieces of at most 9 characters
constexpr size_t BIOS_RESULT_PIECE_LEN = 64; // pieces of at most 63 characters

struct FILE_CLOSE_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSE_S>;

// Marks the flash as a long wait for the watch loop for as long as it lives; bOpen is false when the
// run has already ended and no wait was opened.
struct LONG_WAIT_S {
    const bool bOpen;
    LONG_WAIT_S() : bOpen(UPDATE_BeginLongWait()) {}
    ~LONG_WAIT_S()
    {
        if (bOpen) {
            UPDATE_EndLongWait();
        }
    }
    LONG_WAIT_S(const LONG_WAIT_S &) = delete;
    LONG_WAIT_S &operator=(const LONG_WAIT_S &) = delete;
};

// The decimal number at the start of a text as an unsigned 32-bit version: leading white space
// skipped, an optional sign, digits up to the first other character; no number gives 0. A negative
// number ends up above 999, so it is never a valid version.
uint32_t FUNC_VersionOf(const char *pszText)
{
    const long long llValue = strtoll(pszText, nullptr, 10);
    if (llValue < 0) {
        return llValue < INT32_MIN ? 0x80000000u : static_cast<uint32_t>(static_cast<int32_t>(llValue));
    }
    return llValue > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(llValue);
}

bool FUNC_IsValidBiosVersion(uint32_t ulVersion) { return ulVersion >= 1 && ulVersion <= UPDATE_BIOS_VER_MAX; }

// The shared version query: runs pszCmd, which writes the version text into pszFile, and reads it.
// bNew chooses the messages of the image's version.
int UPDATE_QueryBiosVersion(const char *pszCmd, const char *pszFile, bool bNew, uint32_t *pulVersion)
{
    if (bNew) {
        UPDATE_LOG_FILE("Get New Version cmd: %s\n", pszCmd);
    } else {
        UPDATE_LOG_FILE("Get Current Version cmd: %s\n", pszCmd);
    }
    if (pszCmd[0] == '\0' || FUNC_SystemInto(pszCmd, pszFile, FUNC_FRESH_MODE_DATA) == UPDATE_ERR_FAIL) {
        UPDATE_LOG("%s", bNew ? "Get new Bios version failt\n" : "Get Bios version failt\n");
        return UPDATE_ERR_FAIL;
    }
    FILE_PTR pfVer(fopen(pszFile, "r"));
    if (!pfVer) {
        UPDATE_LOG("%s", bNew ? "open new bios version file error\n" : "open bios version file error\n");
        *pulVersion = 0;
        return UPDATE_ERR_FAIL;
    }
    std::string strText;
    FUNC_ReadLastPiece(pfVer.get(), BIOS_VER_PIECE_LEN, strText);
    pfVer.reset();

    *pulVersion = FUNC_VersionOf(strText.c_str());
    if (!FUNC_IsValidBiosVersion(*pulVersion)) {
        UPDATE_LOG("%s", bNew ? "new bios version is invalid\n" : "bios version is invalid\n");
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

bool FUNC_FileExists(const char *pszPath) { return access(pszPath, F_OK) == 0; }

// The shared flash: bGated adds the main CPLD gate, which iForce 1 opens.
int UPDATE_FlashBiosImage(const char *pszImage, bool bGated, int iForce)
{
    if (pszImage == nullptr) {
        UPDATE_LOG("Invalid input data\n");
        return UPDATE_ERR_FAIL;
    }
    uint32_t ulMainCpld = 0;
    if (bGated) {
        char szMainCpld[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
        if (FUNC_GetMainCpldVersion(szMainCpld) != 0) {
            UPDATE_LOG("Failed to get main cpld version\n");
            return UPDATE_ERR_FAIL;
        }
        ulMainCpld = FUNC_VersionOf(szMainCpld);
    }

    uint32_t ulCurVersion = 0;
    if (UPDATE_GetBiosCurVersion(&ulCurVersion) != 0) {
        UPDATE_LOG("Failed to get BIOS current version\n");
        return UPDATE_ERR_FAIL;
    }
    if (bGated && !((ulMainCpld > 3 && ulCurVersion > 2) || iForce == 1)) {
        UPDATE_LOG("J9!!,No need to update BIOS firmware,the firmware(%d) ,main_cpld(%d)\n",
                   static_cast<int>(ulCurVersion), static_cast<int>(ulMainCpld));
        return UPDATE_OK;
    }

    uint32_t ulNewVersion = 0;
    if (UPDATE_GetBiosNewVersion(pszImage, &ulNewVersion) != 0) {
        UPDATE_LOG("Failed to get BIOS new version\n");
        return UPDATE_ERR_FAIL;
    }
    // Only a strictly newer image is written: never a downgrade, never the same version again.
    if (ulCurVersion >= ulNewVersion) {
        UPDATE_LOG("No need to update BIOS firmware, the firmware(%d) is the latest version\n",
                   static_cast<int>(ulCurVersion));
        return UPDATE_OK;
    }

    // A flash run takes minutes without a progress report of its own: a long wait for the watch loop.
    // When the watch loop has ended the run already, the device is about to reboot, and a flash begun
    // now would be cut short: nothing is touched.
    LONG_WAIT_S stWait;
    if (!stWait.bOpen) {
        UPDATE_LOG("The update has ended, BIOS flash not started\n");
        UPDATE_LOG("Failed to update BIOS firmware\n");
        return UPDATE_ERR_FAIL;
    }

    if (FUNC_FileExists(g_stBiosPaths.pszPlatformIni)) {
        UPDATE_LOG_FILE("rm platform.ini\n");
        char szRmCmd[512];
        if (FUNC_FormatCmd(szRmCmd, sizeof(szRmCmd), "rm -f %s %s", FUNC_Quote(g_stBiosPaths.pszPlatformIni).c_str(),
                           FUNC_Quote(g_stBiosPaths.pszMsgIni).c_str()) == 0) {
            (void)FUNC_System(szRmCmd);
        }
    }

    char szCmd[BIOS_FLASH_CMD_LEN] = {};
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "h2offt %s  -ALL  -N  > %s", FUNC_Quote(pszImage).c_str(),
                       FUNC_Quote(g_stBiosPaths.pszFlashOutFile).c_str()) != 0) {
        UPDATE_LOG("Failed to update BIOS firmware\n");
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("BIOS update cmd: %s\n", szCmd);

    bool bFlashed = false;
    int iDone = 1;
    for (uint32_t DownloadCnt = 0; DownloadCnt < UPDATE_BIOS_TRIES; ++DownloadCnt) {
        UPDATE_LOG("Start update BIOS from version(%d) to version(%d),DownloadCnt(%d)......\n",
                   static_cast<int>(ulCurVersion), static_cast<int>(ulNewVersion), static_cast<int>(DownloadCnt));
        UPDATE_LOG("Warning:Please wait for about 3 mins,do not remove the AC power!!!!!\n");
        if (FUNC_SystemInto(szCmd, g_stBiosPaths.pszFlashOutFile, FUNC_FRESH_MODE_DATA) == UPDATE_ERR_FAIL) {
            UPDATE_LOG("h2offt cmd Failed\n");
        } else {
            (void)UPDATE_GetBiosFlashResult(&iDone);
            if (iDone == 1) {
                UPDATE_LOG("Flash not Success\n");
            } else if (UPDATE_GetBiosCurVersion(&ulCurVersion) != 0) {
                UPDATE_LOG("Failed to get new BIOS version\n");
            } else if (ulCurVersion == ulNewVersion) {
                UPDATE_LOG(" New BIOS version is (%d)\n", static_cast<int>(ulCurVersion));
                bFlashed = true;
                break;
            } else {
                UPDATE_LOG("New BIOS version is (%d) ,not the needed one \n", static_cast<int>(ulCurVersion));
            }
        }
        FUNC_Sleep(1);
    }
    if (bFlashed) {
        UPDATE_LOG("Succeed to update BIOS firmware\n");
        return UPDATE_OK;
    }
    UPDATE_LOG("Failed to update BIOS firmware\n");
    return UPDATE_ERR_FAIL;
}

// The common tail: copies entry ulIndex of the task's table into pszTmpFile and flashes it. An index
// at or past the end of the table, or an empty entry, is absent: nothing to do.
int UPDATE_ExtractAndFlash(const UPDATE_TASK_S *pstTask, uint64_t ulIndex, const char *pszTmpFile, bool bGated,
                           int iForce)
{
    if (ulIndex >= pstTask->ulFileNum || pstTask->pstFileStruct[ulIndex].FileLength == 0) {
        UPDATE_LOG_FILE("bios entry %lu is not in the package (%lu entries), nothing to flash.\n",
                        static_cast<unsigned long>(ulIndex), static_cast<unsigned long>(pstTask->ulFileNum));
        return UPDATE_OK;
    }
    const UPDATE_FILE_S &stFile = pstTask->pstFileStruct[ulIndex];
    UPDATE_LOG_FILE("bios.bin offset: %d, length: %d.\n", static_cast<int>(stFile.FileOffset),
                    static_cast<int>(stFile.FileLength));
    if (UPDATE_GetBinFile(pstTask->pszBinFile, stFile.FileOffset, stFile.FileLength, pszTmpFile) != 0) {
        UPDATE_LOG("unpack update to %s failed.\n", pszTmpFile);
        return UPDATE_ERR_FAIL;
    }
    const int iRet = bGated ? UPDATE_FlashBiosCpldGated(pszTmpFile, iForce) : UPDATE_FlashBios(pszTmpFile);
    if (iRet == 0) {
        return UPDATE_OK;
    }
    UPDATE_LOG("Failed to update BIOS ");
    return UPDATE_ERR_FAIL;
}

bool UPDATE_HasTable(const UPDATE_TASK_S *pstTask)
{
    if (pstTask == nullptr || pstTask->pstFileStruct == nullptr || pstTask->pszBinFile == nullptr ||
        g_pstUpdateInfo == nullptr) {
        UPDATE_LOG("bios update: no package table\n");
        return false;
    }
    return true;
}
} // namespace

int UPDATE_GetBiosCurVersion(uint32_t *pulVersion)
{
    if (pulVersion == nullptr) {
        UPDATE_LOG("Invalid input data\n");
        return UPDATE_ERR_FAIL;
    }
    char szCmd[BIOS_QUERY_CMD_LEN] = {};
    (void)FUNC_FormatCmd(szCmd, sizeof(szCmd), "h2offt -SC | grep -i version | awk '{printf $5}' > %s",
                         FUNC_Quote(g_stBiosPaths.pszCurVerFile).c_str());
    return UPDATE_QueryBiosVersion(szCmd, g_stBiosPaths.pszCurVerFile, false, pulVersion);
}

int UPDATE_GetBiosNewVersion(const char *pszImage, uint32_t *pulVersion)
{
    if (pszImage == nullptr || pulVersion == nullptr) {
        UPDATE_LOG("Invalid input data\n");
        return UPDATE_ERR_FAIL;
    }
    char szCmd[BIOS_QUERY_CMD_LEN] = {};
    (void)FUNC_FormatCmd(szCmd, sizeof(szCmd), "h2offt %s  -SB | grep -i version | awk '{printf $5}' > %s",
                         FUNC_Quote(pszImage).c_str(), FUNC_Quote(g_stBiosPaths.pszNewVerFile).c_str());
    return UPDATE_QueryBiosVersion(szCmd, g_stBiosPaths.pszNewVerFile, true, pulVersion);
}

int UPDATE_GetBiosFlashResult(int *piDone)
{
    if (piDone == nullptr) {
        UPDATE_LOG("Invalid input data\n");
        return UPDATE_ERR_FAIL;
    }
    char szCmd[512] = {};
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cat %s | grep '(100%%)' > %s",
                       FUNC_Quote(g_stBiosPaths.pszFlashOutFile).c_str(),
                       FUNC_Quote(g_stBiosPaths.pszResultFile).c_str()) != 0 ||
        FUNC_SystemInto(szCmd, g_stBiosPaths.pszResultFile, FUNC_FRESH_MODE_DATA) == UPDATE_ERR_FAIL) {
        UPDATE_LOG("Get update result failt\n");
        return UPDATE_ERR_FAIL;
    }
    FILE_PTR pfResult(fopen(g_stBiosPaths.pszResultFile, "r"));
    if (!pfResult) {
        UPDATE_LOG("open update_result file error\n");
        return UPDATE_ERR_FAIL;
    }
    std::string strLast;
    FUNC_ReadLastPiece(pfResult.get(), BIOS_RESULT_PIECE_LEN, strLast);
    *piDone = strLast.find("100") != std::string::npos ? 0 : 1;
    return UPDATE_OK;
}

int UPDATE_FlashBiosCpldGated(const char *pszImage, int iForce) { return UPDATE_FlashBiosImage(pszImage, true, iForce); }

int UPDATE_FlashBios(const char *pszImage) { return UPDATE_FlashBiosImage(pszImage, false, 0); }

int UPDATE_UpdateBiosByHwType(UPDATE_TASK_S *pstTask)
{
    if (!UPDATE_HasTable(pstTask)) {
        return UPDATE_ERR_FAIL;
    }
    const uint64_t ulProgram = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry;

    char cHwType = 0;
    const int iRet = FUNC_GetHwType(&cHwType);
    UPDATE_LOG_FILE("hw type = %c\n", cHwType);
    if (iRet != 0) {
        UPDATE_LOG("get hw type failed.\n");
        return UPDATE_ERR_FAIL;
    }
    switch (cHwType) {
    case 'C':
        return UPDATE_ExtractAndFlash(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS_TYPEC, g_stBiosPaths.pszImageTypeC,
                                      true, 0);
    case 'B':
        return UPDATE_ExtractAndFlash(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS_TYPEB, g_stBiosPaths.pszImageTypeB,
                                      true, 0);
    case 'A': {
        char cBoardId = 0;
        (void)FUNC_GetBoardId(&cBoardId);
        UPDATE_LOG("hw board_id = %c\n", cBoardId);
        if (cBoardId == '1') {
            return UPDATE_ExtractAndFlash(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS, g_stBiosPaths.pszImageTypeA,
                                          true, 1);
        }
        UPDATE_LOG("Failed to get BoardID! \n");
        return UPDATE_OK;
    }
    default:
        UPDATE_LOG_FILE("hw type is not B or C,not need update bios.\n");
        return UPDATE_OK;
    }
}

int UPDATE_UpdateBios(UPDATE_TASK_S *pstTask)
{
    if (!UPDATE_HasTable(pstTask)) {
        return UPDATE_ERR_FAIL;
    }
    const uint64_t ulProgram = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry;
    return UPDATE_ExtractAndFlash(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS, g_stBiosPaths.pszImagePlain, false, 0);
}
