// Shared pieces of the fuzz targets.
#include "fuzz_common.h"

#include "update_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace {
// Empty until FUZZ_Setup has made the directory, and that emptiness is the "not set up" test used
// by FUZZ_Path, popen and the cleanup. The path is held without a trailing slash, so its users add
// one.
std::string g_strScratchDir;

// The targets run nothing: every command line the code under test builds ends here and "succeeds".
int FUZZ_NoSystem(const char *) { return 0; }

int FUZZ_RemoveOne(const char *pszPath, const struct stat *, int, struct FTW *)
{
    (void)remove(pszPath);
    // A nonzero result would end the nftw walk, so an entry that cannot be removed does not keep
    // the remaining ones from being tried.
    return 0;
}

void FUZZ_RemoveScratch()
{
    // FTW_DEPTH visits a directory after its contents, so remove() finds it already emptied;
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!g_strScratchDir.empty()) {
        (void)nftw(g_strScratchDir.c_str(), FUZZ_RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// Being noreturn lets the replaced calls below end here without a return statement of their own.
[[noreturn]] void FUZZ_ShellRefused(const char *pszCmd)
{
    fprintf(stderr, "fuzz target tried to run a command: %s\n", pszCmd != nullptr ? pszCmd : "(null)");
    abort();
}

// A path as a command line names it: a plain word of path characters, or the form FUNC_Quote gives
// a plain path (one single-quoted word without quotes inside).
bool FUZZ_Unquote(const char *pszWord, std::string *pstrPath)
{
    size_t ulLen = strlen(pszWord);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (ulLen >= 2 && pszWord[0] == '\'' && pszWord[ulLen - 1] == '\'') {
        pstrPath->assign(pszWord + 1, ulLen - 2);
        return pstrPath->find('\'') == std::string::npos;
    }
    pstrPath->assign(pszWord, ulLen);
    // A space, pipe or redirection makes the span shorter than the word, so "cat a | b" is refused
    // rather than opened as a file.
    return ulLen > 0 && strspn(pszWord, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-") == ulLen;
}
} // namespace

// The shell is never reached from a fuzz target. The device-information readers take a kernel entry's
// first line through "cat <entry>"; for an entry inside the scratch directory that read is served
// here from the file itself, and any other command stops the run as a finding.
extern "C" FILE *popen(const char *pszCmd, const char *pszMode)
{
    std::string strPath;
    // Comparing with the slash included keeps out a sibling that merely shares the prefix: for
    // /tmp/x, /tmp/x/a matches and /tmp/xy/a does not.
    if (pszCmd != nullptr && strncmp(pszCmd, "cat ", 4) == 0 && FUZZ_Unquote(pszCmd + 4, &strPath) &&
        !g_strScratchDir.empty() && strPath.compare(0, g_strScratchDir.size() + 1, g_strScratchDir + "/") == 0 &&
        pszMode != nullptr && strcmp(pszMode, "r") == 0) {
        return fopen(strPath.c_str(), "r");
    }
    FUZZ_ShellRefused(pszCmd);
}

// The stream came from fopen in popen above and has no child process, so it is closed as a file
// and 0 stands for a command that exited with status 0.
extern "C" int pclose(FILE *pfPipe) { return fclose(pfPipe) == 0 ? 0 : -1; }

extern "C" int system(const char *pszCmd) { FUZZ_ShellRefused(pszCmd); }

extern "C" pid_t vfork() noexcept { FUZZ_ShellRefused("vfork"); }

extern "C" int execl(const char *pszPath, const char *, ...) noexcept { FUZZ_ShellRefused(pszPath); }

extern "C" int execv(const char *pszPath, char *const *) noexcept { FUZZ_ShellRefused(pszPath); }

extern "C" int execvp(const char *pszPath, char *const *) noexcept { FUZZ_ShellRefused(pszPath); }

extern "C" int execve(const char *pszPath, char *const *, char *const *) noexcept { FUZZ_ShellRefused(pszPath); }

void FUZZ_Setup()
{
    // Set before the early return, so a repeated call installs the hook again but keeps the
    // existing directory.
    FUNC_SetSystemHook(FUZZ_NoSystem);
    if (!g_strScratchDir.empty()) {
        return;
    }
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/update_fuzz_XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> vcTemplate(strTemplate.begin(), strTemplate.end());
    vcTemplate.push_back('\0');
    if (mkdtemp(vcTemplate.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    g_strScratchDir = vcTemplate.data();
    // Reached once per process because of the early return above. abort() skips exit handlers, so
    // a run stopped by a finding leaves its directory behind.
    atexit(FUZZ_RemoveScratch);
}

std::string FUZZ_Path(const char *pszName)
{
    if (g_strScratchDir.empty()) {
        FUZZ_Fail("scratch directory used before FUZZ_Setup");
    }
    return *pszName == '\0' ? g_strScratchDir : g_strScratchDir + "/" + pszName;
}

void FUZZ_WriteFile(const std::string &strPath, const uint8_t *pucData, size_t ulLen)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (iFd < 0) {
        perror(strPath.c_str());
        abort();
    }
    size_t ulDone = 0;
    // write may take fewer bytes than asked, so the loop resumes at ulDone. With length 0 it never
    // runs, and a null pointer from an empty vector is not touched.
    while (ulDone < ulLen) {
        ssize_t lWritten = write(iFd, pucData + ulDone, ulLen - ulDone);
        if (lWritten <= 0) {
            perror(strPath.c_str());
            abort();
        }
        ulDone += static_cast<size_t>(lWritten);
    }
    close(iFd);
}

void FUZZ_WriteFile(const std::string &strPath, const std::string &strData)
{
    FUZZ_WriteFile(strPath, reinterpret_cast<const uint8_t *>(strData.data()), strData.size());
}

std::vector<uint8_t> FUZZ_ReadFile(const std::string &strPath)
{
    std::vector<uint8_t> vucData;
    int iFd = open(strPath.c_str(), O_RDONLY);
    if (iFd < 0) {
        // A file that cannot be opened gives the same empty result as an empty file.
        return vucData;
    }
    uint8_t aucBuf[4096];
    ssize_t lRead;
    while ((lRead = read(iFd, aucBuf, sizeof(aucBuf))) > 0) {
        vucData.insert(vucData.end(), aucBuf, aucBuf + lRead);
    }
    close(iFd);
    return vucData;
}

void FUZZ_Fail(const char *pszWhat)
{
    fprintf(stderr, "fuzz property broken: %s\n", pszWhat);
    abort();
}

FUZZ_SPLIT_S FUZZ_SplitAtZero(const uint8_t *pucData, size_t ulLen)
{
    FUZZ_SPLIT_S stSplit;
    const void *pvZero = memchr(pucData, 0, ulLen);
    // For the five bytes "ab", zero, "cd", ulText is 2 and the rest starts at index 3. Without a
    // zero byte the whole input is text.
    size_t ulText = pvZero != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(pvZero) - pucData) : ulLen;
    stSplit.strText.assign(reinterpret_cast<const char *>(pucData), ulText);
    if (pvZero != nullptr) {
        stSplit.vucRest.assign(pucData + ulText + 1, pucData + ulLen);
    }
    return stSplit;
}

std::vector<std::string> FUZZ_Words(const std::string &strText, size_t ulMax)
{
    std::vector<std::string> vstrWords;
    size_t ulPos = 0;
    // "a\n\nb\n" gives "a", "" and "b", while an empty text gives one empty word. Text after the
    // first ulMax words is dropped.
    while (vstrWords.size() < ulMax && ulPos <= strText.size()) {
        size_t ulEnd = strText.find('\n', ulPos);
        if (ulEnd == std::string::npos) {
            ulEnd = strText.size();
        }
        // A final line end closes the last word; it opens no empty one.
        if (ulEnd == strText.size() && ulPos == ulEnd && !vstrWords.empty()) {
            break;
        }
        vstrWords.push_back(strText.substr(ulPos, ulEnd - ulPos));
        ulPos = ulEnd + 1;
    }
    return vstrWords;
}

std::vector<char *> FUZZ_Argv(std::vector<std::string> &vstrWords)
{
    std::vector<char *> vpszArgv;
    // Taken by reference because the pointers must lead into the caller's strings; those of a loop
    // copy would dangle.
    for (std::string &strWord : vstrWords) {
        vpszArgv.push_back(&strWord[0]);
    }
    vpszArgv.push_back(nullptr);
    return vpszArgv;
}

bool FUZZ_PlainNumber(const std::string &strWord, uint64_t *pulValue)
{
    // Eighteen digits stay below 10^18, so the multiplication cannot overflow and the sum of two
    // such values still fits 64 bits. On false, *pulValue is left untouched.
    if (strWord.empty() || strWord.size() > 18) {
        return false;
    }
    uint64_t ulValue = 0;
    for (char c : strWord) {
        if (c < '0' || c > '9') {
            return false;
        }
        ulValue = ulValue * 10 + static_cast<uint64_t>(c - '0');
    }
    *pulValue = ulValue;
    return true;
}

size_t FUZZ_Choice(const std::string &strWord, const std::array<const char *, 4> &apszNames)
{
    for (size_t i = 0; i < apszNames.size(); ++i) {
        if (strWord == apszNames[i]) {
            return i;
        }
    }
    size_t ulHash = 0;
    for (char c : strWord) {
        // The cast gives the same hash whether char is signed or not. "ab" gives 97 * 31 + 98 =
        // 3105, which picks index 1; an empty word picks index 0.
        ulHash = ulHash * 31 + static_cast<unsigned char>(c);
    }
    return ulHash % apszNames.size();
}
