// Small helpers shared by the unit tests.
#ifndef TEST_UTIL_H
#define TEST_UTIL_H

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_util {

inline std::string ReadFile(const std::string &strPath)
{
    std::ifstream ifs(strPath, std::ios::binary);
    std::ostringstream oss;
    oss << ifs.rdbuf();
    return oss.str();
}

// The whole content of an open stream (a run log made with tmpfile(), say).
inline std::string ReadAll(FILE *pf)
{
    fflush(pf);
    rewind(pf);
    std::string strOut;
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = fread(acBuf, 1, sizeof(acBuf), pf)) > 0) {
        strOut.append(acBuf, ulRead);
    }
    return strOut;
}

// What a shell command line prints on its standard output, read to its end; its wait status in
// *piStatus when given (-1 when it could not be started).
inline std::string ReadCommand(const std::string &strCmd, int *piStatus = nullptr)
{
    std::string strOut;
    FILE *pf = popen(strCmd.c_str(), "r");
    if (pf == nullptr) {
        if (piStatus != nullptr) {
            *piStatus = -1;
        }
        return strOut;
    }
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = fread(acBuf, 1, sizeof(acBuf), pf)) > 0) {
        strOut.append(acBuf, ulRead);
    }
    const int iStatus = pclose(pf);
    if (piStatus != nullptr) {
        *piStatus = iStatus;
    }
    return strOut;
}

inline void WriteFile(const std::string &strPath, const std::string &strText)
{
    std::ofstream(strPath, std::ios::binary | std::ios::trunc) << strText;
}

// A run-log line without its "date time[unit line]" prefix; a line that goes on from the one before
// has none.
inline std::string StripPrefix(const char *pszLine)
{
    const bool bPrefixed = strlen(pszLine) > 20 && isdigit(static_cast<unsigned char>(pszLine[0])) &&
                           pszLine[4] == '-' && pszLine[19] == '[';
    const char *psz = bPrefixed ? strchr(pszLine, ']') : nullptr;
    return psz != nullptr ? psz + 1 : pszLine;
}

// A run log (an open stream) read whole, each line without its "date time[unit line]" prefix.
inline std::string ReadLogText(FILE *pf)
{
    fflush(pf);
    rewind(pf);
    std::string strOut;
    char szLine[4096];
    while (fgets(szLine, sizeof(szLine), pf) != nullptr) {
        strOut += StripPrefix(szLine);
    }
    return strOut;
}

// fork() with the standard streams flushed first. A child that prints and flushes (or ends through
// exit) would otherwise write out once more what this process still holds in its buffers, which is
// much when the test binary's output goes to a file.
inline pid_t ForkFlushed()
{
    fflush(nullptr);
    return fork();
}

// What a child made by ForkFlushed printed on its standard output, and how it ended.
struct CHILD_RUN_S {
    int iStatus = -1; // as waitpid gives it
    std::string strOut;
};

// Runs fnChild in a child process with its standard output going to a pipe; the child ends with the
// exit status fnChild returns.
template <typename FN>
CHILD_RUN_S RunInChild(FN fnChild)
{
    CHILD_RUN_S stRun;
    int aiPipe[2];
    if (pipe(aiPipe) != 0) {
        return stRun;
    }
    const pid_t pid = ForkFlushed();
    if (pid == 0) {
        close(aiPipe[0]);
        dup2(aiPipe[1], STDOUT_FILENO);
        const int iExit = fnChild();
        fflush(stdout);
        _exit(iExit);
    }
    close(aiPipe[1]);
    char acBuf[256];
    for (ssize_t l; pid > 0 && (l = read(aiPipe[0], acBuf, sizeof(acBuf))) > 0;) {
        stRun.strOut.append(acBuf, static_cast<size_t>(l));
    }
    close(aiPipe[0]);
    if (pid > 0 && waitpid(pid, &stRun.iStatus, 0) != pid) {
        stRun.iStatus = -1;
    }
    return stRun;
}

} // namespace test_util

#endif
