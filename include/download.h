// HTTP download of the update package and the download status file.
// The status record DOWNLOAD_STAT_S and g_stDownloadStat are declared in engine.h.
#ifndef DOWNLOAD_H
#define DOWNLOAD_H

#include "engine.h"

#include <cstddef>
#include <cstdint>

#define DOWNLOAD_OUT_FILE "/tmp/Program.bin"
#define DOWNLOAD_STAT_FILE "/tmp/download_stat.log"
#define DOWNLOAD_STAT_FMT "Stat:%u,DownladRate:%u"

// Download states (ulStat), as written to the status file.
enum : uint32_t {
    DOWNLOAD_STAT_OK = 0,        // running, or finished with enough data
    DOWNLOAD_STAT_INIT = 1,      // set up, no data yet
    DOWNLOAD_STAT_TOO_SMALL = 2, // finished, but not above DOWNLOAD_MIN_SIZE - 1 bytes
    DOWNLOAD_STAT_FAILED = 4,    // failed; also what a missing status file reads as
    DOWNLOAD_STAT_UNREAD = 5,    // the status file exists but could not be opened
};

enum : int64_t { DOWNLOAD_MIN_SIZE = 10240 }; // a package has at least this many bytes

// Downloads pszUrl to /tmp/Program.bin, a file made afresh in place of whatever stood at that name (the
// caller decides whether a package already there is taken instead). Results: 0 the package is there;
// DOWNLOAD_STAT_TOO_SMALL or DOWNLOAD_STAT_FAILED; -1, -3 or -6 when the set-up failed.
[[nodiscard]] int DOWNLOAD_CloudPackage(const char *pszUrl);

// Clears the record (state INIT) and writes the status file. 0, -1 no record, -3 open, -6 write.
[[nodiscard]] int DOWNLOAD_InitStat(DOWNLOAD_STAT_S *pstStat);

// Writes g_stDownloadStat's state and rate to the status file, then reports progress 0 (which the
// blend turns into half the rate, or into the end of the run for a failure state). 0, or -1.
[[nodiscard]] int DOWNLOAD_WriteStat();

// The transfer with resume after a time-out while data still comes. Result: the final state 0, 2
// or 4; -1 when the output file cannot be opened or no transfer handle can be made.
[[nodiscard]] int DOWNLOAD_HttpGet(DOWNLOAD_STAT_S *pstStat);

// Library callbacks (libcurl's write and transfer-information callbacks; byte counts are 64-bit).
size_t DOWNLOAD_WriteCallback(char *pData, size_t ulSize, size_t ulCount, void *pvStream);
int DOWNLOAD_ProgressCallback(void *pvData, int64_t llTotal, int64_t llNow, int64_t llUpTotal, int64_t llUpNow);

// The blend of the download rate into a reported percent; a failure state turns it into 101.
void DOWNLOAD_MergeRate(uint32_t *pulPercent);

// Reads the status file: a missing file gives state 4; an unopenable one leaves both outputs as they are.
void DOWNLOAD_ReadStat(uint32_t *pulRate, uint32_t *pulStat);

// The transfer's two judgements. An attempt is resumed after a time-out that moved data but not the
// whole attempt; a finished download is too small when the whole file (the last attempt's start
// plus its content length) has fewer than DOWNLOAD_MIN_SIZE bytes, or no content length was sent.
[[nodiscard]] bool DOWNLOAD_ShouldResume(int iCurlCode, int64_t llReceived, int64_t llLength);
[[nodiscard]] bool DOWNLOAD_IsTooSmall(int64_t llResumeFrom, int64_t llLastLength);

// For tests and the benchmark: other output and status files (nullptr restores the fixed paths),
// and the low-speed time in seconds (30 restores it). Paths are program-chosen, at most 127 bytes.
[[nodiscard]] int DOWNLOAD_SetPaths(const char *pszOutFile, const char *pszStatFile);
void DOWNLOAD_SetLowSpeedTime(long lSeconds);

#endif
