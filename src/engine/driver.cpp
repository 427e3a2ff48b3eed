// The per-run driver: one step of the image loop, handed to the packaged updater or installed here.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "accept.h"
#include "decrypt.h"
#include "devinfo.h"
#include "engine.h"
#include "fetch.h"
#include "housekeeping.h"
#include "image_loop.h"
#include "install.h"
#include "package.h"
#include "progress.h"
#include "relocate.h"
#include "update.h"
#include "verify.h"
#include "writers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
// Set once the package of this process has been deciphered in place: it then no longer matches the
// CRC and digest of its head, and is neither verified nor deciphered again.
bool g_bPackageDeciphered = false;

const char *const g_apszModelFamily[] = {"RCX740-32", "RCX740-64", "RCX740-128"};

bool UPDATE_IsModelFamily(const char *pszBoardType)
{
    for (const char *pszModel : g_apszModelFamily) {
        if (strncmp(pszBoardType, pszModel, 19) == 0) {
            return true;
        }
    }
    return false;
}

// The entry count travels with the task: the process-wide count is cleared once the package is deciphered.
uint64_t UPDATE_TaskEntryCount(const UPDATE_TASK_S *pstTask) { return pstTask->ulFileNum; }

// The entry at index ulIndex, or nullptr when the table does not hold it or it is absent.
const UPDATE_FILE_S *UPDATE_PresentEntry(const UPDATE_TASK_S *pstTask, uint64_t ulIndex)
{
    if (ulIndex >= UPDATE_TaskEntryCount(pstTask)) {
        return nullptr;
    }
    const UPDATE_FILE_S *pstEntry = &pstTask->pstFileStruct[ulIndex];
    return pstEntry->FileLength != 0 ? pstEntry : nullptr;
}

using UPDATE_WRITER_PF = int (*)(const char *, const char *, const char *, uint64_t, uint64_t, uint64_t);

struct IMAGE_WRITE_S {
    uint32_t ulSlot;
    const char *pszTmpFile;
    uint32_t ulGeometryRow;
};

struct IMAGE_KIND_S {
    uint16_t usBit;
    const char *pszName;
    const char *pszStartMsg;
    const char *pszFailMsg; // nullptr: none of its own
    bool bFamilyWriter;     // the model family takes UPDATE_WriteSsd, the others UPDATE_WriteSsdDirect
    int iProgressAfter;     // 0: none
    IMAGE_WRITE_S astWrite[3];
    int iWrites;
};

const IMAGE_KIND_S g_astImageKind[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "######## update uImage......", "update uImage failed.", false, 60,
     {{UPDATE_SLOT_UIMAGE, "/var/runtime/uImage", 4}}, 1},
    {UPDATE_TYPE_PROGRAM, "program", "update program......", "update program failed.", true, 70,
     {{UPDATE_SLOT_PROGRAM, "/tmp/program.img", 5}}, 1},
    {UPDATE_TYPE_ACTIVEX, "activex", "update web oem activex & logo......", "update active failed.", false, 80,
     {{UPDATE_SLOT_ACTIVEX, "/var/runtime/activex", 6}}, 1},
    {UPDATE_TYPE_UBOOT, "u-boot", "loading u-boot.bin....", "update u-boot failed.", false, 90,
     {{UPDATE_SLOT_UBOOT, "/tmp/u-boot.bin", 1}}, 1},
    {UPDATE_TYPE_CONFIG, "config", "loading config....", "update config failed.", false, 0,
     {{UPDATE_SLOT_CONFIG, "/tmp/config.img", 3}}, 1},
    {UPDATE_TYPE_BOOTLOGO, "bootlogo", "loading bootlogo ... ", nullptr, true, 0,
     {{UPDATE_SLOT_BOOTLOGO_ZH, "/tmp/bootlogo_zh.gz", 12},
      {UPDATE_SLOT_BOOTLOGO_EN, "/tmp/bootlogo_en.gz", 13},
      {UPDATE_SLOT_BOOTLOGO_NON, "/tmp/bootlogo_non.gz", 14}},
     3},
};

// The relaunch road: the packaged updater installs the step.
int UPDATE_RelaunchStep(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink, uint64_t ulStepMask,
                        const UPDATE_FILE_S *pstUpdater)
{
    const UPDATE_OPTION_S *pstOption = pstTask->pstOption;
    char szUpdatePara[UPDATE_PARA_LEN] = {};
    char szBinDir[UPDATE_PATH_FIELD_LEN] = {};

    int iRet = UPDATE_ReplaceUpdate(pstUpdater, pstTask->pszBinFile);
    if (iRet != 0) {
        UPDATE_LOG_FILE("update unpack file failed.");
        return iRet;
    }
    ulStepMask &= ~static_cast<uint64_t>(UPDATE_TYPE_UPDATER);
    UPDATE_EncodeImageNames(ulStepMask, 0, szUpdatePara);
    UPDATE_EncodeFlags(pstOption->usForceFlag, pstOption->usCloudFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s", szUpdatePara);

    if (UPDATE_NeedRelocate(pstTask->pszBinFile) == 1) {
        UPDATE_LOG_FILE("update relocate %s -> %s", pstTask->pszBinFile, UPDATE_LOCAL_PACKAGE);
        char szCmd[512];
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp -f %s %s", FUNC_Quote(pstTask->pszBinFile).c_str(),
                           UPDATE_LOCAL_PACKAGE) != 0) {
            return UPDATE_ERR_FAIL;
        }
        iRet = FUNC_System(szCmd);
        if (iRet != 0) {
            UPDATE_LOG_FILE("relocate cmd %s failed.", szCmd);
            return iRet;
        }
        snprintf(szBinDir, sizeof(szBinDir), "/tmp");
    } else {
        iRet = UPDATE_GetBinDir(pstTask->pszBinFile, szBinDir, sizeof(szBinDir));
        if (iRet != 0) {
            return iRet;
        }
    }

    int iLinkLen = snprintf(pstLink->szLinkName, sizeof(pstLink->szLinkName), "%s/ln%s", szBinDir,
                            pstTask->pszImageName);
    int iBinLen = snprintf(pstLink->szBinName, sizeof(pstLink->szBinName), "%s/%s", szBinDir, "Program.bin");
    if (iLinkLen < 0 || iBinLen < 0 || static_cast<size_t>(iLinkLen) >= sizeof(pstLink->szLinkName) ||
        static_cast<size_t>(iBinLen) >= sizeof(pstLink->szBinName)) {
        UPDATE_LOG("package directory %s too long for the package link\n", szBinDir);
        return UPDATE_ERR_FAIL;
    }
    if (access(pstLink->szLinkName, F_OK) != 0) {
        if (UPDATE_CreateLink(pstLink) != 0) {
            return UPDATE_ERR_FAIL;
        }
        pstLink->iLinked = 1;
    }
    UPDATE_ReportProgress(20);

    // The packaged updater reports no progress to this process: its run is a long wait. It is not
    // started once the watch loop has ended the run, since the reboot would cut its work short.
    if (!UPDATE_BeginLongWait()) {
        UPDATE_LOG("The update has ended, packaged updater not started\n");
        return UPDATE_ERR_FAIL;
    }
    iRet = UPDATE_LaunchRelocated(szBinDir, szUpdatePara);
    UPDATE_EndLongWait();
    return iRet;
}

// Makes the running executable available as /tmp/busybox for the applets started by command lines.
int UPDATE_ProvideBusybox()
{
    if (access(UPDATE_BUSYBOX_PATH, R_OK) == 0) {
        return UPDATE_OK;
    }
    char szCmd[512];
    if (access("/tmp/update", R_OK | X_OK) == 0) {
        snprintf(szCmd, sizeof(szCmd), "ln -s %s %s", "/tmp/update", UPDATE_BUSYBOX_PATH);
    } else {
        char szExe[PATH_MAX] = {};
        ssize_t lLen = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
        if (lLen < 0 || static_cast<size_t>(lLen) >= sizeof(szExe) - 1) {
            UPDATE_LOG("read update link failed, error: %s", strerror(errno));
            return UPDATE_ERR_FAIL;
        }
        szExe[lLen] = '\0';
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cp  -f %s %s", FUNC_Quote(szExe).c_str(), UPDATE_BUSYBOX_PATH) != 0) {
            return UPDATE_ERR_FAIL;
        }
    }
    int iRet = FUNC_System(szCmd);
    if (iRet != 0) {
        UPDATE_LOG("exec cmd %s failed", szCmd);
    }
    return iRet;
}

// Every image the step writes must be in the package: an absent entry would leave an emptied
// partition behind. Checked before anything is deciphered or written.
int UPDATE_CheckStepEntries(const UPDATE_TASK_S *pstTask, uint64_t ulStepMask)
{
    for (const IMAGE_KIND_S &stKind : g_astImageKind) {
        if ((ulStepMask & stKind.usBit) == 0) {
            continue;
        }
        for (int i = 0; i < stKind.iWrites; ++i) {
            const uint64_t ulEntry = g_pstUpdateInfo->astSlot[stKind.astWrite[i].ulSlot].ulEntry;
            if (UPDATE_PresentEntry(pstTask, ulEntry) == nullptr) {
                UPDATE_LOG("update %s failed: the package holds no image for it (entry %lu absent, %lu entries).\n",
                           stKind.pszName, static_cast<unsigned long>(ulEntry),
                           static_cast<unsigned long>(UPDATE_TaskEntryCount(pstTask)));
                return UPDATE_ERR_FAIL;
            }
        }
    }
    return UPDATE_OK;
}

// The installation road: this process deciphers, flashes, loads and writes the step's images.
int UPDATE_InstallStep(UPDATE_TASK_S *pstTask, uint64_t ulStepMask, const char *pszBoardType)
{
    const UPDATE_OPTION_S *pstOption = pstTask->pstOption;
    const uint64_t ulProgram = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry;
    const bool bFamily = UPDATE_IsModelFamily(pszBoardType);

    if (UPDATE_CheckStepEntries(pstTask, ulStepMask) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LoadLanguageCfg();
    int iRet = UPDATE_ProvideBusybox();
    if (iRet != 0) {
        return iRet;
    }

    if (strcmp(g_szEncryptFlag, "ECI") == 0) {
        if (UPDATE_DecryptBin(pstTask->pszBinFile, g_ulFileNum, pstTask->pstFileStruct, g_szKeyFactor) != 0) {
            UPDATE_LOG("Bin decrypte failed.");
            UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
            return UPDATE_ERR_FAIL;
        }
        if (UPDATE_DelEncryptFlag(pstTask->pszBinFile) != 0) {
            UPDATE_LOG("Bin encrypte flag del failed.");
            UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
            return UPDATE_ERR_FAIL;
        }
        g_ulFileNum = 0;
        memset(g_szKeyFactor, 0, sizeof(g_szKeyFactor));
        memset(g_szEncryptFlag, 0, sizeof(g_szEncryptFlag));
        g_bPackageDeciphered = true;
    }
    UPDATE_ReportProgress(pstOption->usCloudFlag == 1 ? 60 : 30);

    if ((ulStepMask & UPDATE_TYPE_UBOOT) == 0) {
        if (FUNC_InUsbOrEquipMode()) {
            UPDATE_LOG_FILE("usb or equip mode no need to update bios");
        } else if (bFamily) {
            if (UPDATE_PresentEntry(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS) != nullptr &&
                UPDATE_PresentEntry(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS_TYPEB) != nullptr &&
                UPDATE_PresentEntry(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS_TYPEC) != nullptr) {
                UPDATE_LOG_FILE("######## update BIOS......");
                (void)UPDATE_UpdateBiosByHwType(pstTask);
            }
        } else if (UPDATE_PresentEntry(pstTask, ulProgram + UPDATE_ENTRY_OFS_BIOS) != nullptr) {
            UPDATE_LOG_FILE("######## update BIOS......");
            (void)UPDATE_UpdateBios(pstTask);
        }
    }

    const UPDATE_FILE_S *pstCustom = UPDATE_PresentEntry(pstTask, ulProgram + UPDATE_ENTRY_OFS_CUSTOM);
    UPDATE_LOG_FILE("customization length: %d.", pstCustom != nullptr ? static_cast<int>(pstCustom->FileLength) : 0);
    iRet = UPDATE_OK;
    if (pstCustom != nullptr && (ulStepMask & UPDATE_TYPE_UBOOT) == 0) {
        UPDATE_LOG_FILE("update custom file.");
        int iUnpack = UPDATE_GetBinFile(pstTask->pszBinFile, pstCustom->FileOffset, pstCustom->FileLength,
                                        "/tmp/custom.zip");
        if (iUnpack != 0) {
            UPDATE_LOG_FILE("update unpack custom file failed.");
            return iUnpack;
        }
        UPDATE_LOG_FILE("update UPDATE_LoadCustom.");
        iRet = UPDATE_LoadCustom("/tmp/custom.zip");
        if (iRet != 0) {
            UPDATE_LOG_FILE("load custom failed.");
        }
    }

    for (const IMAGE_KIND_S &stKind : g_astImageKind) {
        if ((ulStepMask & stKind.usBit) != 0) {
            UPDATE_LOG_FILE("%s", stKind.pszStartMsg);
            const UPDATE_WRITER_PF pfnWriter =
                stKind.bFamilyWriter && !bFamily ? UPDATE_WriteSsdDirect : UPDATE_WriteSsd;
            for (int i = 0; i < stKind.iWrites; ++i) {
                const IMAGE_WRITE_S &stWrite = stKind.astWrite[i];
                const UPDATE_SLOT_S &stSlot = g_pstUpdateInfo->astSlot[stWrite.ulSlot];
                const UPDATE_FILE_S *pstEntry = &pstTask->pstFileStruct[stSlot.ulEntry]; // checked above
                UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
                                static_cast<int>(sizeof(pstEntry->FileName)), pstEntry->FileName,
                                static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset),
                                static_cast<int>(pstEntry->FlashOffset));
                iRet = pfnWriter(stSlot.pszDev, pstTask->pszBinFile, stWrite.pszTmpFile,
                                 g_pstUpdateInfo->pstGeometry[stWrite.ulGeometryRow].ulSize, pstEntry->FileOffset,
                                 pstEntry->FileLength);
                if (iRet != 0) {
                    if (stKind.pszFailMsg != nullptr) {
                        UPDATE_LOG_FILE("%s", stKind.pszFailMsg);
                    }
                    return iRet;
                }
            }
        }
        if (stKind.iProgressAfter != 0) {
            UPDATE_ReportProgress(static_cast<unsigned int>(stKind.iProgressAfter));
        }
    }
    return iRet;
}
} // namespace

int UPDATE_UpdateImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink)
{
    pstLink->iLinked = 0;
    char szBoardType[128] = "Unknown";
    (void)FUNC_GetBoardType(szBoardType);
    const UPDATE_OPTION_S *pstOption = pstTask->pstOption;
    uint64_t ulStepMask = pstTask->ulTaskMask;

    if (!g_bPackageDeciphered) {
        if (pstOption->usForceFlag != 1 && UPDATE_CheckCrc(pstTask->ulHeadCrc, pstTask->pszBinFile) != 0) {
            UPDATE_LOG("update check crc failed.");
            UPDATE_CleanTmpFiles();
            return UPDATE_ERR_CRC;
        }
        if (UPDATE_CheckDigSig(pstTask->pszBinFile, pstTask->pucHeadDigSig) != 0) {
            UPDATE_LOG("update check digital signature failed.");
            UPDATE_CleanTmpFiles();
            UPDATE_NotifyEnd(UPDATE_ERR_SIGN);
            return UPDATE_ERR_SIGN;
        }
        UPDATE_LOG_FILE("Count sha256 over!");
        // A verified package whose entries run past its end is still refused before anything is run or
        // written from it.
        const int iBounds =
            UPDATE_CheckEntryBounds(pstTask->pszBinFile, pstTask->pstFileStruct, UPDATE_TaskEntryCount(pstTask));
        if (iBounds != 0) {
            return iBounds;
        }
    }

    UPDATE_LOG_FILE("rm oem ");
    int iRet = FUNC_System("rm -rf /tmp/oem");
    if (iRet != 0) {
        UPDATE_LOG_FILE("rm oem %s failed.", "rm -rf /tmp/oem");
        return iRet;
    }

    const uint64_t ulUpdater = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry + UPDATE_ENTRY_OFS_UPDATER;
    const UPDATE_FILE_S *pstUpdater = UPDATE_PresentEntry(pstTask, ulUpdater);
    if ((ulStepMask & UPDATE_TYPE_UPDATER) != 0 && pstUpdater != nullptr) {
        // The packaged updater is downloaded code: the CRC is checked before it runs, forced or not.
        if (pstOption->usForceFlag == 1 && !g_bPackageDeciphered &&
            UPDATE_CheckCrc(pstTask->ulHeadCrc, pstTask->pszBinFile) != 0) {
            UPDATE_LOG("update check crc failed.");
            UPDATE_CleanTmpFiles();
            return UPDATE_ERR_CRC;
        }
        return UPDATE_RelaunchStep(pstTask, pstLink, ulStepMask, pstUpdater);
    }
    return UPDATE_InstallStep(pstTask, ulStepMask, szBoardType);
}
