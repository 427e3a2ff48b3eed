// File helpers shared by every module.
#include "update_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

ssize_t FUNC_ReadFull(int iFd, void *pvBuf, size_t ulLen)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRead = read(iFd, static_cast<char *>(pvBuf) + ulDone, ulLen - ulDone);
        if (lRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lRead);
    }
    return static_cast<ssize_t>(ulDone);
}

int FUNC_WriteFull(int iFd, const void *pvBuf, size_t ulLen)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lWritten = write(iFd, static_cast<const char *>(pvBuf) + ulDone, ulLen - ulDone);
        if (lWritten < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (lWritten == 0) {
            errno = ENOSPC;
            return -1;
        }
        ulDone += static_cast<size_t>(lWritten);
    }
    return 0;
}

int FUNC_OpenFresh(const char *pszPath, mode_t uiMode)
{
    if (unlink(pszPath) != 0 && errno != ENOENT) {
        return -1;
    }
    int iFd = open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uiMode);
    if (iFd < 0) {
        return -1;
    }
    // The umask may only have taken bits away; the file gets exactly what it was asked for.
    if (fchmod(iFd, uiMode) != 0) {
        int iErr = errno;
        close(iFd);
        unlink(pszPath);
        errno = iErr;
        return -1;
    }
    return iFd;
}

FILE *FUNC_FOpenFresh(const char *pszPath, mode_t uiMode)
{
    int iFd = FUNC_OpenFresh(pszPath, uiMode);
    if (iFd < 0) {
        return nullptr;
    }
    FILE *pf = fdopen(iFd, "w");
    if (pf == nullptr) {
        int iErr = errno;
        close(iFd);
        errno = iErr;
    }
    return pf;
}

int FUNC_CopyFresh(const char *pszSrc, const char *pszDst, mode_t uiMode)
{
    FD_GUARD_S stSrc(open(pszSrc, O_RDONLY | O_CLOEXEC));
    if (stSrc.iFd < 0) {
        return -1;
    }
    FD_GUARD_S stDst(FUNC_OpenFresh(pszDst, uiMode));
    if (stDst.iFd < 0) {
        return -1;
    }
    constexpr size_t COPY_CHUNK_LEN = 1024 * 1024;
    std::vector<char> vecBuf(COPY_CHUNK_LEN);
    for (;;) {
        ssize_t lRead = FUNC_ReadFull(stSrc.iFd, vecBuf.data(), vecBuf.size());
        if (lRead < 0 || (lRead > 0 && FUNC_WriteFull(stDst.iFd, vecBuf.data(), static_cast<size_t>(lRead)) != 0)) {
            int iErr = errno;
            unlink(pszDst);
            errno = iErr;
            return -1;
        }
        if (lRead == 0) {
            break;
        }
    }
    int iClosed = close(stDst.iFd);
    stDst.iFd = -1;
    if (iClosed != 0) {
        int iErr = errno;
        unlink(pszDst);
        errno = iErr;
        return -1;
    }
    return 0;
}
