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
#include "update_io.h"
#include "verify.h"
#include "writers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Set once the package of this process has been deciphered in place: it then no longer matches the
// CRC and digest of its head, and is neither verified nor deciphered again.
bool g_bPackageDeciphered = false;

// Families are told apart by exact names, since each entry is shorter than the 19 characters
// compared and the comparison therefore takes in the terminator. "RCX740-32" matches itself but
// not "RCX740-32A", and a new model needs its own entry here.
const char *const g_apszModelFamily[] = {"RCX740-32", "RCX740-64", "RCX740-128"};

// The answer decides two things in the installation road: which SSD writer the program and
// bootlogo images take, and which BIOS entries have to be present. A name outside the list, such
// as the preset "Unknown", counts as not in the family.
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
    // Callers add fixed offsets to a slot's entry number, so the index can pass the end of the
    // table. It has to be tested before the element is addressed.
    if (ulIndex >= UPDATE_TaskEntryCount(pstTask)) {
        return nullptr;
    }
    const UPDATE_FILE_S *pstEntry = &pstTask->pstFileStruct[ulIndex];
    // A length of zero marks an absent entry, which is why callers need only a null test for both
    // cases.
    return pstEntry->FileLength != 0 ? pstEntry : nullptr;
}

using UPDATE_WRITER_PF = int (*)(const char *, const char *, const char *, uint64_t, uint64_t, uint64_t);

// One image write: the slot supplies the target device and the package entry, the temporary file
// is the path given to the writer, and the geometry row supplies the size passed along with them.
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
    bool bReadsEntry;       // its writer reads its entry (the configuration partition's reads none)
    int iProgressAfter;     // 0: none
    IMAGE_WRITE_S astWrite[3];
    int iWrites;
};

const IMAGE_KIND_S g_astImageKind[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "######## update uImage......", "update uImage failed.", false, true, 60,
     {{UPDATE_SLOT_UIMAGE, "/var/runtime/uImage", 4}}, 1},
    {UPDATE_TYPE_PROGRAM, "program", "update program......", "update program failed.", true, true, 70,
     {{UPDATE_SLOT_PROGRAM, "/tmp/program.img", 5}}, 1},
    {UPDATE_TYPE_ACTIVEX, "activex", "update web oem activex & logo......", "update active failed.", false, true, 80,
     {{UPDATE_SLOT_ACTIVEX, "/var/runtime/activex", 6}}, 1},
    {UPDATE_TYPE_UBOOT, "u-boot", "loading u-boot.bin....", "update u-boot failed.", false, true, 90,
     {{UPDATE_SLOT_UBOOT, "/tmp/u-boot.bin", 1}}, 1},
    {UPDATE_TYPE_CONFIG, "config", "loading config....", "update config failed.", false, false, 0,
     {{UPDATE_SLOT_CONFIG, "/tmp/config.img", 3}}, 1},
    {UPDATE_TYPE_BOOTLOGO, "bootlogo", "loading bootlogo ... ", nullptr, true, true, 0,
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

    // The package the packaged updater is handed, and from which it is unpacked: a file nobody else can
    // change, in RAM. The run has staged it so before it was read; a package that is no longer such a
    // file is copied here all the same, before anything is taken out of it.
    char szBinFile[UPDATE_PATH_FIELD_LEN] = {};
    snprintf(szBinFile, sizeof(szBinFile), "%s", pstTask->pszBinFile);
    int iRet = UPDATE_StagePackage(szBinFile);
    if (iRet == 0) {
        iRet = UPDATE_GetBinDir(szBinFile, szBinDir, sizeof(szBinDir));
    }
    if (iRet != 0) {
        return iRet;
    }

    iRet = UPDATE_ReplaceUpdate(pstUpdater, szBinFile);
    if (iRet != 0) {
        UPDATE_LOG_FILE("update unpack file failed.");
        return iRet;
    }
    ulStepMask &= ~static_cast<uint64_t>(UPDATE_TYPE_UPDATER);
    UPDATE_EncodeImageNames(ulStepMask, 0, szUpdatePara);
    UPDATE_EncodeFlags(pstOption->usForceFlag, pstOption->usCloudFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s", szUpdatePara);

    int iBinLen = snprintf(pstLink->szBinName, sizeof(pstLink->szBinName), "%s/%s", szBinDir, "Program.bin");
    if (UPDATE_FormatStepLink(pstLink->szLinkName, sizeof(pstLink->szLinkName), szBinDir, pstTask->pszImageName) != 0 ||
        iBinLen < 0 || static_cast<size_t>(iBinLen) >= sizeof(pstLink->szBinName)) {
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

// True when /tmp/busybox is the very file this process runs from (the relaunched updater, which the run
// before it unpacked there): a plain file, not a link, of the same device and inode as the running
// executable, owned by this user and writable by nobody else.
bool UPDATE_BusyboxIsSelf()
{
    struct stat stBusybox {};
    struct stat stSelf {};
    if (lstat(UPDATE_BUSYBOX_PATH, &stBusybox) != 0 || stat("/proc/self/exe", &stSelf) != 0) {
        return false;
    }
    return S_ISREG(stBusybox.st_mode) && FUNC_IsSameFile(stBusybox, stSelf) &&
           stBusybox.st_uid == geteuid() && (stBusybox.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes the running executable available as /tmp/busybox for the applets started by command lines. A
// /tmp/busybox that this process does not run from was not written by this update (a planted file, or a
// link to anything): it is neither run nor written through, but replaced by a fresh copy of the running
// executable, taken from the running file itself.
int UPDATE_ProvideBusybox()
{
    if (UPDATE_BusyboxIsSelf()) {
        return UPDATE_OK;
    }
    char szExe[PATH_MAX] = {};
    ssize_t lLen = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (lLen < 0 || static_cast<size_t>(lLen) >= sizeof(szExe) - 1) {
        UPDATE_LOG("read update link failed, error: %s", strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    szExe[lLen] = '\0';
    if (FUNC_CopyFresh("/proc/self/exe", UPDATE_BUSYBOX_PATH, FUNC_FRESH_MODE_EXEC) != 0) {
        UPDATE_LOG("copy %s to %s failed, error: %s", szExe, UPDATE_BUSYBOX_PATH, strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

// The writers' command lines have the getfile applet write the entry into the temporary file, except
// the configuration line (which reads nothing of the package) and the direct program copy. In a folder
// that every user may write, that file is first created afresh here: the applet then writes into this
// run's own file, which in that sticky folder no other user can remove or replace, and never through a
// file or link that stood at the name.
int UPDATE_PrepareTmpFile(const IMAGE_KIND_S &stKind, UPDATE_WRITER_PF pfnWriter, const char *pszTmpFile)
{
    const bool bExtracts =
        stKind.bReadsEntry && !(stKind.usBit == UPDATE_TYPE_PROGRAM && pfnWriter == UPDATE_WriteSsdDirect);
    const bool bShared = strncmp(pszTmpFile, "/tmp/", 5) == 0 || strncmp(pszTmpFile, "/var/tmp/", 9) == 0;
    if (!bExtracts || !bShared) {
        return UPDATE_OK;
    }
    if (FUNC_CreateFresh(pszTmpFile, FUNC_FRESH_MODE_DATA) != 0) {
        UPDATE_LOG("create %s failed, error: %s", pszTmpFile, strerror(errno));
        return UPDATE_ERR_OPEN;
    }
    return UPDATE_OK;
}

// The writer of a kind on this device model.
UPDATE_WRITER_PF UPDATE_WriterOf(const IMAGE_KIND_S &stKind, bool bFamily)
{
    return stKind.bFamilyWriter && !bFamily ? UPDATE_WriteSsdDirect : UPDATE_WriteSsd;
}

using UPDATE_STEP_WRITE_PF = std::function<int(const IMAGE_KIND_S &stKind, const IMAGE_WRITE_S &stWrite)>;

// Runs fnEach for every write of the step whose writer reads its image out of the package, in the
// order of the image-write table, and stops at the first that gives non-zero: its result.
int UPDATE_ForEachImageWrite(uint64_t ulStepMask, const UPDATE_STEP_WRITE_PF &fnEach)
{
    for (const IMAGE_KIND_S &stKind : g_astImageKind) {
        if ((ulStepMask & stKind.usBit) == 0 || !stKind.bReadsEntry) {
            continue;
        }
        for (int i = 0; i < stKind.iWrites; ++i) {
            const int iRet = fnEach(stKind, stKind.astWrite[i]);
            if (iRet != 0) {
                return iRet;
            }
        }
    }
    return UPDATE_OK;
}

// Every image the step writes from the package must be in it: an absent entry would leave an emptied
// partition behind. Checked before anything is deciphered or written.
int UPDATE_CheckStepEntries(const UPDATE_TASK_S *pstTask, uint64_t ulStepMask)
{
    return UPDATE_ForEachImageWrite(ulStepMask, [&](const IMAGE_KIND_S &stKind, const IMAGE_WRITE_S &stWrite) {
        const uint64_t ulEntry = g_pstUpdateInfo->astSlot[stWrite.ulSlot].ulEntry;
        if (UPDATE_PresentEntry(pstTask, ulEntry) != nullptr) {
            return UPDATE_OK;
        }
        UPDATE_LOG("update %s failed: the package holds no image for it (entry %lu absent, %lu entries).\n",
                   stKind.pszName, static_cast<unsigned long>(ulEntry),
                   static_cast<unsigned long>(UPDATE_TaskEntryCount(pstTask)));
        return UPDATE_ERR_FAIL;
    });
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

    // Nothing of the device has been changed yet: no BIOS flashed, no data loaded, no partition written.
    if (UPDATE_CheckStepRoom(pstTask, ulStepMask, pszBoardType) != 0) {
        return UPDATE_ERR_FAIL;
    }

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
            const UPDATE_WRITER_PF pfnWriter = UPDATE_WriterOf(stKind, bFamily);
            for (int i = 0; i < stKind.iWrites; ++i) {
                const IMAGE_WRITE_S &stWrite = stKind.astWrite[i];
                const UPDATE_SLOT_S &stSlot = g_pstUpdateInfo->astSlot[stWrite.ulSlot];
                // Checked above for the kinds that read their entry; the others see an empty record
                // for an entry the package does not hold.
                static const UPDATE_FILE_S stNoEntry {};
                const UPDATE_FILE_S *pstEntry = stSlot.ulEntry < UPDATE_TaskEntryCount(pstTask)
                                                    ? &pstTask->pstFileStruct[stSlot.ulEntry]
                                                    : &stNoEntry;
                UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
                                static_cast<int>(sizeof(pstEntry->FileName)), pstEntry->FileName,
                                static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset),
                                static_cast<int>(pstEntry->FlashOffset));
                iRet = UPDATE_PrepareTmpFile(stKind, pfnWriter, stWrite.pszTmpFile);
                if (iRet != 0) {
                    return iRet;
                }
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

// A step writes all its images or none for lack of room: every image it writes from the package is
// held against its partition, by the writers' own room rule, before the first partition is touched.
// The writes that read no entry (the configuration partition) and the partitions without a size to
// compare (boot loader, boot logos) are not refused for it.
int UPDATE_CheckStepRoom(const UPDATE_TASK_S *pstTask, uint64_t ulStepMask, const char *pszBoardType)
{
    const bool bFamily = UPDATE_IsModelFamily(pszBoardType);
    return UPDATE_ForEachImageWrite(ulStepMask, [&](const IMAGE_KIND_S &stKind, const IMAGE_WRITE_S &stWrite) {
        const UPDATE_SLOT_S &stSlot = g_pstUpdateInfo->astSlot[stWrite.ulSlot];
        const UPDATE_FILE_S *pstEntry = UPDATE_PresentEntry(pstTask, stSlot.ulEntry);
        if (pstEntry == nullptr ||
            UPDATE_CheckRoom(UPDATE_WriterOf(stKind, bFamily) == UPDATE_WriteSsdDirect, stSlot.pszDev,
                             g_pstUpdateInfo->pstGeometry[stWrite.ulGeometryRow].ulSize, pstEntry->FileLength,
                             nullptr) == 0) {
            return UPDATE_OK;
        }
        if (stKind.pszFailMsg != nullptr) {
            UPDATE_LOG_FILE("%s", stKind.pszFailMsg);
        }
        UPDATE_LOG("%s: an image does not fit its partition, none of the step's images written.\n",
                   pstTask->pszImageName);
        return UPDATE_ERR_FAIL;
    });
}

int UPDATE_VerifyPackage(const UPDATE_VERIFY_S *pstVerify)
{
    if (pstVerify->bCheckCrc && UPDATE_CheckCrc(pstVerify->ulHeadCrc, pstVerify->pszBinFile) != 0) {
        UPDATE_LOG("update check crc failed.%s", pstVerify->pszLineEnd);
        UPDATE_CleanTmpFiles();
        if (pstVerify->bNotifyEnd) {
            UPDATE_NotifyEnd(UPDATE_ERR_CRC);
        }
        return UPDATE_ERR_CRC;
    }
    if (pstVerify->pucHeadDigSig == nullptr ||
        UPDATE_CheckDigSig(pstVerify->pszBinFile, pstVerify->pucHeadDigSig) != 0) {
        UPDATE_LOG("update check digital signature failed.%s", pstVerify->pszLineEnd);
        UPDATE_CleanTmpFiles();
        UPDATE_NotifyEnd(UPDATE_ERR_DIGSIG);
        return UPDATE_ERR_DIGSIG;
    }
    UPDATE_LOG_FILE("Count sha256 over!");
    return UPDATE_OK;
}

int UPDATE_VerifyEntries(const UPDATE_VERIFY_S *pstVerify, const UPDATE_FILE_S *pstFileStruct, uint64_t ulFileNum)
{
    const int iRet = UPDATE_CheckEntryBounds(pstVerify->pszBinFile, pstFileStruct, ulFileNum);
    if (iRet != 0) {
        UPDATE_CleanTmpFiles();
        if (pstVerify->bNotifyEnd) {
            UPDATE_NotifyEnd(iRet);
        }
    }
    return iRet;
}

int UPDATE_UpdateImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink)
{
    pstLink->iLinked = 0;
    char szBoardType[128] = "Unknown";
    (void)FUNC_GetBoardType(szBoardType);
    const UPDATE_OPTION_S *pstOption = pstTask->pstOption;
    uint64_t ulStepMask = pstTask->ulTaskMask;

    const uint64_t ulUpdater = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry + UPDATE_ENTRY_OFS_UPDATER;
    const UPDATE_FILE_S *pstUpdater = UPDATE_PresentEntry(pstTask, ulUpdater);
    const bool bRelaunch = (ulStepMask & UPDATE_TYPE_UPDATER) != 0 && pstUpdater != nullptr;
    if (!g_bPackageDeciphered) {
        // Under -force the CRC is not compared, on the relaunch road too: the binding signature covers
        // every byte of the package in order, so the signature check alone decides before the packaged
        // updater runs.
        UPDATE_VERIFY_S stVerify{};
        stVerify.pszBinFile = pstTask->pszBinFile;
        stVerify.ulHeadCrc = pstTask->ulHeadCrc;
        stVerify.pucHeadDigSig = pstTask->pucHeadDigSig;
        stVerify.bCheckCrc = pstOption->usForceFlag != 1;
        stVerify.bNotifyEnd = false;
        stVerify.pszLineEnd = "";
        int iVerify = UPDATE_VerifyPackage(&stVerify);
        // A verified package whose entries run past its end is still refused before anything is run or
        // written from it.
        if (iVerify == 0) {
            iVerify = UPDATE_VerifyEntries(&stVerify, pstTask->pstFileStruct, UPDATE_TaskEntryCount(pstTask));
        }
        if (iVerify != 0) {
            return iVerify;
        }
    }

    UPDATE_LOG_FILE("rm oem ");
    int iRet = FUNC_System("rm -rf /tmp/oem");
    if (iRet != 0) {
        UPDATE_LOG_FILE("rm oem %s failed.", "rm -rf /tmp/oem");
        return iRet;
    }

    if (bRelaunch) {
        return UPDATE_RelaunchStep(pstTask, pstLink, ulStepMask, pstUpdater);
    }
    return UPDATE_InstallStep(pstTask, ulStepMask, szBoardType);
}
