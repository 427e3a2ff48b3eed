// The partition writers: each partition has its own command line, run up to ten times.
//
// A command line runs its essential steps joined by "&&", so that a step runs only when the ones before
// it succeeded (nothing is removed under a mount point that did not mount, nothing is copied from an
// extraction that failed) and the try takes the status of the first one that failed. Clean-up steps
// (removing the temporary file, unmounting) always run and do not change that status. The zero fill of
// the program partition only prepares it: it never reaches past the partition's end, and the image copy
// after it decides the try, whatever the fill returned.
//
// An image that cannot fit its partition is refused before anything touches the partition.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "housekeeping.h"
#include "update.h"
#include "writers.h"

#include <algorithm>
#include <cstring>
#include <ftw.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include "update_io.h"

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

constexpr int UPDATE_ROOM_NONE = -1; // the line writes no partition of the disk (configuration, u-boot, logos)

// How the line of pszDev takes its image (an UPDATE_ROOM_E), or UPDATE_ROOM_NONE.
int UPDATE_RoomKindOf(const char *pszDev)
{
    if (UPDATE_IsSlotDev(UPDATE_SLOT_CONFIG, pszDev) || UPDATE_IsSlotDev(UPDATE_SLOT_UBOOT, pszDev) ||
        UPDATE_IsBootLogoDev(pszDev)) {
        return UPDATE_ROOM_NONE;
    }
    if (UPDATE_IsSlotDev(UPDATE_SLOT_PROGRAM, pszDev) || UPDATE_IsSlotDev(UPDATE_SLOT_ACTIVEX, pszDev)) {
        return UPDATE_ROOM_RAW;
    }
    return UPDATE_ROOM_FS;
}

UPDATE_ROOM_PF g_pfnRoomHook = nullptr;

// Where the kernel partition's file system is mounted to be measured (the line mounts it there too).
constexpr const char *UPDATE_MEASURE_MOUNT = "/mnt/image";

// What the emptying of the mounted file system ("rm -rf MOUNT/*") frees: the blocks of everything the
// pattern reaches (names that do not begin with '.'), counted without following links or mounts.
uint64_t g_ulFreedBytes = 0;
int UPDATE_CountFreed(const char *pszPath, const struct stat *pstStat, int iFlag, struct FTW *pstFtw)
{
    (void)iFlag;
    if (pstFtw->level == 0) {
        return 0;
    }
    // The first level decides: a hidden name and everything under it stays.
    const char *pszTop = pszPath + strlen(UPDATE_MEASURE_MOUNT) + 1;
    if (*pszTop == '.') {
        return 0;
    }
    g_ulFreedBytes += static_cast<uint64_t>(pstStat->st_blocks) * 512;
    return 0;
}

int UPDATE_MeasureFileSystem(const char *pszDev, const struct stat &stDev, uint64_t *pulRoom)
{
    const std::string strDev = FUNC_Quote(pszDev);
    char szCmd[UPDATE_WRITE_CMD_LEN] = {};
    // Measured read-only: a file system mounted for reading is not written (not even its mount count),
    // so a step refused for lack of room leaves this partition as it was. A device mounted already
    // (left mounted by a run that was killed) cannot be mounted read-only beside that mount, and shares
    // that mount's state when mounted again.
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "mkdir -p %s && { mount -o ro %s %s || mount %s %s; }",
                       UPDATE_MEASURE_MOUNT, strDev.c_str(), UPDATE_MEASURE_MOUNT, strDev.c_str(),
                       UPDATE_MEASURE_MOUNT) != 0 ||
        FUNC_System(szCmd) != 0) {
        return 1; // the line's own mount fails as well, before anything is removed
    }
    int iRet = 1;
    struct stat stMount {};
    struct statvfs stFs {};
    if (stat(UPDATE_MEASURE_MOUNT, &stMount) == 0 && stMount.st_dev == stDev.st_rdev &&
        statvfs(UPDATE_MEASURE_MOUNT, &stFs) == 0) {
        g_ulFreedBytes = 0;
        if (nftw(UPDATE_MEASURE_MOUNT, UPDATE_CountFreed, 16, FTW_PHYS | FTW_MOUNT) == 0) {
            *pulRoom = static_cast<uint64_t>(stFs.f_bfree) * stFs.f_frsize + g_ulFreedBytes;
            iRet = 0;
        }
    }
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "umount %s", strDev.c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    return iRet;
}

// 0 when an image of ulImageLen bytes fits ulRoom; -1, with both sizes in the message, when it does not.
int UPDATE_CheckImageFits(const char *pszDev, uint64_t ulImageLen, uint64_t ulRoom)
{
    if (ulImageLen <= ulRoom) {
        return UPDATE_OK;
    }
    UPDATE_LOG("image of %llu bytes does not fit %s, which takes %llu bytes: partition not touched\n",
               static_cast<unsigned long long>(ulImageLen), pszDev, static_cast<unsigned long long>(ulRoom));
    return UPDATE_ERR_FAIL;
}

// Builds the command line for the partition pszDev into pszCmd (UPDATE_WRITE_CMD_LEN bytes). The program
// partition is zero-filled with ulZeroMiB MiB; the direct copy takes ulCopyMiB blocks of 1 MiB.
int UPDATE_BuildWriteCmd(char *pszCmd, bool bDirect, const char *pszDev, const char *pszBinFile,
                         const char *pszTmpFile, unsigned long ulZeroMiB, unsigned long ulCopyMiB,
                         uint64_t ulFileOffset, uint64_t ulFileLength)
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
        return UPDATE_BuildConfigCmd(pszCmd, UPDATE_WRITE_CMD_LEN, pszDev);
    }
    if (UPDATE_IsSlotDev(UPDATE_SLOT_PROGRAM, pszDev)) {
        // The zero fill is joined by ";": its status never decides the try.
        if (bDirect) {
            return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                                  "dd if=/dev/zero of=%s bs=1M count=%lu 2>>/var/log/update.log;dd if=%s of=%s  "
                                  "bs=1M count=%lu skip=%lu iflag=skip_bytes 2>>/var/log/update.log",
                                  pszDevQ, ulZeroMiB, pszBinQ, pszDevQ, ulCopyMiB, ulOffset);
        }
        return FUNC_FormatCmd(pszCmd, UPDATE_WRITE_CMD_LEN,
                              "dd if=/dev/zero of=%s bs=%luM count=1 2>>/var/log/update.log;%s getfile %s %lu "
                              "%lu %s && dd if=%s of=%s bs=1M 2>>/var/log/update.log",
                              pszDevQ, ulZeroMiB, UPDATE_BUSYBOX_PATH, pszBinQ, ulOffset, ulLength, pszTmpQ,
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
    const bool bProgram = UPDATE_IsSlotDev(UPDATE_SLOT_PROGRAM, pszDev);
    if (bProgram && g_pstUpdateInfo->pstGeometry == nullptr) {
        UPDATE_LOG("no partition geometry for %s\n", pszDev);
        return UPDATE_ERR_FAIL;
    }

    // The image must fit before the partition is touched (the driver has asked the same for every
    // image of the step before its first write; a writer called alone still asks).
    UPDATE_ROOM_S stRoom {};
    if (UPDATE_CheckRoom(bDirect, pszDev, ulPartSize, ulFileLength, &stRoom) != 0) {
        return UPDATE_ERR_FAIL;
    }

    char szCmd[UPDATE_WRITE_CMD_LEN] = {};
    if (UPDATE_BuildWriteCmd(szCmd, bDirect, pszDev, pszBinFile, pszTmpFile,
                             bProgram ? UPDATE_ProgramZeroMiB(stRoom.bHasRoom, stRoom.ulRoom) : 0, stRoom.ulCopyMiB,
                             ulFileOffset, ulFileLength) != 0) {
        return UPDATE_ERR_FAIL;
    }

    // Every line but the configuration partition's reads the entry out of the package. A cut package
    // does not grow back: the write ends at once, without further tries.
    const bool bReadsPackage = !UPDATE_IsSlotDev(UPDATE_SLOT_CONFIG, pszDev);

    UPDATE_LOG_FILE("%s\n", szCmd);
    UPDATE_LOG_FILE("Begin write ssd, ssd:%s\n", pszDev);
    const int iRet = UPDATE_RunWriteTries(szCmd, [&](bool bWritten) {
        return bReadsPackage ? UPDATE_CheckEntryWhole(pszDev, pszBinFile, ulFileOffset, ulFileLength, bWritten)
                             : UPDATE_OK;
    });
    if (iRet == 0) {
        UPDATE_LOG_FILE("######## update %s success !!!!!!!\n", pszDev);
    }
    return iRet;
}
} // namespace

int UPDATE_RunWriteTries(const char *pszCmd, const std::function<int(bool bWritten)> &fnCheck)
{
    for (int i = 0; i < UPDATE_WRITE_TRIES; ++i) {
        if (fnCheck && fnCheck(false) != 0) {
            return UPDATE_ERR_FAIL;
        }
        if (FUNC_System(pszCmd) == 0) {
            return fnCheck && fnCheck(true) != 0 ? UPDATE_ERR_FAIL : UPDATE_OK;
        }
        UPDATE_LOG("\n ssd write failed[%d].\n", i);
        if (i < UPDATE_WRITE_TRIES - 1) {
            FUNC_Sleep(1);
        }
    }
    UPDATE_LOG("ssd write final failed.\n");
    return UPDATE_ERR_FAIL;
}

int UPDATE_BuildConfigCmd(char *pszCmd, size_t ulSize, const char *pszDev)
{
    const std::string strDev = FUNC_Quote(pszDev);
    const char *pszDevQ = strDev.c_str();
    return FUNC_FormatCmd(pszCmd, ulSize,
                          "ifmount=$(df |grep -i /var/runtime |wc -l);if [ $ifmount -gt 0 ];then rm -rf "
                          "/var/runtime/*;else umount %s 2>>/var/log/update.log ;mkfs.ext4 %s -F && mount -t "
                          "ext4 %s /var/runtime;fi",
                          pszDevQ, pszDevQ, pszDevQ);
}

int UPDATE_GetPartitionRoom(const char *pszDev, int iKind, uint64_t *pulRoom)
{
    if (pszDev == nullptr || pulRoom == nullptr) {
        return 1;
    }
    if (g_pfnRoomHook != nullptr) {
        return g_pfnRoomHook(pszDev, iKind, pulRoom);
    }
    struct stat stDev {};
    if (stat(pszDev, &stDev) != 0 || !S_ISBLK(stDev.st_mode)) {
        return 1;
    }
    if (iKind == UPDATE_ROOM_FS) {
        return UPDATE_MeasureFileSystem(pszDev, stDev, pulRoom);
    }
    FD_GUARD_S stFd(open(pszDev, O_RDONLY | O_CLOEXEC));
    uint64_t ulSize = 0;
    if (stFd.iFd < 0 || ioctl(stFd.iFd, BLKGETSIZE64, &ulSize) != 0) {
        return 1;
    }
    *pulRoom = ulSize;
    return 0;
}

void UPDATE_SetRoomHook(UPDATE_ROOM_PF pfnRoom) { g_pfnRoomHook = pfnRoom; }

int UPDATE_CheckRoom(bool bDirect, const char *pszDev, uint64_t ulPartSize, uint64_t ulImageLen,
                     UPDATE_ROOM_S *pstRoom)
{
    UPDATE_ROOM_S stRoom {};
    const bool bKnownDev = g_pstUpdateInfo != nullptr && pszDev != nullptr;
    const int iRoomKind = bKnownDev ? UPDATE_RoomKindOf(pszDev) : UPDATE_ROOM_NONE;
    stRoom.bHasRoom = iRoomKind != UPDATE_ROOM_NONE && UPDATE_GetPartitionRoom(pszDev, iRoomKind, &stRoom.ulRoom) == 0;
    // The direct copy carries whole MiB of the partition size given, and never more than the partition holds.
    stRoom.ulCopyMiB =
        static_cast<unsigned long>((stRoom.bHasRoom ? std::min(ulPartSize, stRoom.ulRoom) : ulPartSize) / MIB);
    if (pstRoom != nullptr) {
        *pstRoom = stRoom;
    }
    if (stRoom.bHasRoom && UPDATE_CheckImageFits(pszDev, ulImageLen, stRoom.ulRoom) != 0) {
        return UPDATE_ERR_FAIL;
    }
    if (bDirect && bKnownDev && UPDATE_IsSlotDev(UPDATE_SLOT_PROGRAM, pszDev) &&
        UPDATE_CheckImageFits(pszDev, ulImageLen, static_cast<uint64_t>(stRoom.ulCopyMiB) * MIB) != 0) {
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

unsigned long UPDATE_ProgramZeroMiB(bool bHasRoom, uint64_t ulRoom)
{
    const uint64_t ulGeometry = g_pstUpdateInfo != nullptr && g_pstUpdateInfo->pstGeometry != nullptr
                                    ? g_pstUpdateInfo->pstGeometry[PART_ROW_PROGRAM].ulSize
                                    : 0;
    return static_cast<unsigned long>((bHasRoom ? std::min(ulGeometry, ulRoom) : ulGeometry) >> 20);
}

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
