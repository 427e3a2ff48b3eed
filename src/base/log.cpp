// Run log, shell-command runner and command-line building.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update.h"
#include "update_io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

FILE *g_pfUpdateLog = nullptr;

void UPDATE_LogPrefix(char *pszBuf, size_t ulSize, const char *pszUnit, int iLine)
{
    time_t tNow = time(nullptr);
    struct tm stTm {};
    localtime_r(&tNow, &stTm);
    // Broken-down time fields are always in range, so the 12-byte fields never cut.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    char szDate[12];
    char szTime[12];
    snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday);
    snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
#pragma GCC diagnostic pop
    snprintf(pszBuf, ulSize, "%s %s[%s %d]", szDate, szTime, pszUnit, iLine);
}

void UPDATE_LogWrite(bool bConsole, const char *pszUnit, int iLine, const char *pszFmt, ...)
{
    // Format once, so that the log line goes out with one write and the console copy matches it.
    va_list stArgs;
    va_start(stArgs, pszFmt);
    va_list stCopy;
    va_copy(stCopy, stArgs);
    int iLen = vsnprintf(nullptr, 0, pszFmt, stCopy);
    va_end(stCopy);
    std::string strMsg(iLen > 0 ? static_cast<size_t>(iLen) : 0, '\0');
    if (iLen > 0) {
        vsnprintf(&strMsg[0], strMsg.size() + 1, pszFmt, stArgs);
    }
    va_end(stArgs);

    // What the format produced goes out whole, by its length: a zero letter ("%c" of 0) is written as
    // the zero byte it is, and the text after it (the line end) follows.
    FILE *pfLog = g_pfUpdateLog;
    if (pfLog != nullptr) {
        char szPrefix[96];
        UPDATE_LogPrefix(szPrefix, sizeof(szPrefix), pszUnit, iLine);
        const std::string strLine = szPrefix + strMsg;
        fwrite(strLine.data(), 1, strLine.size(), pfLog);
        fflush(pfLog);
    }
    if (bConsole) {
        fwrite(strMsg.data(), 1, strMsg.size(), stdout);
        fflush(stdout);
    }
}

// ---------------------------------------------------------------------------
// Command lines.
// ---------------------------------------------------------------------------
std::string FUNC_Quote(const char *pszWord)
{
    std::string strOut = "'";
    for (const char *p = pszWord != nullptr ? pszWord : ""; *p != '\0'; ++p) {
        if (*p == '\'') {
            strOut += "'\\''";
        } else {
            strOut += *p;
        }
    }
    strOut += '\'';
    return strOut;
}

int FUNC_FormatCmd(char *pszBuf, size_t ulSize, const char *pszFmt, ...)
{
    if (pszBuf == nullptr || ulSize == 0) {
        return UPDATE_ERR_FAIL;
    }
    va_list stArgs;
    va_start(stArgs, pszFmt);
    int iLen = vsnprintf(pszBuf, ulSize, pszFmt, stArgs);
    va_end(stArgs);
    if (iLen < 0 || static_cast<size_t>(iLen) >= ulSize) {
        pszBuf[0] = '\0';
        UPDATE_LOG("command line too long (%d bytes, limit %zu): not run\n", iLen, ulSize - 1);
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

// ---------------------------------------------------------------------------
// The runner.
// ---------------------------------------------------------------------------
static FUNC_SYSTEM_HOOK_PF s_pfnSystemHook = nullptr;

void FUNC_SetSystemHook(FUNC_SYSTEM_HOOK_PF pfnHook) { s_pfnSystemHook = pfnHook; }

// Quit and interrupt are ignored while any command runs; several threads may run commands at once, so
// the first one in saves the dispositions and the last one out restores them.
static std::mutex s_mutexSignals;
static int s_iActiveCmds = 0;
static struct sigaction s_stOldQuit;
static struct sigaction s_stOldInt;

static void FUNC_IgnoreSignals()
{
    std::lock_guard<std::mutex> lock(s_mutexSignals);
    if (s_iActiveCmds++ == 0) {
        struct sigaction stIgnore {};
        stIgnore.sa_handler = SIG_IGN;
        sigemptyset(&stIgnore.sa_mask);
        sigaction(SIGQUIT, &stIgnore, &s_stOldQuit);
        sigaction(SIGINT, &stIgnore, &s_stOldInt);
    }
}

static void FUNC_RestoreSignals()
{
    std::lock_guard<std::mutex> lock(s_mutexSignals);
    if (--s_iActiveCmds == 0) {
        sigaction(SIGQUIT, &s_stOldQuit, nullptr);
        sigaction(SIGINT, &s_stOldInt, nullptr);
    }
}

int FUNC_System(const char *pszCmd) { return FUNC_SystemShown(pszCmd, pszCmd); }

int FUNC_SystemInto(const char *pszCmd, const char *pszFile, mode_t uiMode)
{
    if (pszCmd == nullptr || pszFile == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    if (FUNC_PrepareOwnFile(pszFile, uiMode) != 0) {
        UPDATE_LOG_FILE("%s cannot be made a file of this user's alone (%s), not run: %s\n", pszFile, strerror(errno),
                        pszCmd);
        return UPDATE_ERR_FAIL;
    }
    return FUNC_System(pszCmd);
}

int FUNC_SystemShown(const char *pszCmd, const char *pszShown)
{
    if (pszCmd == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    if (s_pfnSystemHook != nullptr) {
        return s_pfnSystemHook(pszCmd);
    }

    FUNC_IgnoreSignals();
    sigset_t stChld;
    sigset_t stOldMask;
    sigemptyset(&stChld);
    sigaddset(&stChld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stChld, &stOldMask);

    // What the child restores: the dispositions in force before the first running command.
    struct sigaction stChildQuit;
    struct sigaction stChildInt;
    {
        std::lock_guard<std::mutex> lock(s_mutexSignals);
        stChildQuit = s_stOldQuit;
        stChildInt = s_stOldInt;
    }

    int iStatus = -1;
    int iErrno = 0;
    pid_t pid = vfork();
    if (pid == 0) {
        sigaction(SIGQUIT, &stChildQuit, nullptr);
        sigaction(SIGINT, &stChildInt, nullptr);
        pthread_sigmask(SIG_SETMASK, &stOldMask, nullptr);
        execl("/bin/sh", "sh", "-c", pszCmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        iErrno = errno;
        iStatus = -1;
    } else if (wait4(pid, &iStatus, 0, nullptr) != pid) {
        iErrno = errno;
        iStatus = -1;
    }

    pthread_sigmask(SIG_SETMASK, &stOldMask, nullptr);
    FUNC_RestoreSignals();

    if (iStatus >= 0 && WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    if (iStatus < 0) {
        UPDATE_LOG("system: Failed to execute %s error-%s\n", pszShown != nullptr ? pszShown : pszCmd,
                   strerror(iErrno));
        return UPDATE_ERR_FAIL;
    }
    int iSig = iStatus & 0x7f;
    UPDATE_LOG("system: Abnormal signal termination, exit status: %d cmd: %s\n", iSig,
               pszShown != nullptr ? pszShown : pszCmd);
    return iSig;
}
