// Applet table and the update applet's run from the first argument to the reboot.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "applets.h"
#include "engine.h"
#include "housekeeping.h"
#include "roads.h"
#include "relocate.h"
#include "worker.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
// How long a successful run waits for the worker's last lines.
constexpr unsigned int UPDATE_WORKER_END_WAIT = 30;

struct APPLET_S {
    const char *pszName;
    int (*pfnMain)(int, char **);
};

const APPLET_S g_astAppletTab[] = {
    {"update", UPDATE_Main},
    {"getfile", GETFILE_Main},
    {"aes_decrypt", DEC_AesDecryptMain},
};

char szLeftoverArgs[UPDATE_LEFTOVER_LEN];

void UPDATE_CloseLog()
{
    if (g_pfUpdateLog != nullptr) {
        fclose(g_pfUpdateLog);
        g_pfUpdateLog = nullptr;
    }
}
} // namespace

using APPLET_MAIN_PF = int (*)(int, char **);

APPLET_MAIN_PF UPDATE_FindApplet(const char *pszName)
{
    for (const APPLET_S &stApplet : g_astAppletTab) {
        if (strcmp(stApplet.pszName, pszName) == 0) {
            return stApplet.pfnMain;
        }
    }
    return nullptr;
}

int FUNC_IsNotOption(const char *pszWord) { return pszWord[0] != '-' ? 1 : 0; }

// The list of "pidof" is read straight from its output: no scratch file in /tmp, which another user could
// plant and which a full /tmp would leave empty.
int FUNC_CountPid(const char *pszName)
{
    if (pszName == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    // Room for a name as long as a path may be: the tool may be installed anywhere.
    char szCmd[PATH_MAX + 16];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "pidof %s", FUNC_Quote(pszName).c_str()) != 0) {
        return UPDATE_ERR_FAIL;
    }

    FILE *pfPipe = popen(szCmd, "re");
    if (pfPipe == nullptr) {
        UPDATE_LOG_FILE("FUNC_CountPid(),open pipeline err");
        return UPDATE_ERR_FAIL;
    }
    char szLine[500];
    if (fgets(szLine, sizeof(szLine), pfPipe) == nullptr) {
        UPDATE_LOG_FILE("fgets psResult file failed");
        pclose(pfPipe);
        return UPDATE_ERR_FAIL;
    }
    // The rest is read away, so that "pidof" never waits on a full pipe.
    char szRest[256];
    while (fgets(szRest, sizeof(szRest), pfPipe) != nullptr) {
    }
    pclose(pfPipe);

    int iCount = szLine[0] != '\0' ? 1 : 0;
    for (const char *p = szLine; *p != '\0'; ++p) {
        if (*p == ' ') {
            ++iCount;
        }
    }
    UPDATE_LOG_FILE("Runing %s count is: %d\n", pszName, iCount);
    return iCount;
}

void UPDATE_LogStart(int argc, char **argv, const UPDATE_OPTION_S *pstOption)
{
    char szCmdLine[512] = {};
    size_t ulUsed = 0;
    for (int i = 0; i < argc && ulUsed < sizeof(szCmdLine) - 1; ++i) {
        bool bSecret = i > 0 && (strcmp(argv[i - 1], "-p") == 0 || strcmp(argv[i - 1], "-password") == 0);
        int iLen = snprintf(szCmdLine + ulUsed, sizeof(szCmdLine) - ulUsed, "%s ",
                            bSecret ? UPDATE_PASSWORD_MASK : argv[i]);
        if (iLen < 0) {
            break;
        }
        ulUsed += static_cast<size_t>(iLen);
    }
    UPDATE_LOG_FILE("Start update process: %s\n", szCmdLine);
    UPDATE_LOG_FILE("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
                    pstOption->usTransType, pstOption->usUpdateType, pstOption->usForceFlag, pstOption->szRemote,
                    pstOption->szUser, UPDATE_PASSWORD_MASK);
}

static void UPDATE_PrintBusy()
{
    printf("Update is running, please wait.\n");
    fflush(stdout);
}

// The instance guard: another process of this name runs.
static bool UPDATE_RefuseSecondInstance(const char *pszName)
{
    if (FUNC_CountPid(pszName) >= 2) {
        UPDATE_PrintBusy();
        return true;
    }
    return false;
}

// One update at a time, whatever name, path or words it was started with: another update (its relocated
// copy, its packaged updater, or what is left of either) holds the run lock. Asked before the run
// deletes, relocates, fetches or changes anything. A run that cannot have the lock at all is refused
// too (the lock has said why): the instance guard alone would let a start by another name or path run
// beside an update.
static bool UPDATE_RefuseRunningUpdate()
{
    const int iRet = UPDATE_TakeRunLock();
    if (iRet == UPDATE_RUN_LOCK_BUSY) {
        UPDATE_PrintBusy();
    }
    return iRet != UPDATE_OK;
}

void UPDATE_HandleWatchFailure(int iRet, UPDATE_OPTION_S *pstOption)
{
    if (pstOption == nullptr) {
        return;
    }
    // A stall while the boot-loader question waits: the terminal is given back before the run ends.
    UPDATE_RestoreTerminal();
    if (pstOption->usCheckFlag != 0) {
        UPDATE_LOG("load or update failed!,err is %d\n", iRet);
        pstOption->usRebootFlag = 0;
        UPDATE_CleanTmpFiles();
    } else {
        UPDATE_LOG("Update failed. System reboot soon...\n");
        pstOption->usRebootFlag = 1;
        pstOption->usCheckFlag = 0;
    }
}

int UPDATE_Main(int argc, char **argv)
{
    memset(szLeftoverArgs, 0, sizeof(szLeftoverArgs));
    g_iEndCode = 0;
    g_iProgress = 0;
    g_iCheckDone = 0;
    g_stDownloadStat = DOWNLOAD_STAT_S{};

    if (argc <= 1) {
        UPDATE_PrintUsage();
        return UPDATE_ERR_FAIL;
    }
    if (FUNC_IsNotOption(argv[1]) != 0) {
        APPLET_MAIN_PF pfnApplet = UPDATE_FindApplet(argv[1]);
        if (pfnApplet != nullptr) {
            return pfnApplet(argc - 1, argv + 1);
        }
    }

    (void)UPDATE_InitBoardInfo();

    // The record is used by the worker until the process ends, so it is released only on the roads
    // where no worker runs.
    auto *pstOption = static_cast<UPDATE_OPTION_S *>(calloc(1, sizeof(UPDATE_OPTION_S)));
    if (pstOption == nullptr) {
        (void)FUNC_System(UPDATE_GetRebootCmd().c_str());
        return UPDATE_ERR_NOMEM;
    }

    if (UPDATE_ParseArgs(argc, argv, pstOption, szLeftoverArgs) != 0) {
        if (UPDATE_RefuseRunningUpdate()) {
            free(pstOption);
            return UPDATE_ERR_FAIL;
        }
        // The packaged updater is the package's own tool: words it does not know either cannot be handed
        // to yet another updater (that would be itself again, without end). They are a usage error.
        if (UPDATE_RunsAsPackagedUpdater()) {
            if (szLeftoverArgs[0] != '\0') {
                printf("update: words not understood: %s\n", szLeftoverArgs);
            }
            UPDATE_PrintUsage();
            free(pstOption);
            return UPDATE_ERR_FAIL;
        }
        int iRet = UPDATE_GetFile(pstOption, szLeftoverArgs);
        free(pstOption);
        return iRet;
    }

    if (pstOption->usUpdateType == 0) {
        if (pstOption->usPrintMode == PRINT_MODE_INNER) {
            UPDATE_PrintVersionInfo(PRINT_MODE_INNER);
        } else if (pstOption->usPrintMode == PRINT_MODE_VERSION_ALT || pstOption->usPrintMode == PRINT_MODE_VERSION) {
            UPDATE_PrintVersionInfo(PRINT_MODE_VERSION);
        } else if (pstOption->usPrintMode == PRINT_MODE_USAGE) {
            UPDATE_PrintUsage();
        }
        free(pstOption);
        fflush(stdout);
        return UPDATE_OK;
    }

    if (UPDATE_RefuseRunningUpdate()) {
        free(pstOption);
        return UPDATE_ERR_FAIL;
    }

    // A run that is about to copy itself to RAM leaves the run log alone: its copy first makes sure that
    // no other update runs, and only then deletes the log of the previous run. So a second start never
    // deletes the log of the update that is running.
    const bool bInRam = UPDATE_RunsFromRam();
    if (bInRam && UPDATE_RefuseSecondInstance(argv[0])) {
        free(pstOption);
        return UPDATE_ERR_FAIL;
    }
    if (bInRam && (pstOption->usUpdateType & UPDATE_TYPE_UPDATER) != 0) {
        (void)FUNC_System("rm -rf " UPDATE_RUN_LOG_PATH);
    }
    UPDATE_CloseLog();
    g_pfUpdateLog = fopen(UPDATE_RUN_LOG_PATH, "a+e"); // not inherited by the commands it runs
    if (g_pfUpdateLog == nullptr) {
        printf("Open log file %s failed\n", UPDATE_RUN_LOG_PATH);
        fflush(stdout);
    }

    if (UPDATE_RelocateSelf(argv) != 0) {
        free(pstOption);
        (void)FUNC_System(UPDATE_GetRebootCmd().c_str());
        return UPDATE_ERR_FAIL;
    }

    PROGRESS_Init(&g_stProgressBar, "", 50, 1);

    UPDATE_LogStart(argc, argv, pstOption);

    int iRet = UPDATE_CheckRemoteAddr(pstOption);
    if (iRet != 0) {
        free(pstOption);
        UPDATE_CloseLog();
        return iRet;
    }

    bool bWorkerEnded = true; // no worker on the -debug road
    if (pstOption->usDebugFlag == 1) {
        iRet = UPDATE_DebugSingleImage(pstOption);
        if (iRet != 0) {
            UPDATE_LOG("load or update failed!\n");
            const std::string strReboot = UPDATE_GetRebootCmd(); // while the run log can still say why
            free(pstOption);
            UPDATE_CloseLog();
            UPDATE_CleanTmpFiles();
            (void)FUNC_System(strReboot.c_str());
            return iRet;
        }
    } else {
        if (UPDATE_InitMutex() != 0) {
            UPDATE_LOG("Init mutex failed!\n");
            const std::string strReboot = UPDATE_GetRebootCmd();
            free(pstOption);
            UPDATE_CloseLog();
            (void)FUNC_System(strReboot.c_str());
            return UPDATE_ERR_FAIL;
        }
        iRet = UPDATE_StartWorker(UPDATE_LoadUpdate, pstOption);
        if (iRet != 0) {
            UPDATE_LOG("load or update failed!\n");
            const std::string strReboot = UPDATE_GetRebootCmd();
            free(pstOption);
            UPDATE_CloseLog();
            (void)FUNC_System(strReboot.c_str());
            return iRet;
        }
        iRet = UPDATE_WatchProgress();
        if (iRet != 0) {
            UPDATE_HandleWatchFailure(iRet, pstOption);
        }
        // After its last progress report the worker still writes the history record and its last
        // line: the run ends only when they are complete.
        bWorkerEnded = UPDATE_WaitWorkerEnd(iRet == 0 ? UPDATE_WORKER_END_WAIT : 1);
    }

    if (iRet == 0) {
        UPDATE_ReportSuccess(pstOption);
    }
    if (pstOption->usRebootFlag == 1 && pstOption->usCheckFlag == 0) {
        if (iRet == 0) {
            UPDATE_LOG("Update success. System reboot now... function sleep(3)\n");
        }
        sleep(3);
        (void)FUNC_System(UPDATE_GetRebootCmd().c_str());
    }
    // A worker that has not ended (a stalled run) may still use the record and the log: they are then
    // left to the end of the process.
    if (bWorkerEnded) {
        free(pstOption);
        UPDATE_CloseLog();
    }
    return iRet;
}
