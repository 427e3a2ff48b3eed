// Device preparation and housekeeping: tools moved to RAM, service stop, temporary-file clean-up, the
// confirmation prompt and the update history log.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "housekeeping.h"
#include "devinfo.h"
#include "update.h"
#include "update_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

uint64_t g_ulServiceStopped = 0;
char g_szAnswer[UPDATE_ANSWER_LEN];

// ---------------------------------------------------------------------------
// Pauses.
// ---------------------------------------------------------------------------
static FUNC_SLEEP_PF s_pfnSleepHook = nullptr;

void FUNC_SetSleepHook(FUNC_SLEEP_PF pfnSleep) { s_pfnSleepHook = pfnSleep; }

void FUNC_Sleep(unsigned int uiSeconds)
{
    if (s_pfnSleepHook != nullptr) {
        s_pfnSleepHook(uiSeconds);
        return;
    }
    (void)sleep(uiSeconds);
}

// ---------------------------------------------------------------------------
// Tools and libraries in RAM.
// ---------------------------------------------------------------------------
namespace {
struct PIPE_CLOSE_S {
    void operator()(FILE *pf) const { (void)pclose(pf); }
};
using PIPE_PTR = std::unique_ptr<FILE, PIPE_CLOSE_S>;

// Reads the loader's name, the first line of the listing without its last character (the line end).
int FUNC_ReadLoaderName(const char *pszListCmd, char *pszName, size_t ulSize)
{
    PIPE_PTR pfPipe(popen(pszListCmd, "r"));
    if (!pfPipe) {
        return UPDATE_ERR_FAIL;
    }
    char szLine[32] = {};
    if (fgets(szLine, sizeof(szLine), pfPipe.get()) == nullptr || szLine[0] == '\0') {
        return UPDATE_ERR_FAIL;
    }
    // The rest of the listing is read away, so that the listing never waits on a full pipe.
    char szRest[256];
    while (fgets(szRest, sizeof(szRest), pfPipe.get()) != nullptr) {
    }
    szLine[strlen(szLine) - 1] = '\0';
    if (szLine[0] == '\0') {
        return UPDATE_ERR_FAIL;
    }
    snprintf(pszName, ulSize, "%s", szLine);
    return UPDATE_OK;
}
} // namespace

int UPDATE_PrepareCmdTmp(const char *pszListCmd)
{
    char szLoader[32] = {};
    if (FUNC_ReadLoaderName(pszListCmd, szLoader, sizeof(szLoader)) != 0) {
        return UPDATE_ERR_FAIL;
    }

    (void)FUNC_System("mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1");
    (void)FUNC_System("cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1");
    (void)FUNC_System("cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1");
    (void)FUNC_System("cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1");
    (void)FUNC_System("rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1");
    (void)FUNC_System("rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1");
    (void)FUNC_System("rm -rf /var/runtime/.*.sh >> /var/log/update.log 2>&1");
    (void)FUNC_System("rm -rf /var/runtime/mmi_server >> /var/log/update.log 2>&1");

    const std::string strLoader = FUNC_Quote(szLoader);
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd),
                       "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;"
                       "cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;"
                       "cp /lib/%s /var/cmdtmp >> /var/log/update.log 2>&1",
                       strLoader.c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd),
                       "mount --bind /var/cmdtmp/libc-* /lib/libc-*;"
                       "mount --bind /var/cmdtmp/libcrypt-* /lib/libcrypt-*;"
                       "mount --bind /var/cmdtmp/%s /lib/%s",
                       strLoader.c_str(), strLoader.c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    (void)FUNC_System("mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1");
    (void)FUNC_System("mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1");

    FUNC_Sleep(1);
    return UPDATE_OK;
}

// ---------------------------------------------------------------------------
// Services and temporary files.
// ---------------------------------------------------------------------------
void UPDATE_StopServices()
{
    if (g_ulServiceStopped != 0) {
        return;
    }
    // Set first: a later caller skips the stop even when this one does not succeed.
    g_ulServiceStopped = 1;
    (void)FUNC_System("killall -9 core daemon  httpd 2>>/var/log/update.log;pg_ctl stop -D /var/fs_disk/database -m fast");
    FUNC_Sleep(3);
    // Through the one shell runner like every other device command, so it waits the same way and
    // tests see it.
    (void)FUNC_System("killall postgres");
}

void UPDATE_CleanTmpFiles()
{
    (void)FUNC_System("rm -rf /tmp/Program.bin /tmp/psResult");
    (void)FUNC_System("rm -rf /tmp/busybox 2>> /var/log/update.log");
    (void)FUNC_System("rm -rf /tmp/update 2>> /var/log/update.log");
    (void)FUNC_System("rm -rf /tmp/update_rate.log");
}

// ---------------------------------------------------------------------------
// One update at a time.
// ---------------------------------------------------------------------------
namespace {
int g_iRunLockFd = -1;

// Descriptors above this are not looked at for an inherited lock: the update opens its lock first thing,
// so the number it hands on is a low one.
constexpr int RUN_LOCK_FD_SCAN_MAX = 4096;

// A descriptor that this process inherited from the update that started it, on the same lock file and
// holding the lock: flock on the very open file description that holds the lock succeeds, on any other
// it fails while the lock is held.
int FUNC_FindInheritedLock(int iOwnFd, const struct stat &stLock)
{
    struct rlimit stLimit {};
    int iMax = RUN_LOCK_FD_SCAN_MAX;
    if (getrlimit(RLIMIT_NOFILE, &stLimit) == 0 && stLimit.rlim_cur < static_cast<rlim_t>(iMax)) {
        iMax = static_cast<int>(stLimit.rlim_cur);
    }
    for (int iFd = 0; iFd < iMax; ++iFd) {
        struct stat stFd {};
        if (iFd == iOwnFd || fstat(iFd, &stFd) != 0 || !FUNC_IsSameFile(stFd, stLock)) {
            continue;
        }
        if (flock(iFd, LOCK_EX | LOCK_NB) == 0) {
            return iFd;
        }
    }
    return -1;
}
} // namespace

// Why no two starts go on at once, whatever they find at the lock's name and however they interleave:
// - A start goes on only holding the flock of a lock file (a private regular file of this user, see
//   UPDATE_IsRunLockFile) that it opened by the name and that the name still led to once it held the lock.
// - The name is changed only by UPDATE_RemakeRunLock, and only while it holds the lock of the folder,
//   which every start that changes the name takes; it looks at the name again under that lock, so what it
//   removes or moves aside is what stands there then, never a file that another start made meanwhile.
//   It keeps a lock file that stands there, so once the name leads to a lock file, it leads to that
//   same file from then on.
// So every start that goes on holds the flock of the one file, and flock lets only one hold it.
// Without the folder's lock, a start that saw a bad file and is about to remove it could remove the lock
// file that another start has just made, locked and checked, and go on beside it with a file of its own.
// The folder's lock is asked only when the name is bad, and waited for a second at most: a program that
// holds it longer (any user may lock a folder it can read) gets a start refused as busy, never hung.
namespace {
// The lock file that the folder's lock keeps: a private regular file of this user, with one name.
bool UPDATE_IsRunLockFile(const struct stat &stLock)
{
    return FUNC_IsOwnFile(stLock) && (stLock.st_mode & 07777) == FUNC_FRESH_MODE_DATA;
}

// Whether the name still leads to the file behind iFd.
bool UPDATE_IsAtName(int iFd, const char *pszPath)
{
    struct stat stFd {};
    struct stat stName {};
    return fstat(iFd, &stFd) == 0 && lstat(pszPath, &stName) == 0 && FUNC_IsSameFile(stFd, stName);
}

// The folder that holds pszPath.
std::string UPDATE_FolderOf(const char *pszPath)
{
    const char *pszSlash = strrchr(pszPath, '/');
    if (pszSlash == nullptr) {
        return ".";
    }
    return pszSlash == pszPath ? "/" : std::string(pszPath, static_cast<size_t>(pszSlash - pszPath));
}

// Leaves a private lock file of this user at pszPath, replacing whatever else stands there: 0,
// UPDATE_RUN_LOCK_BUSY when another start is making it right now, -1 when it cannot be made.
int UPDATE_RemakeRunLock(const char *pszPath)
{
    FD_GUARD_S stFolder(open(UPDATE_FolderOf(pszPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (stFolder.iFd < 0) {
        UPDATE_LOG("update lock %s cannot be made: %s\n", pszPath, strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    // Another start holds the folder's lock for a few calls only: it is asked again for a while. A
    // program that keeps it longer is not waited for.
    constexpr int RUN_LOCK_FOLDER_TRIES = 100;
    constexpr useconds_t RUN_LOCK_FOLDER_PAUSE = 10000; // 10 ms: a second in all
    for (int iTry = 1; flock(stFolder.iFd, LOCK_EX | LOCK_NB) != 0; ++iTry) {
        if (errno != EWOULDBLOCK) {
            UPDATE_LOG("update lock %s cannot be made: %s\n", pszPath, strerror(errno));
            return UPDATE_ERR_FAIL;
        }
        if (iTry >= RUN_LOCK_FOLDER_TRIES) {
            UPDATE_LOG("update lock %s is being made by another program\n", pszPath);
            return UPDATE_RUN_LOCK_BUSY;
        }
        (void)usleep(RUN_LOCK_FOLDER_PAUSE);
    }
    // What stands there now, held open so that a file made afresh cannot take its inode number.
    FD_GUARD_S stOldFd(open(pszPath, O_PATH | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat stOld {};
    const bool bOld = stOldFd.iFd >= 0 && fstat(stOldFd.iFd, &stOld) == 0;
    if (bOld && S_ISDIR(stOld.st_mode)) {
        // A folder cannot be unlinked: it is moved onto a fresh empty folder beside it, which goes again
        // when the folder was empty.
        std::string strAside = std::string(pszPath) + ".XXXXXX";
        if (mkdtemp(strAside.data()) == nullptr) {
            UPDATE_LOG("update lock %s is a folder that cannot be moved aside: %s\n", pszPath, strerror(errno));
            return UPDATE_ERR_FAIL;
        }
        if (rename(pszPath, strAside.c_str()) != 0) {
            const int iErr = errno;
            (void)rmdir(strAside.c_str());
            UPDATE_LOG("update lock %s is a folder that cannot be moved aside: %s\n", pszPath, strerror(iErr));
            return UPDATE_ERR_FAIL;
        }
        if (rmdir(strAside.c_str()) != 0) {
            UPDATE_LOG("update lock %s was a folder, moved to %s\n", pszPath, strAside.c_str());
        }
    }
    // Read-only is enough for flock, so a lock file that stands on a read-only folder still serves.
    FD_GUARD_S stFd(FUNC_OpenOwnOrFresh(pszPath, O_RDONLY | O_NOCTTY, FUNC_FRESH_MODE_DATA));
    struct stat stNew {};
    if (stFd.iFd < 0 || fstat(stFd.iFd, &stNew) != 0) {
        UPDATE_LOG("update lock %s cannot be made: %s\n", pszPath, strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    if (bOld && !S_ISDIR(stOld.st_mode) && !FUNC_IsSameFile(stOld, stNew)) {
        UPDATE_LOG("update lock %s was not a private file of this user, made afresh\n", pszPath);
    }
    return UPDATE_OK;
}
} // namespace

int UPDATE_TakeRunLock(const char *pszPath)
{
    if (g_iRunLockFd >= 0) {
        return UPDATE_OK;
    }
    // Each turn either decides or finds that the name changed under it (made afresh, by this start or
    // another); the name settles on one file after at most a few turns.
    constexpr int RUN_LOCK_TURNS = 8;
    for (int iTurn = 0; iTurn < RUN_LOCK_TURNS; ++iTurn) {
        // Never through a link, nor held up by a FIFO.
        FD_GUARD_S stFd(FUNC_OpenToJudge(pszPath));
        struct stat stLock {};
        if (stFd.iFd < 0 || fstat(stFd.iFd, &stLock) != 0 || !UPDATE_IsRunLockFile(stLock)) {
            stFd.Close();
            const int iRet = UPDATE_RemakeRunLock(pszPath);
            if (iRet != UPDATE_OK) {
                return iRet;
            }
            continue;
        }
        if (flock(stFd.iFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                UPDATE_LOG("update lock %s cannot be taken: %s\n", pszPath, strerror(errno));
                return UPDATE_ERR_FAIL;
            }
            const int iInherited = FUNC_FindInheritedLock(stFd.iFd, stLock);
            if (iInherited < 0) {
                return UPDATE_RUN_LOCK_BUSY;
            }
            g_iRunLockFd = iInherited;
            UPDATE_HandOnRunLock(false);
            return UPDATE_OK;
        }
        // Made afresh since it was opened (by something that does not take the folder's lock): the lock
        // of a file that no longer has the name guards nothing.
        if (!UPDATE_IsAtName(stFd.iFd, pszPath)) {
            continue;
        }
        g_iRunLockFd = stFd.iFd;
        stFd.iFd = -1;
        return UPDATE_OK;
    }
    UPDATE_LOG("update lock %s cannot be taken: it keeps changing\n", pszPath);
    return UPDATE_ERR_FAIL;
}

void UPDATE_HandOnRunLock(bool bHandOn)
{
    if (g_iRunLockFd < 0) {
        return;
    }
    int iFlags = fcntl(g_iRunLockFd, F_GETFD);
    if (iFlags >= 0) {
        (void)fcntl(g_iRunLockFd, F_SETFD, bHandOn ? (iFlags & ~FD_CLOEXEC) : (iFlags | FD_CLOEXEC));
    }
}

// ---------------------------------------------------------------------------
// The confirmation prompt.
// ---------------------------------------------------------------------------
namespace {
// The settings of standard input that a waiting prompt changed. Put back by the prompt when it ends,
// or by the end of the run while the prompt still waits (the process then ends without it).
std::mutex s_mutexTerm;
bool s_bTermChanged = false;
bool s_bTermReturned = false; // the run has ended: no prompt changes the terminal any more
struct termios s_stTermSaved {};

void UPDATE_PutBackTerminal()
{
    if (s_bTermChanged) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &s_stTermSaved);
        s_bTermChanged = false;
    }
}

// Applies a mode of the prompt; false when it was not applied (or the run has ended).
bool UPDATE_ApplyPromptMode(const struct termios *pstMode)
{
    std::lock_guard<std::mutex> lock(s_mutexTerm);
    if (s_bTermReturned) {
        return false;
    }
    s_bTermChanged = true;
    return tcsetattr(STDIN_FILENO, TCSAFLUSH, pstMode) == 0;
}

// Puts the saved settings back when the prompt ends, on every path.
struct TERM_RESTORE_S {
    ~TERM_RESTORE_S()
    {
        std::lock_guard<std::mutex> lock(s_mutexTerm);
        UPDATE_PutBackTerminal();
    }
};

void FUNC_Echo(const char *pszText)
{
    fputs(pszText, stdout);
    fflush(stdout);
}
} // namespace

int UPDATE_ReadAnswer(char *pszAnswer, size_t ulSize)
{
    if (pszAnswer == nullptr || ulSize == 0) {
        return UPDATE_OK;
    }
    size_t ulPos = 0;
    bool bEscape = false;
    bool bBracket = false;
    for (;;) {
        unsigned char ucChar = 0;
        ssize_t lRead = read(STDIN_FILENO, &ucChar, 1);
        if (lRead < 0 && errno == EINTR) {
            continue;
        }
        if (lRead <= 0) {
            // The input ended before the answer did: no answer.
            pszAnswer[0] = '\0';
            return UPDATE_OK;
        }
        if (ucChar == 13) {
            pszAnswer[ulPos] = '\0';
            return UPDATE_OK;
        }
        if (ucChar >= 'A' && ucChar <= 'D' && bBracket) {
            // The last character of an arrow key.
            bEscape = false;
            bBracket = false;
            continue;
        }
        if (ucChar == 8) {
            if (ulPos > 0) {
                --ulPos;
                FUNC_Echo("\b \b");
            }
            continue;
        }
        if (ucChar == 27) {
            bEscape = true;
            continue;
        }
        if (ucChar == '[') {
            if (bEscape) {
                bBracket = true;
            }
            continue;
        }
        if (ucChar >= 32 && ucChar <= 126 && ulPos + 1 < ulSize) {
            const char szChar[2] = {static_cast<char>(ucChar), '\0'};
            FUNC_Echo(szChar);
            pszAnswer[ulPos++] = static_cast<char>(ucChar);
        }
    }
}

void UPDATE_RestoreTerminal()
{
    std::lock_guard<std::mutex> lock(s_mutexTerm);
    s_bTermReturned = true;
    UPDATE_PutBackTerminal();
}

int UPDATE_ConfirmByUser()
{
    TERM_RESTORE_S stRestore;
    struct termios stSaved {};
    const bool bSaved = tcgetattr(STDIN_FILENO, &stSaved) == 0;
    if (bSaved) {
        std::lock_guard<std::mutex> lock(s_mutexTerm);
        s_stTermSaved = stSaved;
    }
    struct termios stMode = stSaved;
    stMode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    printf("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    printf("\r\nplease confirm (y/n):");
    fflush(stdout);

    if (!bSaved || !UPDATE_ApplyPromptMode(&stMode)) {
        UPDATE_LOG_FILE("Set Attributes First Failed!\n");
    }
    cfmakeraw(&stMode);
    stMode.c_cc[VMIN] = 1;
    stMode.c_cc[VTIME] = 0;
    if (!bSaved || !UPDATE_ApplyPromptMode(&stMode)) {
        UPDATE_LOG_FILE("Set Attributes Second Failed!\n");
    }

    memset(g_szAnswer, 0, sizeof(g_szAnswer));
    (void)UPDATE_ReadAnswer(g_szAnswer, sizeof(g_szAnswer));
    g_szAnswer[UPDATE_ANSWER_LEN - 1] = '\0';
    if (strcmp(g_szAnswer, "yes") == 0 || strcmp(g_szAnswer, "y") == 0) {
        return UPDATE_OK;
    }
    return UPDATE_ERR_FAIL;
}

bool FUNC_InUsbOrEquipMode()
{
    char szBootMode[DEVINFO_BOOTMODE_LEN] = {};
    (void)FUNC_GetBootMode(szBootMode);
    return strncmp(szBootMode, "usb", DEVINFO_BOOTMODE_LEN - 1) == 0 ||
           strncmp(szBootMode, "equip", DEVINFO_BOOTMODE_LEN - 1) == 0;
}

int UPDATE_ConfirmUboot(const char *pszQuitLine)
{
    UPDATE_LOG("warning: it will be a risk to update u-boot!");
    if (!FUNC_InUsbOrEquipMode() && UPDATE_ConfirmByUser() != 0) {
        UPDATE_LOG("%s", pszQuitLine);
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

// ---------------------------------------------------------------------------
// The update history log.
// ---------------------------------------------------------------------------
namespace {
struct FILE_CLOSE_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSE_S>;

constexpr size_t RECORD_PIECE_LEN = 1024; // a piece is a line, or at most 1,023 characters of a longer one
constexpr int RECORD_LINES = 3;
} // namespace

int FUNC_CountRecords(const char *pszPath, uint32_t *pulCount)
{
    FILE_PTR pfLog(fopen(pszPath, "r"));
    if (!pfLog) {
        return UPDATE_ERR_FAIL;
    }
    uint32_t ulCount = 0;
    char szPiece[RECORD_PIECE_LEN];
    while (fgets(szPiece, sizeof(szPiece), pfLog.get()) != nullptr) {
        for (const char *p = strstr(szPiece, "Previous"); p != nullptr; p = strstr(p + strlen("Previous"), "Previous")) {
            ++ulCount;
        }
    }
    *pulCount = ulCount;
    return UPDATE_OK;
}

int FUNC_TrimRecordLog(const char *pszPath, int iCount)
{
    if (iCount <= UPDATE_RECORD_LIMIT) {
        return UPDATE_ERR_FAIL;
    }
    const long lDrop = static_cast<long>(iCount) * RECORD_LINES - UPDATE_RECORD_LIMIT * RECORD_LINES;

    FILE_PTR pfRead(fopen(pszPath, "r"));
    if (!pfRead) {
        return UPDATE_ERR_FAIL;
    }
    char szPiece[RECORD_PIECE_LEN];
    for (long i = 0; i < lDrop; ++i) {
        if (fgets(szPiece, sizeof(szPiece), pfRead.get()) == nullptr) {
            return UPDATE_ERR_FAIL;
        }
    }
    std::string strKeep;
    size_t ulRead;
    while ((ulRead = fread(szPiece, 1, sizeof(szPiece), pfRead.get())) > 0) {
        strKeep.append(szPiece, ulRead);
    }
    if (ferror(pfRead.get()) != 0) {
        return UPDATE_ERR_FAIL;
    }

    FILE_PTR pfWrite(fopen(pszPath, "r+"));
    if (!pfWrite) {
        return UPDATE_ERR_FAIL;
    }
    if (fwrite(strKeep.data(), 1, strKeep.size(), pfWrite.get()) != strKeep.size() || fflush(pfWrite.get()) != 0 ||
        ftruncate(fileno(pfWrite.get()), static_cast<off_t>(strKeep.size())) != 0) {
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}
