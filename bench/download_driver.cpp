// Runs the package download once against a URL and prints how long it took, for bench/download.sh.
//   download_driver URL OUTFILE STATFILE [--no-shell]
// --no-shell replaces the shell runner with a counter, to show what the progress file's shell runs cost.
#include "download.h"
#include "progress.h"
#include "update_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>

static long s_lCmds = 0;

static int FUNC_CountCmd(const char *) { return ++s_lCmds, 0; }

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL OUTFILE STATFILE [--no-shell]\n", argv[0]);
        return 2;
    }
    if (DOWNLOAD_SetPaths(argv[2], argv[3]) != 0) {
        fprintf(stderr, "paths too long\n");
        return 2;
    }
    if (argc > 4 && strcmp(argv[4], "--no-shell") == 0) {
        FUNC_SetSystemHook(FUNC_CountCmd);
    }
    PROGRESS_Init(&g_stProgressBar, "", 50, 1); // the run's bar, drawn on every report as on the device

    auto tStart = std::chrono::steady_clock::now();
    int iRet = DOWNLOAD_CloudPackage(argv[1]);
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    fprintf(stderr, "%d %.3f %ld\n", iRet, dSeconds, s_lCmds);
    return iRet == 0 ? 0 : 1;
}
