// Placeholder until this step of the tool is built: every road through it fails clearly.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "install.h"
#include "applets.h"

#include <cstdio>
#include <cstdlib>

[[noreturn]] static void UPDATE_NotAvailable(const char *pszWhat)
{
    printf("%s: not available in this build\n", pszWhat);
    fflush(stdout);
    exit(255);
}

int g_iEndCode = 0;
int g_iProgress = 0;
int g_iCheckDone = 0;
pthread_mutex_t g_mutexProgress = PTHREAD_MUTEX_INITIALIZER;
PROGRESS_BAR_S g_stProgressBar {};
void PROGRESS_Init(PROGRESS_BAR_S *, const char *, int, int) {}
int UPDATE_InitMutex() { return 0; }
int UPDATE_StartWorker(UPDATE_WORKER_PF, UPDATE_OPTION_S *) { UPDATE_NotAvailable("update worker"); }
int UPDATE_WatchProgress() { UPDATE_NotAvailable("watch loop"); }
