// HTTP download of the update package, the download status file and the blend of the download rate
// into the run's progress.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update_io.h"
#include "download.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

static_assert(std::is_same<curl_off_t, int64_t>::value, "the transfer callback takes 64-bit byte counts");

DOWNLOAD_STAT_S g_stDownloadStat {};

static char s_szOutFile[128] = DOWNLOAD_OUT_FILE;
static char s_szStatFile[128] = DOWNLOAD_STAT_FILE;
static long s_lLowSpeedTime = 30;

enum : size_t { DOWNLOAD_TEXT_LEN = 1000 };

int DOWNLOAD_SetPaths(const char *pszOutFile, const char *pszStatFile)
{
    const char *pszOut = pszOutFile != nullptr ? pszOutFile : DOWNLOAD_OUT_FILE;
    const char *pszStat = pszStatFile != nullptr ? pszStatFile : DOWNLOAD_STAT_FILE;
    if (strlen(pszOut) >= sizeof(s_szOutFile) || strlen(pszStat) >= sizeof(s_szStatFile)) {
        return UPDATE_ERR_FAIL;
    }
    snprintf(s_szOutFile, sizeof(s_szOutFile), "%s", pszOut);
    snprintf(s_szStatFile, sizeof(s_szStatFile), "%s", pszStat);
    return UPDATE_OK;
}

void DOWNLOAD_SetLowSpeedTime(long lSeconds) { s_lLowSpeedTime = lSeconds; }

// Removes the package and the status file after a failed download.
static void DOWNLOAD_RemoveFiles()
{
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -rf %s %s", s_szOutFile, s_szStatFile) == 0) {
        (void)FUNC_System(szCmd);
    }
}

// Replaces the whole content of the open status file with the text.
static bool DOWNLOAD_PutText(int iFd, const char *pszText, size_t ulLen)
{
    return FUNC_PwriteFull(iFd, pszText, ulLen, 0) == 0 && ftruncate(iFd, static_cast<off_t>(ulLen)) == 0;
}

// The status file is read by other programs of the device: readable by all, written by this tool
// alone. It is written only when it is this tool's own file with one name; anything else at its name (a
// link, a hard link, another user's file, a FIFO) is removed and the file made afresh.
static int DOWNLOAD_OpenStatFile()
{
    return FUNC_OpenOwnOrFresh(s_szStatFile, O_WRONLY | O_SYNC, FUNC_FRESH_MODE_SHARED);
}

// ---------------------------------------------------------------------------
// Status record and file.
// ---------------------------------------------------------------------------
int DOWNLOAD_InitStat(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        UPDATE_LOG("Invalid param.");
        return UPDATE_ERR_FAIL;
    }
    pstStat->dTotal = 0;
    pstStat->dNow = 0;
    pstStat->ulStat = DOWNLOAD_STAT_INIT;
    pstStat->ulRate = 0;
    memset(pstStat->szUrl, 0, sizeof(pstStat->szUrl));
    memset(pstStat->szOutFile, 0, sizeof(pstStat->szOutFile));

    char szText[DOWNLOAD_TEXT_LEN];
    int iLen = snprintf(szText, sizeof(szText), DOWNLOAD_STAT_FMT, pstStat->ulStat, pstStat->ulRate);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szText)) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(DOWNLOAD_TEXT_LEN), iLen);
        return UPDATE_ERR_FAIL;
    }
    int iFd = DOWNLOAD_OpenStatFile();
    if (iFd < 0) {
        UPDATE_LOG("failed to open");
        return UPDATE_ERR_OPEN;
    }
    if (!DOWNLOAD_PutText(iFd, szText, static_cast<size_t>(iLen))) {
        UPDATE_LOG("failed to write");
        close(iFd);
        return UPDATE_ERR_WRITE;
    }
    close(iFd);
    return UPDATE_OK;
}

int DOWNLOAD_WriteStat()
{
    pthread_mutex_lock(&g_mutexProgress);
    const uint32_t ulStat = g_stDownloadStat.ulStat;
    const uint32_t ulRate = g_stDownloadStat.ulRate;
    pthread_mutex_unlock(&g_mutexProgress);

    char szText[DOWNLOAD_TEXT_LEN];
    int iLen = snprintf(szText, sizeof(szText), DOWNLOAD_STAT_FMT, ulStat, ulRate);
    int iFd = DOWNLOAD_OpenStatFile();
    if (iFd < 0) {
        UPDATE_LOG("failed to open");
        return UPDATE_ERR_FAIL;
    }
    // The lock serves the other programs that read the file; without it the text is not written.
    if (flock(iFd, LOCK_EX) == 0) {
        if (!DOWNLOAD_PutText(iFd, szText, static_cast<size_t>(iLen))) {
            UPDATE_LOG("failed to write");
            flock(iFd, LOCK_UN);
            close(iFd);
            return UPDATE_ERR_FAIL;
        }
        flock(iFd, LOCK_UN);
    }
    close(iFd);
    UPDATE_ReportProgress(0);
    return UPDATE_OK;
}

void DOWNLOAD_ReadStat(uint32_t *pulRate, uint32_t *pulStat)
{
    unsigned int uiStat = DOWNLOAD_STAT_OK;
    unsigned int uiRate = 0;
    // One open, which neither follows a link nor waits on a FIFO planted at the name: what is not a
    // regular file there is no status file, as a missing one is.
    FD_GUARD_S stFd(FUNC_OpenToJudge(s_szStatFile));
    struct stat stStat {};
    if (stFd.iFd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) {
        UPDATE_LOG("failed to open");
        return;
    }
    if (stFd.iFd < 0 || fstat(stFd.iFd, &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
        uiStat = DOWNLOAD_STAT_FAILED;
    } else {
        FILE *pfStat = fdopen(stFd.iFd, "r");
        if (pfStat == nullptr) {
            UPDATE_LOG("failed to open");
            return;
        }
        stFd.iFd = -1;
        (void)fscanf(pfStat, DOWNLOAD_STAT_FMT, &uiStat, &uiRate);
        fclose(pfStat);
    }
    if (pulRate != nullptr) {
        *pulRate = uiRate;
    }
    if (pulStat != nullptr) {
        *pulStat = uiStat;
    }
}

void DOWNLOAD_MergeRate(uint32_t *pulPercent)
{
    if (pulPercent == nullptr) {
        return;
    }
    uint32_t ulRate = 0;
    uint32_t ulStat = DOWNLOAD_STAT_UNREAD;
    DOWNLOAD_ReadStat(&ulRate, &ulStat);
    if (ulStat == DOWNLOAD_STAT_OK || ulStat == DOWNLOAD_STAT_INIT) {
        *pulPercent = (*pulPercent + ulRate) / 2;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]\n", ulStat);
    DOWNLOAD_RemoveFiles();
    *pulPercent = UPDATE_PROGRESS_END;
}

// ---------------------------------------------------------------------------
// Library callbacks.
// ---------------------------------------------------------------------------
size_t DOWNLOAD_WriteCallback(char *pData, size_t ulSize, size_t ulCount, void *pvStream)
{
    auto *pfOut = static_cast<FILE *>(pvStream);
    size_t ulItems = fwrite(pData, ulSize, ulCount, pfOut);
    fflush(pfOut);
    usleep(1000);
    return ulItems;
}

int DOWNLOAD_ProgressCallback(void *, int64_t llTotal, int64_t llNow, int64_t, int64_t)
{
    // 100 x now / total, cut towards zero; 0 while the library knows no total.
    const double dRate = llTotal > 0 ? 100.0 * static_cast<double>(llNow) / static_cast<double>(llTotal) : 0.0;
    const uint32_t ulRate = dRate > 0.0 && dRate < 9.0e18 ? static_cast<uint32_t>(static_cast<int64_t>(dRate)) : 0;

    pthread_mutex_lock(&g_mutexProgress);
    g_stDownloadStat.ulStat = DOWNLOAD_STAT_OK;
    g_stDownloadStat.dTotal = static_cast<double>(llTotal);
    g_stDownloadStat.dNow = static_cast<double>(llNow);
    g_stDownloadStat.ulRate = ulRate;
    pthread_mutex_unlock(&g_mutexProgress);
    (void)DOWNLOAD_WriteStat();
    return 0;
}

// ---------------------------------------------------------------------------
// Transfer.
// ---------------------------------------------------------------------------
bool DOWNLOAD_ShouldResume(int iCurlCode, int64_t llReceived, int64_t llLength)
{
    return iCurlCode == CURLE_OPERATION_TIMEDOUT && llReceived != 0 && llLength != llReceived;
}

bool DOWNLOAD_IsTooSmall(int64_t llResumeFrom, int64_t llLastLength)
{
    return llLastLength < 0 || llResumeFrom + llLastLength < DOWNLOAD_MIN_SIZE;
}

int DOWNLOAD_HttpGet(DOWNLOAD_STAT_S *pstStat)
{
    int64_t llDone = 0; // bytes of all attempts so far

    // The package is fetched into a file of this run's own, never through what stood at the name.
    FILE *pfOut = FUNC_FOpenFresh(pstStat->szOutFile, FUNC_FRESH_MODE_DATA);
    if (pfOut == nullptr) {
        UPDATE_LOG("Fail to open file\n");
        return UPDATE_ERR_FAIL;
    }
    setvbuf(pfOut, nullptr, _IONBF, 0);

    char szUrl[256];
    snprintf(szUrl, sizeof(szUrl), "%s", pstStat->szUrl);
    CURL *pstCurl = curl_easy_init();
    if (pstCurl == nullptr) {
        fclose(pfOut);
        UPDATE_LOG("NULL pointer");
        return UPDATE_ERR_FAIL;
    }
    static char s_szProgressData[] = "*";
    curl_easy_setopt(pstCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, DOWNLOAD_WriteCallback);
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_TIME, s_lLowSpeedTime);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, pfOut);
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pstCurl, CURLOPT_XFERINFOFUNCTION, DOWNLOAD_ProgressCallback);
    curl_easy_setopt(pstCurl, CURLOPT_XFERINFODATA, s_szProgressData);
    curl_easy_setopt(pstCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_MAXREDIRS, 3L);

    CURLcode eRet;
    int64_t llFrom;        // where the last attempt started
    curl_off_t llLength;   // the last attempt's content length, -1 when none was sent
    for (;;) {
        llFrom = llDone;
        eRet = curl_easy_perform(pstCurl);
        long lResponse = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lResponse);
        if (eRet != CURLE_OK || lResponse != 200) {
            UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRet),
                       static_cast<int>(lResponse));
        }
        llLength = -1;
        curl_off_t llReceived = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength);
        curl_easy_getinfo(pstCurl, CURLINFO_SIZE_DOWNLOAD_T, &llReceived);
        llDone += llReceived;
        curl_easy_setopt(pstCurl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(llDone));
        if (!DOWNLOAD_ShouldResume(eRet, llReceived, llLength)) {
            break;
        }
    }

    if (eRet != CURLE_OK) {
        curl_easy_cleanup(pstCurl);
        pstStat->ulStat = DOWNLOAD_STAT_FAILED;
        fclose(pfOut);
        (void)DOWNLOAD_WriteStat();
        DOWNLOAD_RemoveFiles();
        UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRet));
        return DOWNLOAD_STAT_FAILED;
    }

    // Judged by the whole file: after a resume the last attempt fetched only its tail.
    if (!DOWNLOAD_IsTooSmall(llFrom, llLength)) {
        pstStat->ulStat = DOWNLOAD_STAT_OK;
    } else {
        pstStat->ulStat = DOWNLOAD_STAT_TOO_SMALL;
        (void)DOWNLOAD_WriteStat();
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    curl_easy_cleanup(pstCurl);
    fclose(pfOut);
    return static_cast<int>(pstStat->ulStat);
}

int DOWNLOAD_CloudPackage(const char *pszUrl)
{
    int iRet = DOWNLOAD_InitStat(&g_stDownloadStat);
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    snprintf(g_stDownloadStat.szUrl, sizeof(g_stDownloadStat.szUrl), "%s", pszUrl != nullptr ? pszUrl : "");
    snprintf(g_stDownloadStat.szOutFile, sizeof(g_stDownloadStat.szOutFile), "%s", s_szOutFile);
    return DOWNLOAD_HttpGet(&g_stDownloadStat);
}
