// Progress reporting, the console bar, the worker thread and the watch loop.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "progress.h"
#include "download.h"
#include "update_io.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

int g_iEndCode = 0;
int g_iProgress = 0;
int g_iCheckDone = 0;
pthread_mutex_t g_mutexProgress = PTHREAD_MUTEX_INITIALIZER;
PROGRESS_BAR_S g_stProgressBar {};

// Open long waits; guarded by g_mutexProgress like the watch values.
static int s_iLongWaits = 0;

static UPDATE_WATCH_POLL_PF s_pfnWatchPoll = nullptr;
static int s_iStallLimit = UPDATE_STALL_LIMIT;
static int s_iWatchPeriod = UPDATE_WATCH_PERIOD;

// Signalled under g_mutexProgress when the run reaches an ending, so that the watch loop's wait between
// two polls ends at once. It runs on the monotonic clock when the system offers it (a clock set while
// the loop waits must not stretch the wait); s_iEndCondClock is the clock its waits are timed on.
static clockid_t s_iEndCondClock = CLOCK_REALTIME;

static pthread_cond_t *UPDATE_EndCond()
{
    static pthread_cond_t *s_pstCond = [] {
        static pthread_cond_t s_stCond;
        pthread_condattr_t stAttr;
        if (pthread_condattr_init(&stAttr) == 0) {
            if (pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&s_stCond, &stAttr) == 0) {
                s_iEndCondClock = CLOCK_MONOTONIC;
            }
            pthread_condattr_destroy(&stAttr);
        }
        if (s_iEndCondClock != CLOCK_MONOTONIC) {
            (void)pthread_cond_init(&s_stCond, nullptr);
        }
        return &s_stCond;
    }();
    return s_pstCond;
}

// One of the endings that the watch loop returns on; called with g_mutexProgress held.
static bool UPDATE_HasEnded() { return g_iEndCode != 0 || g_iCheckDone == 1 || g_iProgress > 99; }

// ---------------------------------------------------------------------------
// Console bar.
// ---------------------------------------------------------------------------
void PROGRESS_Init(PROGRESS_BAR_S *pstBar, const char *pszTitle, int iWidth, int iStyle)
{
    if (pstBar == nullptr) {
        return;
    }
    pstBar->cFill = '#';
    pstBar->pszTitle = pszTitle;
    pstBar->iStyle = iStyle;
    pstBar->iWidth = iWidth;
    pstBar->fStep = iWidth > 0 ? 100.0f / static_cast<float>(iWidth) : 0.0f;
    pstBar->pszBar = nullptr;
    if (iWidth <= 0) {
        return; // a bar without cells draws nothing
    }
    // Lives until the process ends. Style 2 prints exactly the filled cells, so it starts empty.
    auto *pszBar = static_cast<char *>(malloc(static_cast<size_t>(iWidth) + 1));
    if (pszBar == nullptr) {
        return;
    }
    if (iStyle == 2) {
        memset(pszBar, 0, static_cast<size_t>(iWidth) + 1);
    } else {
        memset(pszBar, ' ', static_cast<size_t>(iWidth));
        pszBar[iWidth] = '\0';
    }
    pstBar->pszBar = pszBar;
}

void PROGRESS_Show(PROGRESS_BAR_S *pstBar, float fFraction)
{
    if (pstBar == nullptr || pstBar->pszBar == nullptr || pstBar->iWidth <= 0) {
        return;
    }
    // Cells to fill, never more than the bar has (a value above 100 fills it, NaN fills nothing).
    const float fCells = static_cast<float>(pstBar->iWidth) * fFraction;
    int iCells = 0;
    if (fCells >= static_cast<float>(pstBar->iWidth)) {
        iCells = pstBar->iWidth;
    } else if (fCells > 0.0f) {
        iCells = static_cast<int>(fCells);
    }
    const int iShown = static_cast<int>(static_cast<float>(iCells) * pstBar->fStep);
    const char *pszTitle = pstBar->pszTitle != nullptr ? pstBar->pszTitle : "";

    switch (pstBar->iStyle) {
    case 0:
        printf("updating.....     \033[?25l\033[31m\033[1m%s%d%%\033[?25h\033[0m\r", pszTitle, iShown);
        break;
    case 1:
        memset(pstBar->pszBar, '#', static_cast<size_t>(iCells));
        printf("updating.....     \033[?25l\033[31m\033[1m%s[%-s] %d%%\033[?25h\033[0m\r", pszTitle, pstBar->pszBar,
               iShown);
        break;
    case 2:
        memset(pstBar->pszBar, ' ', static_cast<size_t>(iCells));
        printf("updating.....     \033[?25l\033[31m\033[1m%s\033[41m %d%% %s\033[?25h\033[0m\r", pszTitle, iShown,
               pstBar->pszBar);
        break;
    default:
        return;
    }
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Progress protocol.
// ---------------------------------------------------------------------------

static char s_szProgressFile[128] = UPDATE_PROGRESS_FILE;

void UPDATE_SetProgressFile(const char *pszPath)
{
    const char *pszName = pszPath != nullptr ? pszPath : UPDATE_PROGRESS_FILE;
    if (strlen(pszName) < sizeof(s_szProgressFile)) {
        snprintf(s_szProgressFile, sizeof(s_szProgressFile), "%s", pszName);
    }
}

// What every report does besides the store: the progress file for other programs and the bar. Other
// programs of the device read the file, so it is readable by all; the shell's ">" writes it only once
// it is this tool's own file.
static void UPDATE_ShowProgress(uint32_t ulPercent)
{
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "echo %u > %s", ulPercent, s_szProgressFile) == 0) {
        (void)FUNC_SystemInto(szCmd, s_szProgressFile, FUNC_FRESH_MODE_SHARED);
    }
    PROGRESS_Show(&g_stProgressBar, static_cast<float>(ulPercent) / 100.0f);
}

void UPDATE_SetProgress(int iEndCode, int iPercent, int iCheckDone)
{
    pthread_cond_t *pstEndCond = UPDATE_EndCond();
    pthread_mutex_lock(&g_mutexProgress);
    if (iEndCode != 0) {
        g_iEndCode = iEndCode;
    } else {
        g_iProgress = iPercent;
        g_iCheckDone = iCheckDone;
    }
    if (UPDATE_HasEnded()) {
        pthread_cond_broadcast(pstEndCond);
    }
    pthread_mutex_unlock(&g_mutexProgress);
}

void UPDATE_ReportProgress(uint32_t ulPercent)
{
    if (ulPercent <= UPDATE_PROGRESS_DONE && g_stDownloadStat.szUrl[0] != '\0') {
        DOWNLOAD_MergeRate(&ulPercent);
    }
    UPDATE_ShowProgress(ulPercent);
    if (ulPercent == UPDATE_PROGRESS_END) {
        UPDATE_SetProgress(UPDATE_ERR_FAIL, 0, 0);
    } else {
        UPDATE_SetProgress(0, static_cast<int>(ulPercent), 0);
    }
}

void UPDATE_NotifyEnd(int iEndCode)
{
    UPDATE_ShowProgress(UPDATE_PROGRESS_END);
    // The end mark's -1 and the given code in one store: a code of 0 still ends the run as a failure.
    pthread_cond_t *pstEndCond = UPDATE_EndCond();
    pthread_mutex_lock(&g_mutexProgress);
    g_iEndCode = iEndCode != 0 ? iEndCode : UPDATE_ERR_FAIL;
    pthread_cond_broadcast(pstEndCond);
    pthread_mutex_unlock(&g_mutexProgress);
}

bool UPDATE_BeginLongWait()
{
    pthread_mutex_lock(&g_mutexProgress);
    // Once the run has ended (the main thread then reboots), no step that a reboot must not cut begins.
    const bool bOpen = g_iEndCode == 0;
    if (bOpen) {
        ++s_iLongWaits;
    }
    pthread_mutex_unlock(&g_mutexProgress);
    return bOpen;
}

void UPDATE_EndLongWait()
{
    pthread_mutex_lock(&g_mutexProgress);
    if (s_iLongWaits > 0) {
        --s_iLongWaits;
    }
    pthread_mutex_unlock(&g_mutexProgress);
}

// ---------------------------------------------------------------------------
// Watch loop and worker.
// ---------------------------------------------------------------------------
void UPDATE_SetWatchTiming(UPDATE_WATCH_POLL_PF pfnPoll, int iStallLimit)
{
    s_pfnWatchPoll = pfnPoll;
    s_iStallLimit = iStallLimit;
}

void UPDATE_SetWatchPeriod(int iSeconds) { s_iWatchPeriod = iSeconds > 0 ? iSeconds : UPDATE_WATCH_PERIOD; }

// Waits out the poll period, or less when the run reaches an ending meanwhile: the mutex is released
// while the loop waits, and a report that is no ending does not shorten the period, so the stall count
// still counts whole periods.
static void UPDATE_WatchSleep()
{
    if (s_pfnWatchPoll != nullptr) {
        s_pfnWatchPoll();
        return;
    }
    pthread_cond_t *pstEndCond = UPDATE_EndCond();
    struct timespec stDeadline {};
    (void)clock_gettime(s_iEndCondClock, &stDeadline);
    stDeadline.tv_sec += s_iWatchPeriod;

    pthread_mutex_lock(&g_mutexProgress);
    int iWait = 0;
    while (!UPDATE_HasEnded() && iWait == 0) {
        iWait = pthread_cond_timedwait(pstEndCond, &g_mutexProgress, &stDeadline);
    }
    pthread_mutex_unlock(&g_mutexProgress);
    if (iWait == 0 || iWait == ETIMEDOUT) {
        return;
    }
    // The wait itself failed: the rest of the period is slept out.
    while (clock_nanosleep(s_iEndCondClock, TIMER_ABSTIME, &stDeadline, nullptr) == EINTR) {
    }
}

// Gives the run up on the stall limit, unless a long wait has begun meanwhile: the stall is stored as
// the run's end code, so that the worker begins no long wait after it. False: the run goes on.
static bool UPDATE_GiveUpOnStall()
{
    pthread_mutex_lock(&g_mutexProgress);
    const bool bGiveUp = s_iLongWaits == 0;
    if (bGiveUp && g_iEndCode == 0) {
        g_iEndCode = UPDATE_ERR_STALL;
    }
    pthread_mutex_unlock(&g_mutexProgress);
    return bGiveUp;
}

int UPDATE_WatchProgress()
{
    UPDATE_LOG("Begin to start watch!\n");
    int iBest = 0;
    int iIdle = 0;
    for (;;) {
        pthread_mutex_lock(&g_mutexProgress);
        const int iEndCode = g_iEndCode;
        const int iCheckDone = g_iCheckDone;
        const int iProgress = g_iProgress;
        const bool bLongWait = s_iLongWaits > 0;
        pthread_mutex_unlock(&g_mutexProgress);

        if (iEndCode != 0) {
            return iEndCode;
        }
        if (iCheckDone == 1) {
            return UPDATE_OK;
        }
        if (iProgress > 99) {
            return UPDATE_OK;
        }
        if (iProgress > iBest) {
            iBest = iProgress;
            iIdle = 0;
        } else if (bLongWait) {
            iIdle = 0;
        } else {
            ++iIdle;
        }
        UPDATE_WatchSleep();
        if (iIdle > s_iStallLimit) {
            if (UPDATE_GiveUpOnStall()) {
                return UPDATE_ERR_STALL;
            }
            iIdle = 0;
        }
    }
}

int UPDATE_InitMutex() { return pthread_mutex_init(&g_mutexProgress, nullptr); }

int UPDATE_StartWorker(UPDATE_WORKER_PF pfnWorker, UPDATE_OPTION_S *pstOption)
{
    if (pfnWorker == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return UPDATE_ERR_FAIL;
    }
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&stAttr);
        return UPDATE_ERR_FAIL;
    }
    pthread_t tid;
    if (pthread_create(&tid, &stAttr, pfnWorker, pstOption) != 0) {
        pthread_attr_destroy(&stAttr);
        return UPDATE_ERR_FAIL;
    }
    pthread_attr_destroy(&stAttr);
    return UPDATE_OK;
}
