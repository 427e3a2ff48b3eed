// File helpers shared by every module.
#include "update_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {
// Position of a read or write: the file position (FUNC_AT_POSITION) or a byte offset.
constexpr int64_t FUNC_AT_POSITION = -1;

ssize_t FUNC_ReadAt(int iFd, void *pvBuf, size_t ulLen, int64_t llOffset)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        char *pcTo = static_cast<char *>(pvBuf) + ulDone;
        ssize_t lRead = llOffset == FUNC_AT_POSITION
                            ? read(iFd, pcTo, ulLen - ulDone)
                            : pread(iFd, pcTo, ulLen - ulDone, static_cast<off_t>(llOffset) + static_cast<off_t>(ulDone));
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

int FUNC_WriteAt(int iFd, const void *pvBuf, size_t ulLen, int64_t llOffset)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        const char *pcFrom = static_cast<const char *>(pvBuf) + ulDone;
        ssize_t lWritten =
            llOffset == FUNC_AT_POSITION
                ? write(iFd, pcFrom, ulLen - ulDone)
                : pwrite(iFd, pcFrom, ulLen - ulDone, static_cast<off_t>(llOffset) + static_cast<off_t>(ulDone));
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

// An offset that a pread or pwrite can take; errno EINVAL when it is none.
bool FUNC_IsFileOffset(uint64_t ulOffset)
{
    if (ulOffset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    return true;
}
} // namespace

ssize_t FUNC_ReadFull(int iFd, void *pvBuf, size_t ulLen) { return FUNC_ReadAt(iFd, pvBuf, ulLen, FUNC_AT_POSITION); }

int FUNC_WriteFull(int iFd, const void *pvBuf, size_t ulLen)
{
    return FUNC_WriteAt(iFd, pvBuf, ulLen, FUNC_AT_POSITION);
}

ssize_t FUNC_PreadFull(int iFd, void *pvBuf, size_t ulLen, uint64_t ulOffset)
{
    if (!FUNC_IsFileOffset(ulOffset)) {
        return -1;
    }
    return FUNC_ReadAt(iFd, pvBuf, ulLen, static_cast<int64_t>(ulOffset));
}

int FUNC_PwriteFull(int iFd, const void *pvBuf, size_t ulLen, uint64_t ulOffset)
{
    if (!FUNC_IsFileOffset(ulOffset)) {
        return -1;
    }
    return FUNC_WriteAt(iFd, pvBuf, ulLen, static_cast<int64_t>(ulOffset));
}

ALIGNED_BUF_PTR FUNC_NewAlignedBuf(size_t ulLen)
{
    long lPage = sysconf(_SC_PAGESIZE);
    const size_t ulAlign = lPage > 0 ? static_cast<size_t>(lPage) : 4096;
    void *pvBuf = nullptr;
    if (posix_memalign(&pvBuf, ulAlign, ulLen > 0 ? ulLen : 1) != 0) {
        return nullptr;
    }
    memset(pvBuf, 0, ulLen > 0 ? ulLen : 1);
    return ALIGNED_BUF_PTR(static_cast<uint8_t *>(pvBuf));
}

// FUNC_OpenFresh with the access mode and status flags iFlags (O_WRONLY or O_RDWR, say).
static int FUNC_OpenFreshAs(const char *pszPath, int iFlags, mode_t uiMode)
{
    // A folder planted at the name goes too, when it is empty.
    if (unlink(pszPath) != 0 && errno != ENOENT && !(errno == EISDIR && rmdir(pszPath) == 0)) {
        return -1;
    }
    int iFd = open(pszPath, (iFlags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uiMode);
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

int FUNC_OpenFresh(const char *pszPath, mode_t uiMode) { return FUNC_OpenFreshAs(pszPath, O_WRONLY, uiMode); }

int FUNC_OpenToJudge(const char *pszPath)
{
    return open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool FUNC_IsOwnFile(const struct stat &stFile, nlink_t ulMaxLinks)
{
    return S_ISREG(stFile.st_mode) && stFile.st_uid == geteuid() && (stFile.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           stFile.st_nlink >= 1 && stFile.st_nlink <= ulMaxLinks;
}

namespace {
// The running user, and root, who can rename or remove any name.
bool FUNC_IsTrustedOwner(uid_t uiUid) { return uiUid == geteuid() || uiUid == 0; }

// Whether no other user can rename or remove the name whose file is stEntry in the folder stFolder: a
// folder that only the user or root may write, or a sticky one (where only the name's owner, the
// folder's owner and root may) of the user or root with the name's file the user's or root's.
bool FUNC_IsHeldName(const struct stat &stFolder, const struct stat &stEntry)
{
    if (!S_ISDIR(stFolder.st_mode) || !FUNC_IsTrustedOwner(stFolder.st_uid)) {
        return false;
    }
    if ((stFolder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    return (stFolder.st_mode & S_ISVTX) != 0 && FUNC_IsTrustedOwner(stEntry.st_uid);
}
} // namespace

bool FUNC_IsPrivateFile(int iFd, const char *pszPath, nlink_t ulMaxLinks)
{
    struct stat stFile {};
    if (pszPath == nullptr || pszPath[0] == '\0' || fstat(iFd, &stFile) != 0 || !FUNC_IsOwnFile(stFile, ulMaxLinks)) {
        return false;
    }
    std::string strPath = pszPath;
    if (strPath[0] != '/') {
        char szCwd[PATH_MAX];
        if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
            return false;
        }
        strPath = std::string(szCwd) + "/" + strPath;
    }
    // The names of the path are looked up one by one from the root, each in the folder reached so far
    // and none followed when it is a link, so that every folder judged is the folder walked through.
    FD_GUARD_S stFolder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat stFolderStat {};
    if (stFolder.iFd < 0 || fstat(stFolder.iFd, &stFolderStat) != 0) {
        return false;
    }
    size_t ulPos = strPath.find_first_not_of('/');
    while (ulPos != std::string::npos) {
        const size_t ulEnd = std::min(strPath.find('/', ulPos), strPath.size());
        const std::string strName = strPath.substr(ulPos, ulEnd - ulPos);
        ulPos = strPath.find_first_not_of('/', ulEnd);
        struct stat stEntry {};
        if (fstatat(stFolder.iFd, strName.c_str(), &stEntry, AT_SYMLINK_NOFOLLOW) != 0 ||
            !FUNC_IsHeldName(stFolderStat, stEntry)) {
            return false;
        }
        if (ulPos == std::string::npos) {
            // The last name: the very file that is open, named without a slash after it.
            return ulEnd == strPath.size() && S_ISREG(stEntry.st_mode) && FUNC_IsSameFile(stEntry, stFile);
        }
        if (!S_ISDIR(stEntry.st_mode)) {
            return false;
        }
        FD_GUARD_S stNext(openat(stFolder.iFd, strName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat stNextStat {};
        if (stNext.iFd < 0 || fstat(stNext.iFd, &stNextStat) != 0 || !FUNC_IsSameFile(stNextStat, stEntry)) {
            return false;
        }
        std::swap(stFolder.iFd, stNext.iFd);
        stFolderStat = stNextStat;
    }
    return false; // the root itself
}

int FUNC_OpenOwnOrFresh(const char *pszPath, int iFlags, mode_t uiMode)
{
    // O_NONBLOCK: a FIFO planted at the name must not hold the open; O_NOFOLLOW: nor a link lead elsewhere.
    // O_TRUNC waits until the file is known to be the user's own.
    int iFd = open(pszPath, (iFlags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iFd >= 0) {
        struct stat stFile {};
        // A file that let the group or others in further than uiMode does may be held open by them since:
        // it is replaced, not narrowed.
        if (fstat(iFd, &stFile) == 0 && FUNC_IsOwnFile(stFile) && (stFile.st_mode & ~uiMode & 077) == 0 &&
            ((stFile.st_mode & 07777) == uiMode || fchmod(iFd, uiMode) == 0) &&
            ((iFlags & O_TRUNC) == 0 || ftruncate(iFd, 0) == 0) &&
            ((iFlags & O_NONBLOCK) != 0 || fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) & ~O_NONBLOCK) == 0)) {
            return iFd;
        }
        close(iFd);
    }
    return FUNC_OpenFreshAs(pszPath, iFlags, uiMode);
}

int FUNC_PrepareOwnFile(const char *pszPath, mode_t uiMode)
{
    FD_GUARD_S stFd(FUNC_OpenOwnOrFresh(pszPath, O_WRONLY, uiMode));
    return stFd.iFd < 0 ? -1 : 0;
}

int FUNC_CreateFresh(const char *pszPath, mode_t uiMode)
{
    FD_GUARD_S stFd(FUNC_OpenFresh(pszPath, uiMode));
    return stFd.iFd < 0 ? -1 : 0;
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

int FUNC_CopyFreshFrom(int iSrcFd, const char *pszDst, mode_t uiMode)
{
    FD_GUARD_S stDst(FUNC_OpenFresh(pszDst, uiMode));
    if (stDst.iFd < 0) {
        return -1;
    }
    constexpr size_t COPY_CHUNK_LEN = 1024 * 1024;
    std::vector<char> vecBuf(COPY_CHUNK_LEN);
    for (uint64_t ulOffset = 0;;) {
        ssize_t lRead = FUNC_PreadFull(iSrcFd, vecBuf.data(), vecBuf.size(), ulOffset);
        if (lRead < 0 || (lRead > 0 && FUNC_WriteFull(stDst.iFd, vecBuf.data(), static_cast<size_t>(lRead)) != 0)) {
            int iErr = errno;
            unlink(pszDst);
            errno = iErr;
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        ulOffset += static_cast<uint64_t>(lRead);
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

int FUNC_CopyFresh(const char *pszSrc, const char *pszDst, mode_t uiMode)
{
    FD_GUARD_S stSrc(open(pszSrc, O_RDONLY | O_CLOEXEC));
    if (stSrc.iFd < 0) {
        return -1;
    }
    return FUNC_CopyFreshFrom(stSrc.iFd, pszDst, uiMode);
}
