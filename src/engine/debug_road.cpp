// The -debug road: one plain image (no package) fetched by TFTP or FTP into /tmp and written to its
// partition with one command line, in the main thread, without worker or watch loop. The file the
// fetch writes is made afresh before each try (UPDATE_RunFetchTries): the image written, and the boot
// loader's archive whose script runs, come from this run's own file, not from one planted at the name.
//
// The write lines run their essential steps joined by "&&": nothing is cleared under a mount point
// that did not mount, no partition is cleared for an image that is not there, and a try takes the
// status of the first essential step that failed. The unmount that ends the kernel line always runs.
// The program partition's zero fill never reaches past the partition and does not decide the try: the
// image copy does. A fetched image that cannot fit its partition is refused before the partition is
// touched.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "fetch.h"
#include "housekeeping.h"
#include "roads.h"
#include "progress.h"
#include "writers.h"
#include "update_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
constexpr size_t DEBUG_CMD_LEN = 512;
constexpr int DEBUG_FETCH_TRIES = 3;

// The command lines of one image kind: remote name, fetch line (and its log form) and write line.
struct DEBUG_CMDS_S {
    char szRemoteName[DEBUG_CMD_LEN];
    UPDATE_FETCH_CMD_S stFetch; // the fetch line and its shown twin
    const char *pszFetched = nullptr; // the file under /tmp the fetch line writes (none: nothing fetched)
    char szWriteCmd[DEBUG_CMD_LEN];
    const char *pszImage = nullptr; // the fetched image the write line copies, for the size check
    const char *pszDev = nullptr;   // the partition it is copied to
};

// The image the write line copies is set by the same bit that sets the line.
void UPDATE_SetWritten(DEBUG_CMDS_S *pstCmds, const char *pszImage, const char *pszDev)
{
    pstCmds->pszImage = pszImage;
    pstCmds->pszDev = pszDev;
}

// 0 when the fetched image fits its partition by the writers' room rule (the -debug program line
// extracts nothing and copies the whole file), or cannot be compared (not there: the line then fails
// on it; a partition without a size); -1 with both sizes told otherwise.
int UPDATE_CheckFetchedFits(const DEBUG_CMDS_S *pstCmds)
{
    struct stat stImage {};
    if (pstCmds->pszImage == nullptr || stat(pstCmds->pszImage, &stImage) != 0) {
        return UPDATE_OK;
    }
    return UPDATE_CheckRoom(false, pstCmds->pszDev, 0, static_cast<uint64_t>(stImage.st_size), nullptr);
}

// With nothing fetched (-local), the image is the file that already lies at its name in /tmp. Nothing
// verifies a bare image, so it is written (or, for the boot loader, unpacked and its script run) only
// when it is a file of this user's own that nobody else can change or replace between the size check
// and the write; another user's file there is refused. 0 also when nothing is there: the write line
// then fails on it and says so.
int UPDATE_CheckLocalImage(const char *pszImage)
{
    if (pszImage == nullptr) {
        return UPDATE_OK;
    }
    FD_GUARD_S stFd(FUNC_OpenToJudge(pszImage));
    if (stFd.iFd < 0 && errno == ENOENT) {
        return UPDATE_OK;
    }
    if (stFd.iFd < 0 || !FUNC_IsPrivateFile(stFd.iFd, pszImage)) {
        UPDATE_LOG("image %s is not a file of this user's own that nobody else can change, not written\n", pszImage);
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

const char *UPDATE_SlotDev(uint32_t ulSlot)
{
    const char *pszDev = g_pstUpdateInfo != nullptr ? g_pstUpdateInfo->astSlot[ulSlot].pszDev : nullptr;
    return pszDev != nullptr ? pszDev : "";
}

// Fills the remote name and the fetch line of the image pszName, fetched into pszLocal.
int UPDATE_BuildFetch(const UPDATE_OPTION_S *pstOption, const char *pszName, const char *pszLocal,
                      DEBUG_CMDS_S *pstCmds)
{
    int iRet = pstOption->usPathFlag == 1
                   ? FUNC_FormatCmd(pstCmds->szRemoteName, DEBUG_CMD_LEN, "%s/%s", pstOption->szPath, pszName)
                   : FUNC_FormatCmd(pstCmds->szRemoteName, DEBUG_CMD_LEN, "%s", pszName);
    if (iRet != 0) {
        return iRet;
    }
    pstCmds->pszFetched = pszLocal;
    return UPDATE_FormatFetchCmd(pstOption->usTransType, nullptr, pstOption->szRemote, pstOption->szUser,
                                 pstOption->szPassword, pszLocal, pstCmds->szRemoteName, &pstCmds->stFetch);
}

// Builds the commands of the image bits, in the order uImage, program, config, activex, u-boot; a later
// bit's commands replace an earlier one's (config has no fetch and leaves the fetch line as it is).
int UPDATE_BuildDebugCmds(const UPDATE_OPTION_S *pstOption, DEBUG_CMDS_S *pstCmds)
{
    const uint16_t usType = pstOption->usUpdateType;
    if ((usType & UPDATE_TYPE_UIMAGE) != 0) {
        const std::string strDev = FUNC_Quote(UPDATE_SlotDev(UPDATE_SLOT_UIMAGE));
        if (UPDATE_BuildFetch(pstOption, "uImage", "/tmp/uImage", pstCmds) != 0 ||
            FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "{ [ -f /tmp/uImage ] && mount %s /mnt && rm -rf /mnt/* && cp /tmp/uImage /mnt"
                           UPDATE_CMD_KEEP_STATUS "umount %s 2>>/var/log/update.log" UPDATE_CMD_GIVE_STATUS,
                           strDev.c_str(), strDev.c_str()) != 0) {
            return UPDATE_ERR_FAIL;
        }
        UPDATE_SetWritten(pstCmds, "/tmp/uImage", UPDATE_SlotDev(UPDATE_SLOT_UIMAGE));
    }
    if ((usType & UPDATE_TYPE_PROGRAM) != 0) {
        if (g_pstUpdateInfo == nullptr || g_pstUpdateInfo->pstGeometry == nullptr) {
            UPDATE_LOG("no partition geometry for the program image\n");
            return UPDATE_ERR_FAIL;
        }
        const char *pszDev = UPDATE_SlotDev(UPDATE_SLOT_PROGRAM);
        const std::string strDev = FUNC_Quote(pszDev);
        uint64_t ulRoom = 0;
        const bool bHasRoom = UPDATE_GetPartitionRoom(pszDev, UPDATE_ROOM_RAW, &ulRoom) == 0;
        if (UPDATE_BuildFetch(pstOption, "program.img", "/tmp/program.img", pstCmds) != 0 ||
            FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "[ -f /tmp/program.img ] && { dd if=/dev/zero of=%s bs=1M count=%lu;dd "
                           "if=/tmp/program.img of=%s bs=1M 2>>/var/log/update.log; }",
                           strDev.c_str(), UPDATE_ProgramZeroMiB(bHasRoom, ulRoom), strDev.c_str()) != 0) {
            return UPDATE_ERR_FAIL;
        }
        UPDATE_SetWritten(pstCmds, "/tmp/program.img", pszDev);
    }
    if ((usType & UPDATE_TYPE_CONFIG) != 0) {
        if (UPDATE_BuildConfigCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN, UPDATE_SlotDev(UPDATE_SLOT_CONFIG)) != 0) {
            return UPDATE_ERR_FAIL;
        }
        UPDATE_SetWritten(pstCmds, nullptr, nullptr);
    }
    if ((usType & UPDATE_TYPE_ACTIVEX) != 0) {
        const std::string strDev = FUNC_Quote(UPDATE_SlotDev(UPDATE_SLOT_ACTIVEX));
        if (UPDATE_BuildFetch(pstOption, "activex.img", "/tmp/activex.img", pstCmds) != 0 ||
            FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "umount %s 2>>/var/log/update.log;dd if=/tmp/activex.img of=%s 2>>/var/log/update.log",
                           strDev.c_str(), strDev.c_str()) != 0) {
            return UPDATE_ERR_FAIL;
        }
        UPDATE_SetWritten(pstCmds, "/tmp/activex.img", UPDATE_SlotDev(UPDATE_SLOT_ACTIVEX));
    }
    if ((usType & UPDATE_TYPE_UBOOT) != 0) {
        if (UPDATE_ConfirmUboot("\r\nuser quit updating u-boot.bin!\n") != 0) {
            return UPDATE_ERR_FAIL;
        }
        if (UPDATE_BuildFetch(pstOption, "u-boot.bin", "/tmp/u-boot.bin", pstCmds) != 0 ||
            FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "tar xvf /tmp/u-boot.bin && sh grub_update.sh 2>>/var/log/update.log") != 0) {
            return UPDATE_ERR_FAIL;
        }
        UPDATE_SetWritten(pstCmds, nullptr, nullptr);
    }
    return UPDATE_OK;
}
} // namespace

int UPDATE_DebugSingleImage(UPDATE_OPTION_S *pstOption)
{
    if (pstOption == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    DEBUG_CMDS_S stCmds {};
    if (UPDATE_BuildDebugCmds(pstOption, &stCmds) != 0) {
        return UPDATE_ERR_FAIL;
    }

    UPDATE_ReportProgress(5);
    if (pstOption->usCheckFlag == 1) {
        return UPDATE_OK;
    }
    const bool bFetch = pstOption->usTransType == TRANS_TYPE_TFTP || pstOption->usTransType == TRANS_TYPE_FTP;
    if (!bFetch && UPDATE_CheckLocalImage(stCmds.pszFetched) != 0) {
        return UPDATE_ERR_FAIL;
    }
    if (g_ulServiceStopped == 0) {
        UPDATE_StopServices();
    }
    UPDATE_ReportProgress(10);

    if (bFetch) {
        UPDATE_LOG_FILE("loadinging....\n");
        UPDATE_LOG_FILE("loading cmd: %s\n", stCmds.stFetch.szShown);
        printf("\n");
        fflush(stdout);
        if (UPDATE_RunFetchTries(&stCmds.stFetch, stCmds.pszFetched, DEBUG_FETCH_TRIES) != 0) {
            UPDATE_LOG("load image file failed! please try again!\n");
            return UPDATE_ERR_FAIL;
        }
        UPDATE_LOG_FILE("loading done!\n");
    }
    UPDATE_ReportProgress(40);

    UPDATE_LOG_FILE("%s\n", stCmds.szWriteCmd);
    if (UPDATE_CheckFetchedFits(&stCmds) != 0 || UPDATE_RunWriteTries(stCmds.szWriteCmd, nullptr) != 0) {
        return UPDATE_ERR_FAIL;
    }

    UPDATE_ReportProgress(99);
    UPDATE_LOG_FILE("update done!\n");
    UPDATE_CleanTmpFiles();
    return UPDATE_OK;
}
