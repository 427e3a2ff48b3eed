// The partition writers: each partition has its own command line, run up to ten times.
//
// A command line runs its essential steps joined by "&&", so that a step runs only when the ones before
// it succeeded (nothing is removed under a mount point that did not mount, nothing is copied from an
// extraction that failed) and the try takes the status of the first one that failed. Clean-up steps
// (removing the temporary file, unmounting) always run and do not change that status.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "housekeeping.h"
#include "update.h"
#include "writers.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {
constexpr uint32_t PART_ROW_PROGRAM = 5; // the geometry row named "program"
constexpr uint64_t MIB = 1048576;

bool UPDATE_IsSlotDev(uint32_t ulSlot, const char *pszDev)
{
    const char *pszSlotDev = g_pstUpdateInfo->astSlot[ulSlot].pszDev;
    return pszSlotDev != nullptr && strcmp(pszSlotDev, pszDev) == 0;
}

bool UPDATE_IsBootLogoDev(const char *pszDev)
{
    return UPDATE_IsSlotDev(UPDATE_SLOT_BOOTLOGO_ZH, pszDev) || UPDATE_IsSlotDev(UPDATE_SLOT_BOOTLOGO_EN, pszDev) ||
           UPDATE_IsSlotDev(UPDATE_SLOT_BOOTLOGO_NON, pszDev);
}

// Builds the command line for the partition pszDev into pszCmd (UPDATE_WRITE_CMD_LEN bytes).
int UPDATE_BuildWriteCmd(char *pszCmd, bool bDirect, const char *pszDev, const char *pszBinFile,
                         const char *pszTmpFile, uint64_t ulPartSize, uint64_t ulFileOffset, uint64_t ulFileLength)
{
    const std::string strDev = FUNC_Quote(pszDev);
    const std::string strBin = FUNC_Quote(pszBinFile);
    const std::string strTmp = FUNC_Quote(pszTmpFile);
    const char *pszDevQ = strDev.c_str();
    const char *pszBinQ = strBin.c_str();
    const char *pszTmpQ = strTmp.c_str();
    const unsigned long ulOffset = ulFileOffset;
    const unsigned long ulLength = ulFileLength;

    if (UPDATE_IsSlotDev(UPDATE_SLOT_CONFIG, pszDev)) {
        return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                              "ifmount=$(df |grep -i /var/runtime |wc -l);if [ $ifmount -gt 0 ];then rm -rf "
                              "/var/runtime/*;else umount %s 2>>/var/log/update.log ;mkfs.ext4 %s -F && mount -t "
                              "ext4 %s /var/runtime;fi",
                              pszDevQ, pszDevQ, pszDevQ);
    }
    if (UPDATE_IsSlotDev(UPDATE_SLOT_PROGRAM, pszDev)) {
        if (g_pstUpdateInfo->pstGeometry == nullptr) {
            UPDATE_LOG("no partition geometry for %s\n", pszDev);
            return UPDATE_ERR_FAIL;
        }
        const unsigned long ulProgramMiB = g_pstUpdateInfo->pstGeometry[PART_ROW_PROGRAM].ulSize >> 20;
        if (bDirect) {
            return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                                  "dd if=/dev/zero of=%s bs=1M count=%lu 2>>/var/log/update.log && dd if=%s of=%s  "
                                  "bs=1M count=%lu skip=%lu iflag=skip_bytes 2>>/var/log/update.log",
                                  pszDevQ, ulProgramMiB, pszBinQ, pszDevQ, static_cast<unsigned long>(ulPartSize / MIB),
                                  ulOffset);
        }
        return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                              "dd if=/dev/zero of=%s bs=%luM count=1 2>>/var/log/update.log && %s getfile %s %lu "
                              "%lu %s && dd if=%s of=%s bs=1M 2>>/var/log/update.log",
                              pszDevQ, ulProgramMiB, UPDATE_BUSYBOX_PATH, pszBinQ, ulOffset, ulLength, pszTmpQ,
                              pszTmpQ, pszDevQ);
    }
    if (UPDATE_IsSlotDev(UPDATE_SLOT_ACTIVEX, pszDev)) {
        return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                              "umount %s 2>>/var/log/update.log;{ %s getfile %s %lu %lu %s && dd if=%s of=%s "
                              "bs=1M" UPDATE_CMD_KEEP_STATUS "rm %s 2>>/var/log/update.log" UPDATE_CMD_GIVE_STATUS,
                              pszDevQ, UPDATE_BUSYBOX_PATH, pszBinQ, ulOffset, ulLength, pszTmpQ, pszTmpQ, pszDevQ,
                              pszTmpQ);
    }
    if (UPDATE_IsSlotDev(UPDATE_SLOT_UBOOT, pszDev)) {
        return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                              "%s getfile %s %lu %lu %s && tar xvf /tmp/u-boot.bin && sh grub_update.sh "
                              "2>>/var/log/update.log",
                              UPDATE_BUSYBOX_PATH, pszBinQ, ulOffset, ulLength, pszTmpQ);
    }
    if (UPDATE_IsBootLogoDev(pszDev)) {
        return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN, "%s getfile %s %lu %lu %s && /usr/bin/flash_tool w %s",
                              UPDATE_BUSYBOX_PATH, pszBinQ, ulOffset, ulLength, pszTmpQ, pszTmpQ);
    }
    // The kernel partition: mounted, emptied, and the image copied into it as a file.
    return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                          "{ mkdir -p /mnt/image && mount %s /mnt/image && rm -rf /mnt/image/* && %s getfile %s %lu "
                          "%lu %s && cp %s /mnt/image" UPDATE_CMD_KEEP_STATUS
                          "umount %s; rm %s 2>>/var/log/update.log" UPDATE_CMD_GIVE_STATUS,
                          pszDevQ, UPDATE_BUSYBOX_PATH, pszBinQ, ulOffset, ulLength, pszTmpQ, pszTmpQ, pszDevQ, pszTmpQ);
}

// The package must hold the whole entry when its partition is written. A package cut short after its
// check would otherwise be written as far as it goes (dd stops at its end, getfile pads the rest) and
// the write reported good. A package that is not there is left to the command line, which fails on it.
// Returns 0 when the entry is whole, -1 (with a message) when the package ends inside it.
int UPDATE_CheckEntryWhole(const char *pszDev, const char *pszBinFile, uint64_t ulFileOffset, uint64_t ulFileLength,
                           bool bWritten)
{
    struct stat stStat {};
    if (stat(pszBinFile, &stStat) != 0) {
        return UPDATE_OK;
    }
    const uint64_t ulSize = static_cast<uint64_t>(stStat.st_size);
    if (ulSize >= ulFileOffset + ulFileLength) {
        return UPDATE_OK;
    }
    const unsigned long long ullSize = ulSize;
    const unsigned long long ullOffset = ulFileOffset;
    const unsigned long long ullLength = ulFileLength;
    if (bWritten) {
        UPDATE_LOG("package %s was cut to %llu bytes while %s was written: its entry at %llu of %llu bytes is not "
                   "whole\n",
                   pszBinFile, ullSize, pszDev, ullOffset, ullLength);
    } else {
        UPDATE_LOG("package %s was cut to %llu bytes: its entry at %llu of %llu bytes is not whole, %s not written\n",
                   pszBinFile, ullSize, ullOffset, ullLength, pszDev);
    }
    return UPDATE_ERR_FAIL;
}

int UPDATE_WritePartition(bool bDirect, const char *pszDev, const char *pszBinFile, const char *pszTmpFile,
                          uint64_t ulPartSize, uint64_t ulFileOffset, uint64_t ulFileLength)
{
    if (g_pstUpdateInfo == nullptr || pszDev == nullptr || pszBinFile == nullptr || pszTmpFile == nullptr) {
        UPDATE_LOG("ssd write: no board record or no path given\n");
        return UPDATE_ERR_FAIL;
    }
    char szCmd[UPDATE_WRITE_CMD_LEN] = {};
    if (UPDATE_BuildWriteCmd(szCmd, bDirect, pszDev, pszBinFile, pszTmpFile, ulPartSize, ulFileOffset,
                             ulFileLength) != 0) {
        return UPDATE_ERR_FAIL;
    }

    // Every line but the configuration partition's reads the entry out of the package. A cut package
    // does not grow back: the write ends at once, without further tries.
    const bool bReadsPackage = !UPDATE_IsSlotDev(UPDATE_SLOT_CONFIG, pszDev);

    UPDATE_LOG_FILE("%s\n", szCmd);
    UPDATE_LOG_FILE("Begin write ssd, ssd:%s\n", pszDev);
    for (int i = 0; i < UPDATE_WRITE_TRIES; ++i) {
        if (bReadsPackage && UPDATE_CheckEntryWhole(pszDev, pszBinFile, ulFileOffset, ulFileLength, false) != 0) {
            return UPDATE_ERR_FAIL;
        }
        if (FUNC_System(szCmd) == 0) {
            if (bReadsPackage && UPDATE_CheckEntryWhole(pszDev, pszBinFile, ulFileOffset, ulFileLength, true) != 0) {
                return UPDATE_ERR_FAIL;
            }
            UPDATE_LOG_FILE("######## update %s success !!!!!!!\n", pszDev);
            return UPDATE_OK;
        }
        UPDATE_LOG("\n ssd write failed[%d].\n", i);
        if (i == UPDATE_WRITE_TRIES - 1) {
            break;
        }
        FUNC_Sleep(1);
    }
    UPDATE_LOG("ssd write final failed.\n");
    return UPDATE_ERR_FAIL;
}
} // namespace

int UPDATE_WriteSsd(const char *pszDev, const char *pszBinFile, const char *pszTmpFile, uint64_t ulPartSize,
                    uint64_t ulFileOffset, uint64_t ulFileLength)
{
    return UPDATE_WritePartition(false, pszDev, pszBinFile, pszTmpFile, ulPartSize, ulFileOffset, ulFileLength);
}

int UPDATE_WriteSsdDirect(const char *pszDev, const char *pszBinFile, const char *pszTmpFile, uint64_t ulPartSize,
                          uint64_t ulFileOffset, uint64_t ulFileLength)
{
    return UPDATE_WritePartition(true, pszDev, pszBinFile, pszTmpFile, ulPartSize, ulFileOffset, ulFileLength);
}
