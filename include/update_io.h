// File helpers shared by every module: a descriptor that closes itself, whole reads and writes, and
// page-aligned buffers.
#ifndef UPDATE_IO_H
#define UPDATE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Closes the descriptor it holds when it leaves scope (or at Close()).
struct FD_GUARD_S {
    int iFd = -1;
    explicit FD_GUARD_S(int iNewFd) : iFd(iNewFd) {}
    FD_GUARD_S(const FD_GUARD_S &) = delete;
    FD_GUARD_S &operator=(const FD_GUARD_S &) = delete;
    ~FD_GUARD_S() { Close(); }
    void Close()
    {
        if (iFd >= 0) {
            close(iFd);
            iFd = -1;
        }
    }
};

// Reads until ulLen bytes are in or the file ends; returns the count read, or -1 on a read error.
ssize_t FUNC_ReadFull(int iFd, void *pvBuf, size_t ulLen);

// Writes all ulLen bytes; a write that stores fewer is continued. Returns 0, or -1 on a write error.
int FUNC_WriteFull(int iFd, const void *pvBuf, size_t ulLen);

// Whether two status records are of the very same file: the same device and inode.
inline bool FUNC_IsSameFile(const struct stat &stA, const struct stat &stB)
{
    return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// The modes of the files the tool creates for itself: no more than their use needs.
enum : mode_t {
    FUNC_FRESH_MODE_DATA = 0600, // read and written by this tool alone
    FUNC_FRESH_MODE_EXEC = 0700, // run by this tool
    FUNC_FRESH_MODE_SHARED = 0644, // read by the device's other programs too, written by this tool alone
};

// The same at the byte offset ulOffset of the file, leaving the file position alone.
ssize_t FUNC_PreadFull(int iFd, void *pvBuf, size_t ulLen, uint64_t ulOffset);
int FUNC_PwriteFull(int iFd, const void *pvBuf, size_t ulLen, uint64_t ulOffset);

// A buffer that starts on a page boundary, for the hot paths that move whole files through a buffer:
// the kernel copies file pages into and out of such a buffer several times faster than into one that
// starts a few bytes past a boundary (where a plain new[] or malloc of a large buffer puts it).
struct FUNC_FREE_S {
    void operator()(void *pv) const { free(pv); }
};
using ALIGNED_BUF_PTR = std::unique_ptr<uint8_t[], FUNC_FREE_S>;

// A zero-filled page-aligned buffer of ulLen bytes (at least one), or nullptr when there is no memory.
ALIGNED_BUF_PTR FUNC_NewAlignedBuf(size_t ulLen);

// Creates pszPath afresh for this process alone: whatever stands at that name (a file, or a link, which
// is not followed) is removed first, and the new file is opened write-only with O_CREAT|O_EXCL|O_NOFOLLOW
// and close-on-exec, with exactly the mode uiMode. Returns the descriptor, or -1 with errno set.
int FUNC_OpenFresh(const char *pszPath, mode_t uiMode);

// Opens pszPath read-only to judge it before anything of it is read: never through a link at the name
// (ELOOP), never held up by a FIFO there (O_NONBLOCK), never taking a terminal, close-on-exec. The
// descriptor, or -1 with errno set.
int FUNC_OpenToJudge(const char *pszPath);

// Whether a file's status shows the running user's own regular file that nobody else may write, with
// at most ulMaxLinks names: a file that no other user can change behind the tool's back.
bool FUNC_IsOwnFile(const struct stat &stFile, nlink_t ulMaxLinks = 1);

// Whether the file open at iFd is one that nobody but the running user can change or replace under the
// name pszPath: the user's own regular file that nobody else may write, with at most ulMaxLinks names
// (FUNC_IsOwnFile), which pszPath names as it is now, through no symbolic link, and in which no other user
// can rename or remove a name of the path: every folder on it is the user's or root's and writable by
// nobody else, or is sticky (like /tmp) with the name in it the user's or root's. Such a file, once
// judged, is the file that every later open of pszPath reaches. Judged from the descriptor, so the file
// judged is the file read.
[[nodiscard]] bool FUNC_IsPrivateFile(int iFd, const char *pszPath, nlink_t ulMaxLinks = 1);

// Opens pszPath with iFlags (access mode and status flags, without O_CREAT) when it is the running
// user's own regular file with one name (FUNC_IsOwnFile) that lets the group and others in no further
// than uiMode; what stands there otherwise (another user's file, a file others may write or open beyond
// uiMode, a hard link, a symbolic link, a FIFO, an empty folder) is removed and the file made afresh as
// FUNC_OpenFresh makes it. Never follows a link nor blocks on a FIFO. The file ends with exactly the
// mode uiMode. Returns the descriptor (close-on-exec), or -1 with errno set.
int FUNC_OpenOwnOrFresh(const char *pszPath, int iFlags, mode_t uiMode);

// FUNC_OpenOwnOrFresh for a file that a command line then writes into through a redirection: the
// name is left holding the running user's own file, closed again. Returns 0, or -1 with errno set.
[[nodiscard]] int FUNC_PrepareOwnFile(const char *pszPath, mode_t uiMode);

// FUNC_OpenFresh for a file that a command line then writes into: the file is created empty and closed
// again. Returns 0, or -1 with errno set.
[[nodiscard]] int FUNC_CreateFresh(const char *pszPath, mode_t uiMode);

// FUNC_OpenFresh as a stream for writing; nullptr with errno set on failure.
[[nodiscard]] FILE *FUNC_FOpenFresh(const char *pszPath, mode_t uiMode);

// Copies the whole open file iSrcFd into a fresh pszDst (see FUNC_OpenFresh) with the mode uiMode: the
// file copied is the one already open, whatever stands at its name now; its position is left alone.
// Returns 0, or -1 with errno set (a half-written destination is removed).
[[nodiscard]] int FUNC_CopyFreshFrom(int iSrcFd, const char *pszDst, mode_t uiMode);

// Copies the whole file pszSrc into a fresh pszDst (see FUNC_OpenFresh) with the mode uiMode. The source
// is opened before the destination is removed, so a source that is the destination itself is copied
// whole. Returns 0, or -1 with errno set (a half-written destination is removed).
[[nodiscard]] int FUNC_CopyFresh(const char *pszSrc, const char *pszDst, mode_t uiMode);

#endif
