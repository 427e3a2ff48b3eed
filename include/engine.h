// Entry points of the update engine that the process entry and other modules call.
// Each area keeps its own declarations here, in its own section.
#ifndef ENGINE_H
#define ENGINE_H

#include "drv.h"
#include "update.h"

#include <cstdint>
#include <pthread.h>
#include <string>

// ----- process entry and applets ------------------------------------------------------------
// The reboot line: the device's reboot program, then the system's reboot, then the board reset.
#define UPDATE_REBOOT_PROGRAM "/tmp/reboot"
#define UPDATE_REBOOT_CMD_HEAD "sleep 3;"
#define UPDATE_REBOOT_CMD_TAIL "sleep 1;reboot;sleep 2;echo r > " UPDATE_PROC_BOARD_RESET
#define UPDATE_REBOOT_CMD UPDATE_REBOOT_CMD_HEAD UPDATE_REBOOT_PROGRAM ";" UPDATE_REBOOT_CMD_TAIL
#define UPDATE_TOOL_VERSION "v2.01"

// The reboot line to run now, the one place every reboot takes it from: UPDATE_REBOOT_CMD when the
// reboot program is the running user's own regular file that nobody else may write, with one name;
// otherwise the same line without the program (its pauses, the system's reboot and the board reset),
// and the run log says why. Asked right before the line runs, while the run log is still open.
std::string UPDATE_GetRebootCmd();
// For tests: the reboot program that is checked and named in the line (nullptr restores
// UPDATE_REBOOT_PROGRAM).
void UPDATE_SetRebootProgram(const char *pszPath);

int UPDATE_Main(int argc, char **argv);
int FUNC_IsNotOption(const char *pszWord);
int FUNC_CountPid(const char *pszName);
void UPDATE_LogStart(int argc, char **argv, const UPDATE_OPTION_S *pstOption);
void UPDATE_HandleWatchFailure(int iRet, UPDATE_OPTION_S *pstOption);

// ----- command line ---------------------------------------------------------------------------
#define UPDATE_LEFTOVER_LEN 512
[[nodiscard]] int UPDATE_ParseArgs(int argc, char **argv, UPDATE_OPTION_S *pstOption, char *pszLeftover);
// True when a leftover word did not fit szLeftoverArgs and was left out.
bool UPDATE_LeftoverArgsCut();
void UPDATE_PrintUsage();
[[nodiscard]] int FUNC_CheckIpAddr(const char *pszAddr);
[[nodiscard]] int UPDATE_CheckRemoteAddr(const UPDATE_OPTION_S *pstOption);

// ----- board record ---------------------------------------------------------------------------
[[nodiscard]] int UPDATE_InitBoardInfo();
const UPDATE_INFO_TAB_S *PART_FindUpdateInfo(int iId);
const PART_GEOMETRY_TAB_S *PART_FindGeometry(int iId);
[[nodiscard]] int PART_GetUpdateInfo(UPDATE_INFO_S **ppstInfo);
int FUNC_GetSsdName(char *pszName); // pszName holds at least 9 bytes
int FUNC_ReadSsdName(const char *pszNameFile, char *pszName); // the reading half of FUNC_GetSsdName
void FUNC_SetDiskNameFile(const char *pszPath); // for tests; nullptr restores UPDATE_DISK_NAME_FILE
void UPDATE_SetDiskName(const char *pszDisk); // partition device names of the selected record

// ----- progress, worker and watch loop --------------------------------------------------------
extern int g_iEndCode;
extern int g_iProgress;
extern int g_iCheckDone;
extern pthread_mutex_t g_mutexProgress;

struct PROGRESS_BAR_S {
    char cFill;
    const char *pszTitle;
    int iStyle;
    int iWidth;
    float fStep;
    char *pszBar;
};
extern PROGRESS_BAR_S g_stProgressBar;

void PROGRESS_Init(PROGRESS_BAR_S *pstBar, const char *pszTitle, int iWidth, int iStyle);
[[nodiscard]] int UPDATE_InitMutex();
using UPDATE_WORKER_PF = void *(*)(void *);
[[nodiscard]] int UPDATE_StartWorker(UPDATE_WORKER_PF pfnWorker, UPDATE_OPTION_S *pstOption);
[[nodiscard]] int UPDATE_WatchProgress();

// ----- HTTP download --------------------------------------------------------------------------
struct DOWNLOAD_STAT_S {
    double dTotal;
    double dNow;
    uint32_t ulRate;
    uint32_t ulStat;
    char szUrl[256];
    char szOutFile[128];
};
extern DOWNLOAD_STAT_S g_stDownloadStat;

// ----- device information ---------------------------------------------------------------------
void UPDATE_PrintVersionInfo(int iMode);

// ----- relocation and stage 1 -----------------------------------------------------------------
[[nodiscard]] int UPDATE_RelocateSelf(char **argv);
[[nodiscard]] int UPDATE_GetFile(UPDATE_OPTION_S *pstOption, const char *pszLeftover);

// ----- housekeeping ---------------------------------------------------------------------------
void UPDATE_CleanTmpFiles();

// ----- worker body and image loop -------------------------------------------------------------
void *UPDATE_LoadUpdate(void *pvOption);
void UPDATE_ReportSuccess(const UPDATE_OPTION_S *pstOption);

#endif
