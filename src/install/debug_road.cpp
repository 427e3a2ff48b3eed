// The -debug road: one plain image (no package) fetched by TFTP or FTP into /tmp and written to its
// partition with one command line, in the main thread, without worker or watch loop.
//
// The write lines run their essential steps joined by "&&": nothing is cleared under a mount point
// that did not mount, no partition is cleared for an image that is not there, and a try takes the
// status of the first essential step that failed. The unmount that ends the kernel line always runs.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "housekeeping.h"
#include "install.h"
#include "progress.h"
#include "writers.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr size_t DEBUG_CMD_LEN = 512;
constexpr int DEBUG_FETCH_TRIES = 3;
constexpr int DEBUG_TFTP_BLOCK = 8192;
constexpr uint32_t PART_ROW_PROGRAM = 5; // the geometry row named "program"

// The command lines of one image kind: remote name, fetch line (and its log form) and write line.
struct DEBUG_CMDS_S {
    char szRemoteName[DEBUG_CMD_LEN];
    char szFetchCmd[DEBUG_CMD_LEN];
    char szFetchLog[DEBUG_CMD_LEN]; // the fetch line with the password masked
    char szWriteCmd[DEBUG_CMD_LEN];
};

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
    const std::string strRemoteName = FUNC_Quote(pstCmds->szRemoteName);
    const std::string strServer = FUNC_Quote(pstOption->szRemote);
    if (pstOption->usTransType == TRANS_TYPE_TFTP) {
        iRet = FUNC_FormatCmd(pstCmds->szFetchCmd, DEBUG_CMD_LEN, "tftp -g -r %s -l %s %s -b %d", strRemoteName.c_str(),
                              pszLocal, strServer.c_str(), DEBUG_TFTP_BLOCK);
        if (iRet == 0) {
            snprintf(pstCmds->szFetchLog, DEBUG_CMD_LEN, "%s", pstCmds->szFetchCmd);
        }
    } else if (pstOption->usTransType == TRANS_TYPE_FTP) {
        const std::string strUser = FUNC_Quote(pstOption->szUser);
        // "--" ends ftpget's options: a remote name that begins with '-' (from -path) stays a file name.
        iRet = FUNC_FormatCmd(pstCmds->szFetchCmd, DEBUG_CMD_LEN, "ftpget -u %s -p %s -- %s %s %s", strUser.c_str(),
                              FUNC_Quote(pstOption->szPassword).c_str(), strServer.c_str(), pszLocal,
                              strRemoteName.c_str());
        if (iRet == 0) {
            snprintf(pstCmds->szFetchLog, DEBUG_CMD_LEN, "ftpget -u %s -p %s -- %s %s %s", strUser.c_str(),
                     UPDATE_PASSWORD_MASK, strServer.c_str(), pszLocal, strRemoteName.c_str());
        }
    }
    return iRet;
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
    }
    if ((usType & UPDATE_TYPE_PROGRAM) != 0) {
        if (g_pstUpdateInfo == nullptr || g_pstUpdateInfo->pstGeometry == nullptr) {
            UPDATE_LOG("no partition geometry for the program image\n");
            return UPDATE_ERR_FAIL;
        }
        const std::string strDev = FUNC_Quote(UPDATE_SlotDev(UPDATE_SLOT_PROGRAM));
        const unsigned long ulProgramMiB = g_pstUpdateInfo->pstGeometry[PART_ROW_PROGRAM].ulSize >> 20;
        if (UPDATE_BuildFetch(pstOption, "program.img", "/tmp/program.img", pstCmds) != 0 ||
            FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "[ -f /tmp/program.img ] && dd if=/dev/zero of=%s bs=1M count=%lu && dd "
                           "if=/tmp/program.img of=%s bs=1M 2>>/var/log/update.log",
                           strDev.c_str(), ulProgramMiB, strDev.c_str()) != 0) {
            return UPDATE_ERR_FAIL;
        }
    }
    if ((usType & UPDATE_TYPE_CONFIG) != 0) {
        const std::string strDev = FUNC_Quote(UPDATE_SlotDev(UPDATE_SLOT_CONFIG));
        const char *pszDev = strDev.c_str();
        if (FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "ifmount=$(df |grep -i /var/runtime |wc -l);if [ $ifmount -gt 0 ];then rm -rf "
                           "/var/runtime/*;else umount %s 2>>/var/log/update.log ;mkfs.ext4 %s -F && mount -t "
                           "ext4 %s /var/runtime;fi",
                           pszDev, pszDev, pszDev) != 0) {
            return UPDATE_ERR_FAIL;
        }
    }
    if ((usType & UPDATE_TYPE_ACTIVEX) != 0) {
        const std::string strDev = FUNC_Quote(UPDATE_SlotDev(UPDATE_SLOT_ACTIVEX));
        if (UPDATE_BuildFetch(pstOption, "activex.img", "/tmp/activex.img", pstCmds) != 0 ||
            FUNC_FormatCmd(pstCmds->szWriteCmd, DEBUG_CMD_LEN,
                           "umount %s 2>>/var/log/update.log;dd if=/tmp/activex.img of=%s 2>>/var/log/update.log",
                           strDev.c_str(), strDev.c_str()) != 0) {
            return UPDATE_ERR_FAIL;
        }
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
    if (g_ulServiceStopped == 0) {
        UPDATE_StopServices();
    }
    UPDATE_ReportProgress(10);

    if (pstOption->usTransType == TRANS_TYPE_TFTP || pstOption->usTransType == TRANS_TYPE_FTP) {
        UPDATE_LOG_FILE("loadinging....\n");
        UPDATE_LOG_FILE("loading cmd: %s\n", stCmds.szFetchLog);
        printf("\n");
        fflush(stdout);
        bool bFetched = false;
        for (int i = 0; i < DEBUG_FETCH_TRIES && !bFetched; ++i) {
            if (FUNC_System(stCmds.szFetchCmd) == 0) {
                UPDATE_LOG_FILE("loading done!\n");
                bFetched = true;
            } else {
                FUNC_Sleep(1);
            }
        }
        if (!bFetched) {
            UPDATE_LOG("load image file failed! please try again!\n");
            return UPDATE_ERR_FAIL;
        }
    }
    UPDATE_ReportProgress(40);

    UPDATE_LOG_FILE("%s\n", stCmds.szWriteCmd);
    bool bWritten = false;
    for (int i = 0; i < UPDATE_WRITE_TRIES; ++i) {
        if (FUNC_System(stCmds.szWriteCmd) == 0) {
            bWritten = true;
            break;
        }
        UPDATE_LOG("\n ssd write failed[%d].\n", i);
        if (i < UPDATE_WRITE_TRIES - 1) {
            FUNC_Sleep(1);
        }
    }
    if (!bWritten) {
        UPDATE_LOG("ssd write final failed.\n");
        return UPDATE_ERR_FAIL;
    }

    UPDATE_ReportProgress(99);
    UPDATE_LOG_FILE("update done!\n");
    UPDATE_CleanTmpFiles();
    return UPDATE_OK;
}
