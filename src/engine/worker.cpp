// The worker thread's body: the whole update of one run, from the fetch to the history record.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "accept.h"
#include "devinfo.h"
#include "engine.h"
#include "fetch.h"
#include "housekeeping.h"
#include "image_loop.h"
#include "package.h"
#include "progress.h"
#include "relocate.h"
#include "update.h"
#include "verify.h"
#include "worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {
std::mutex g_mutexWorkerEnd;
std::condition_variable g_condWorkerEnd;
// Guarded by g_mutexWorkerEnd. It goes from false to true once and is never reset, so a wait begun
// after the worker's end returns at once, and the flag serves one worker per process.
bool g_bWorkerEnded = false;

// Marks the end of the worker, after its last line is written.
void UPDATE_MarkWorkerEnd()
{
    std::lock_guard<std::mutex> lock(g_mutexWorkerEnd);
    g_bWorkerEnded = true;
    g_condWorkerEnd.notify_all();
}

// Signals the end from its destructor, so every return path of the worker does it without a call
// of its own.
struct WORKER_END_S {
    ~WORKER_END_S() { UPDATE_MarkWorkerEnd(); }
};

using FILE_TABLE_PTR = std::unique_ptr<UPDATE_FILE_S, void (*)(void *)>;

// Appends the record of a successful run of all images to the update history log.
void UPDATE_WriteHistory(const char *pszUpgraded)
{
    // The query's result is ignored: the history record is written even when the versions can't be
    // read, and a text left untouched shows as "Unknown".
    char szCurVersion[128] = "Unknown";
    char szNewVersion[128] = "Unknown";
    char szInnVersion[128] = "Unknown";
    char szBuildDate[11] = {};
    char szBuildTime[9] = {};
    (void)FUNC_GetVersionInfo(szCurVersion, szNewVersion, szInnVersion, szBuildDate, szBuildTime);

    uint32_t ulCount = 0;
    // Trims before the append and only from 10 records on; with 9 the log is left alone. A failed
    // count skips the trim but not the new record.
    if (FUNC_CountRecords(UPDATE_RECORD_LOG_PATH, &ulCount) == 0 && ulCount > 9) {
        (void)FUNC_TrimRecordLog(UPDATE_RECORD_LOG_PATH, static_cast<int>(ulCount));
    }
    FILE *pfRecord = fopen(UPDATE_RECORD_LOG_PATH, "a");
    // A log that can't be opened costs only the record; the finished update still counts as
    // successful.
    if (pfRecord == nullptr) {
        printf("Open recent update log file %s failed\n", UPDATE_RECORD_LOG_PATH);
        fflush(stdout);
        return;
    }
    fprintf(pfRecord, "Previous Verion: %s\n", szInnVersion);
    fprintf(pfRecord, "Upgraded Verion: %s\n", pszUpgraded);
    // The date is appended by a separate process. Without this flush the two version lines would
    // still sit in this stream's buffer and land after the date.
    fflush(pfRecord);
    (void)FUNC_System("date>>" UPDATE_RECORD_LOG_PATH);
    fclose(pfRecord);
}
} // namespace

bool UPDATE_WaitWorkerEnd(unsigned int uiSeconds)
{
    std::unique_lock<std::mutex> lock(g_mutexWorkerEnd);
    // The predicate covers spurious wakeups and an end that came before the wait. The result is
    // false only if the worker is still running when the time is up.
    return g_condWorkerEnd.wait_for(lock, std::chrono::seconds(uiSeconds), [] { return g_bWorkerEnded; });
}

void *UPDATE_LoadUpdate(void *pvOption)
{
    WORKER_END_S stEnd;
    auto *pstOption = static_cast<UPDATE_OPTION_S *>(pvOption);
    const uint16_t usUpdateType = pstOption->usUpdateType;
    const uint16_t usTransType = pstOption->usTransType;
    const uint16_t usForceFlag = pstOption->usForceFlag;
    const uint16_t usCheckFlag = pstOption->usCheckFlag;

    UPDATE_LOG_FILE("UPDATE_LoadUpdate");
    if (UPDATE_PrepareCmdTmp() != 0) {
        UPDATE_LOG_FILE("Falied to read LD lib source");
        UPDATE_NotifyEnd(UPDATE_ERR_READ);
        return nullptr;
    }

    std::unique_ptr<char[]> pszCompatList(new (std::nothrow) char[UPDATE_HEAD_COMPAT_LEN]());
    if (!pszCompatList) {
        UPDATE_LOG("Failed to alloc compatlist memory.");
        UPDATE_NotifyEnd(UPDATE_ERR_NOMEM);
        return nullptr;
    }

    char szRemoteName[UPDATE_PATH_FIELD_LEN] = {};
    char szBinFile[UPDATE_PATH_FIELD_LEN] = {};
    char szHead[UPDATE_HEAD_VERSION_LEN] = {};
    unsigned char aucHeadDigest[33] = {};
    int iRet = UPDATE_GetPackageNames(pstOption, szRemoteName, szBinFile);
    if (iRet == 0) {
        iRet = UPDATE_FetchImageHead(usTransType, usForceFlag, usCheckFlag, usUpdateType, pstOption->szRemote,
                                     pstOption->szUser, pstOption->szPassword, szRemoteName, pstOption->szCloudUrl,
                                     szBinFile, szHead, pszCompatList.get(), aucHeadDigest);
    }
    if (iRet != 0) {
        UPDATE_LOG("Failed to get Image head.");
        UPDATE_NotifyEnd(iRet);
        return nullptr;
    }

    FILE_TABLE_PTR pstFileStruct(UPDATE_GetPartition(szBinFile), free);
    if (!pstFileStruct) {
        UPDATE_LOG("update failed! please try again!");
        UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
        return nullptr;
    }

    if ((usUpdateType & UPDATE_TYPE_UBOOT) != 0 && (usUpdateType & UPDATE_TYPE_UPDATER) == 0) {
        if (UPDATE_ConfirmUboot("\r\nuser quit updating u-boot.bin!") != 0) {
            UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
            return nullptr;
        }
    }

    uint32_t ulHeadCrc = 0;
    iRet = UPDATE_CheckUpdateValid(usForceFlag, usCheckFlag, usUpdateType, szHead, pszCompatList.get(), &ulHeadCrc);
    pszCompatList.reset();
    if (iRet != 0) {
        UPDATE_LOG("check update valid failed.");
        UPDATE_NotifyEnd(iRet);
        return nullptr;
    }

    if (usCheckFlag == 1) {
        // The CRC is compared under -force too; nothing is written.
        UPDATE_VERIFY_S stVerify{};
        stVerify.pszBinFile = szBinFile;
        stVerify.ulHeadCrc = ulHeadCrc;
        stVerify.pucHeadDigSig = aucHeadDigest;
        stVerify.bCheckCrc = true;
        stVerify.bNotifyEnd = true;
        stVerify.pszLineEnd = "";
        if (UPDATE_VerifyPackage(&stVerify) != 0 ||
            UPDATE_VerifyEntries(&stVerify, pstFileStruct.get(), g_ulFileNum) != 0) {
            return nullptr;
        }
        UPDATE_SetProgress(0, 0, 1);
        return nullptr;
    }

    if (g_ulServiceStopped == 0) {
        UPDATE_StopServices();
    }

    UPDATE_TASK_S stTask{};
    stTask.pstOption = pstOption;
    stTask.pszBinFile = szBinFile;
    stTask.pstFileStruct = pstFileStruct.get();
    stTask.ulFileNum = g_ulFileNum;
    stTask.ulHeadCrc = ulHeadCrc;
    stTask.pucHeadDigSig = aucHeadDigest;
    iRet = UPDATE_UpdateByMask(&stTask);
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d", iRet);
        UPDATE_NotifyEnd(iRet);
        return nullptr;
    }

    UPDATE_ReportProgress(99);
    UPDATE_ReportProgress(100);
    const uint64_t ulBoardMask = g_pstUpdateInfo->ulImageMask;
    if (((usUpdateType ^ ulBoardMask) & UPDATE_TYPE_ALL) == 0 && (usUpdateType & UPDATE_TYPE_UPDATER) == 0) {
        UPDATE_WriteHistory(szHead);
    }
    UPDATE_LOG_FILE("update done!");
    return nullptr;
}
