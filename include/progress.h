// Progress protocol between the worker and the watch loop, the progress file and the console bar.
// The shared values, the mutex, the bar record and the worker start are declared in engine.h.
#ifndef PROGRESS_H
#define PROGRESS_H

#include "engine.h"

#include <cstdint>

#define UPDATE_PROGRESS_FILE "/tmp/update_rate.log"

// The progress file's name, for tests (nullptr restores UPDATE_PROGRESS_FILE). At most 127 characters;
// a longer name is refused and the old one kept.
void UPDATE_SetProgressFile(const char *pszPath);

enum : uint32_t {
    UPDATE_PROGRESS_DONE = 100, // success
    UPDATE_PROGRESS_END = 101,  // the end of a failed run: stores the end code -1
};

// Idle polls the watch loop allows in a row; it gives up after one more. The loop polls once per
// period (seconds), and at once when the run reaches an ending.
enum : int { UPDATE_STALL_LIMIT = 600, UPDATE_WATCH_PERIOD = 1 };

// Reports a percent (0..100) or the end mark 101: progress file, console bar, watch state. While an
// HTTP download of this process is set up, a percent is blended with the download rate first.
void UPDATE_ReportProgress(uint32_t ulPercent);

// Stores under g_mutexProgress: a non-zero end code alone, otherwise the percent and the check-done flag.
void UPDATE_SetProgress(int iEndCode, int iPercent, int iCheckDone);

// Ends the run as a failure: progress file and bar at 101, and the end code (-1 for 0) stored in one
// hold of the mutex, so that the watch loop never sees an interim value.
void UPDATE_NotifyEnd(int iEndCode);

// Draws the bar for a fraction (percent / 100). Fractions above 1 fill all cells and show 100 percent;
// a bar without cells (not set up, or set up without memory) draws nothing.
void PROGRESS_Show(PROGRESS_BAR_S *pstBar, float fFraction);

// A step that reports no progress for a long time (the packaged updater running, a BIOS flash) marks
// its wait: while at least one wait is open the watch loop's stall count stays at 0, so the run is
// never ended on the stall limit in the middle of such a step, and the count starts anew when the
// last wait closes. Waits nest; every Begin that opened a wait needs one End. An end code, check-done
// or 100 percent still ends the loop during a wait. Once the run has an end code (also the stall,
// which the loop stores as the end code when it gives up), Begin opens nothing and returns false:
// the main thread is about to reboot, and such a step must not begin.
[[nodiscard]] bool UPDATE_BeginLongWait();
void UPDATE_EndLongWait();

// Watch timing, for tests: pfnPoll replaces the one-second sleep after every poll (nullptr restores
// it), iStallLimit the idle-poll limit (UPDATE_STALL_LIMIT restores it).
using UPDATE_WATCH_POLL_PF = void (*)();
void UPDATE_SetWatchTiming(UPDATE_WATCH_POLL_PF pfnPoll, int iStallLimit);
// The wait between two polls when no pfnPoll replaces it, for tests (0 restores one second).
void UPDATE_SetWatchPeriod(int iSeconds);

#endif
