// Small helpers shared by the unit tests.
#ifndef TEST_UTIL_H
#define TEST_UTIL_H

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

} // namespace test_util

#endif
