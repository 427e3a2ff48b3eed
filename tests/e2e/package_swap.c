/* The moment of a swap, for the end-to-end cases of a package that another user swaps while the tool
 * reads it: preloaded (LD_PRELOAD) into the tool and every program it starts, it counts the tool's
 * reads of the package, and right after the read numbered E2E_SWAP_AT has ended it has uid 1000 rename
 * E2E_SWAP_FROM over E2E_SWAP_TO, waiting until that is done before the process goes on. A read is one
 * open of the package that is closed again: a descriptor, not opened for writing only, of a regular
 * file named /tmp/Program.bin or /tmp/ln*.bin (a step's hard link), whatever file that is.
 *
 * E2E_SWAP_DIR (a folder all may write) holds the count ("count", shared by all processes under a
 * lock), one line per read ("reads": number, process, name) and the outcome of the swap ("swap": 0,
 * or the error number of the rename). E2E_SWAP_AT 0 only counts. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { E2E_OTHER_UID = 1000 };

static __thread int t_iBusy;

static int E2E_RealClose(int iFd) { return (int)syscall(SYS_close, iFd); }

static int E2E_IsPackageName(const char *pszName)
{
    static const char szPkg[] = "/tmp/Program.bin";
    if (strncmp(pszName, szPkg, sizeof(szPkg) - 1) == 0 &&
        (pszName[sizeof(szPkg) - 1] == '\0' || strcmp(pszName + sizeof(szPkg) - 1, " (deleted)") == 0)) {
        return 1;
    }
    return strncmp(pszName, "/tmp/ln", 7) == 0 && strstr(pszName, ".bin") != NULL;
}

/* The package's name when iFd is a read of it, else an empty text. */
static void E2E_PackageRead(int iFd, char *pszName, size_t ulSize)
{
    struct stat stFile;
    char szLink[64];
    pszName[0] = '\0';
    int iFlags = fcntl(iFd, F_GETFL);
    if (iFlags < 0 || (iFlags & O_ACCMODE) == O_WRONLY || fstat(iFd, &stFile) != 0 || !S_ISREG(stFile.st_mode)) {
        return;
    }
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", iFd);
    ssize_t lLen = readlink(szLink, pszName, ulSize - 1);
    pszName[lLen > 0 ? lLen : 0] = '\0';
    if (!E2E_IsPackageName(pszName)) {
        pszName[0] = '\0';
    }
}

static void E2E_WriteText(const char *pszPath, int iFlags, const char *pszText)
{
    int iFd = open(pszPath, iFlags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (iFd >= 0) {
        (void)!write(iFd, pszText, strlen(pszText));
        E2E_RealClose(iFd);
    }
}

/* The other user's rename, in a child of its own; returns once the child has ended. */
static void E2E_Swap(const char *pszDir)
{
    const char *pszFrom = getenv("E2E_SWAP_FROM");
    const char *pszTo = getenv("E2E_SWAP_TO");
    char szResult[PATH_MAX];
    int aiPipe[2];
    if (pszFrom == NULL || pszTo == NULL || pipe2(aiPipe, O_CLOEXEC) != 0) {
        return;
    }
    snprintf(szResult, sizeof(szResult), "%s/swap", pszDir);
    pid_t iPid = fork();
    if (iPid == 0) {
        char szText[32];
        E2E_RealClose(aiPipe[0]);
        int iErr = setgroups(0, NULL) == 0 && setgid(E2E_OTHER_UID) == 0 && setuid(E2E_OTHER_UID) == 0 ? 0 : -1;
        if (iErr == 0 && rename(pszFrom, pszTo) != 0) {
            iErr = errno;
        }
        snprintf(szText, sizeof(szText), "%d\n", iErr);
        E2E_WriteText(szResult, O_TRUNC, szText);
        _exit(0);
    }
    E2E_RealClose(aiPipe[1]);
    if (iPid > 0) {
        /* The pipe ends when the child does, also where child signals are ignored. */
        char c;
        while (read(aiPipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        (void)waitpid(iPid, NULL, 0);
    }
    E2E_RealClose(aiPipe[0]);
}

static void E2E_CountRead(const char *pszName)
{
    const char *pszDir = getenv("E2E_SWAP_DIR");
    const char *pszAt = getenv("E2E_SWAP_AT");
    char szPath[PATH_MAX];
    char szText[PATH_MAX + 64];
    if (pszDir == NULL || pszAt == NULL) {
        return;
    }
    snprintf(szPath, sizeof(szPath), "%s/count", pszDir);
    int iFd = open(szPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (iFd < 0) {
        return;
    }
    /* The lock is held until the swap is done: no other read is counted meanwhile. */
    if (flock(iFd, LOCK_EX) == 0) {
        char szCount[32] = {0};
        ssize_t lRead = pread(iFd, szCount, sizeof(szCount) - 1, 0);
        long lCount = (lRead > 0 ? strtol(szCount, NULL, 10) : 0) + 1;
        int iLen = snprintf(szCount, sizeof(szCount), "%ld\n", lCount);
        if (ftruncate(iFd, 0) == 0) {
            (void)!pwrite(iFd, szCount, (size_t)iLen, 0);
        }
        snprintf(szPath, sizeof(szPath), "%s/reads", pszDir);
        snprintf(szText, sizeof(szText), "%ld %ld %s\n", lCount, (long)getpid(), pszName);
        E2E_WriteText(szPath, O_APPEND, szText);
        if (lCount == strtol(pszAt, NULL, 10)) {
            E2E_Swap(pszDir);
        }
    }
    E2E_RealClose(iFd);
}

int close(int iFd)
{
    char szName[PATH_MAX];
    szName[0] = '\0';
    if (t_iBusy == 0) {
        E2E_PackageRead(iFd, szName, sizeof(szName));
    }
    int iRet = E2E_RealClose(iFd);
    int iErr = errno;
    if (szName[0] != '\0') {
        t_iBusy = 1;
        E2E_CountRead(szName);
        t_iBusy = 0;
    }
    errno = iErr;
    return iRet;
}
