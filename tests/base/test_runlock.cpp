// One update at a time: the run lock. The lock lives as long as the process that holds it, so every
// case runs in a process of its own (a death-test child started afresh), and the other holders are
// children of that process. A case reports what did not hold on its standard error and ends with 1.
#include "housekeeping.h"
#include "update.h"
#include "update_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string g_strMissed;

#define LOCK_EXPECT(cond)                                                                                    \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            g_strMissed += std::string(#cond) + " (line " + std::to_string(__LINE__) + ")\n";               \
        }                                                                                                    \
    } while (0)

// A fresh folder of the case, removed by Finish.
std::string g_strDir;

std::string MakeDir()
{
    std::string strTemplate = (std::filesystem::temp_directory_path() / "runlock.XXXXXX").string();
    const char *pszDir = mkdtemp(strTemplate.data());
    g_strDir = pszDir != nullptr ? pszDir : "";
    return g_strDir;
}

[[noreturn]] void Finish()
{
    std::error_code ec;
    std::filesystem::remove_all(g_strDir, ec);
    fputs(g_strMissed.c_str(), stderr);
    fflush(stderr);
    _exit(g_strMissed.empty() ? 0 : 1);
}

// Another update: a child process that opens the lock file itself, takes the lock and keeps it until it
// is killed. Returns its process number once it holds the lock.
pid_t StartHolder(const std::string &strLock)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(aiPipe[0]);
        int iFd = open(strLock.c_str(), O_RDWR | O_CREAT, 0600);
        char cState = (iFd >= 0 && flock(iFd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)write(aiPipe[1], &cState, 1);
        for (;;) {
            pause();
        }
    }
    close(aiPipe[1]);
    char cState = 'n';
    (void)read(aiPipe[0], &cState, 1);
    close(aiPipe[0]);
    return cState == 'y' ? pid : -1;
}

void StopHolder(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The exit status of "flock -n FD" started by this process: 0 when the program it starts has FD
// open on the description that holds the lock.
int FlockInChild(int iFd)
{
    pid_t pid = fork();
    if (pid == 0) {
        const std::string strFd = std::to_string(iFd);
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDERR_FILENO);
        execl("/usr/bin/flock", "flock", "-n", strFd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

class RunLockTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What a start may meet at the lock's name. Anything but a private file of this user is replaced by one
// (a folder moved aside, whole), which is then locked; what a link led to is neither followed nor made.
enum BAD_LOCK_E { LOCK_NONE, LOCK_OWN, LOCK_SYMLINK, LOCK_DANGLING, LOCK_READABLE, LOCK_OTHER_USER,
                  LOCK_OTHER_READABLE, LOCK_HARD_LINK, LOCK_FIFO, LOCK_EMPTY_FOLDER, LOCK_FOLDER };

struct BAD_LOCK_S {
    BAD_LOCK_E eKind;
    const char *pszWhat;
    bool bKept; // the very file that stood there is the lock file afterwards
};

const BAD_LOCK_S g_astBadLocks[] = {
    {LOCK_NONE, "nothing", false},
    {LOCK_OWN, "a private file of this user", true},
    {LOCK_SYMLINK, "a link to a file of another user", false},
    {LOCK_DANGLING, "a link to nothing", false},
    {LOCK_READABLE, "a file of this user that others may read", false},
    {LOCK_OTHER_USER, "a private file of another user", false},
    {LOCK_OTHER_READABLE, "a 0644 file of another user", false},
    {LOCK_HARD_LINK, "a private file with a second name", false},
    {LOCK_FIFO, "a FIFO", false},
    {LOCK_EMPTY_FOLDER, "an empty folder", false},
    {LOCK_FOLDER, "a folder with a file in it", false},
};

bool NeedsRoot(BAD_LOCK_E eKind)
{
    return eKind == LOCK_OTHER_USER || eKind == LOCK_OTHER_READABLE || eKind == LOCK_SYMLINK;
}

// The target of LOCK_SYMLINK and the second name of LOCK_HARD_LINK, beside the lock.
std::string VictimOf(const std::string &strLock) { return strLock + ".victim"; }

// Puts the bad lock file of that kind at strLock; false when it could not be made.
bool Plant(BAD_LOCK_E eKind, const std::string &strLock)
{
    const std::string strVictim = VictimOf(strLock);
    auto MakeFile = [](const std::string &strPath, mode_t uiMode, uid_t uiOwner) {
        int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, uiMode);
        bool bMade = iFd >= 0 && write(iFd, "old", 3) == 3 && fchmod(iFd, uiMode) == 0 &&
                     fchown(iFd, uiOwner, uiOwner) == 0;
        if (iFd >= 0) {
            close(iFd);
        }
        return bMade;
    };
    switch (eKind) {
    case LOCK_NONE:
        return true;
    case LOCK_OWN:
        return MakeFile(strLock, 0600, geteuid());
    case LOCK_SYMLINK:
        return MakeFile(strVictim, 0600, 1000) && symlink(strVictim.c_str(), strLock.c_str()) == 0;
    case LOCK_DANGLING:
        return symlink(strVictim.c_str(), strLock.c_str()) == 0;
    case LOCK_READABLE:
        return MakeFile(strLock, 0644, geteuid());
    case LOCK_OTHER_USER:
        return MakeFile(strLock, 0600, 1000);
    case LOCK_OTHER_READABLE:
        return MakeFile(strLock, 0644, 1000);
    case LOCK_HARD_LINK:
        return MakeFile(strVictim, 0600, geteuid()) && link(strVictim.c_str(), strLock.c_str()) == 0;
    case LOCK_FIFO:
        return mkfifo(strLock.c_str(), 0600) == 0;
    case LOCK_EMPTY_FOLDER:
        return mkdir(strLock.c_str(), 0700) == 0;
    case LOCK_FOLDER:
        return mkdir(strLock.c_str(), 0700) == 0 && MakeFile(strLock + "/inside", 0600, geteuid());
    }
    return false;
}

// The folders that the lock's folder holds beside the lock and the victim: a folder moved aside.
std::vector<std::string> FoldersBeside(const std::string &strLock)
{
    std::vector<std::string> vecFolders;
    const std::filesystem::path pathLock(strLock);
    for (const auto &stEntry : std::filesystem::directory_iterator(pathLock.parent_path())) {
        if (stEntry.path() != pathLock && stEntry.is_directory() && !stEntry.is_symlink()) {
            vecFolders.push_back(stEntry.path().string());
        }
    }
    return vecFolders;
}

// Runs pfnCase in a child process of its own (the lock lives as long as its process); the child's
// misses reach the standard error. True when the child found nothing missing.
template <typename F> bool InChild(F pfnCase)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        g_strMissed.clear();
        pfnCase();
        fputs(g_strMissed.c_str(), stderr);
        fflush(stderr);
        _exit(g_strMissed.empty() ? 0 : 1);
    }
    int iStatus = 0;
    return pid > 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

[[noreturn]] void ReplaceEachBadLock()
{
    const std::string strDir = MakeDir();
    for (const BAD_LOCK_S &stBad : g_astBadLocks) {
        if (NeedsRoot(stBad.eKind) && geteuid() != 0) {
            continue;
        }
        const std::string strCase = strDir + "/" + std::to_string(stBad.eKind);
        const std::string strLock = strCase + "/update.lock";
        LOCK_EXPECT(mkdir(strCase.c_str(), 0700) == 0);
        if (!Plant(stBad.eKind, strLock)) {
            g_strMissed += std::string("cannot plant ") + stBad.pszWhat + "\n";
            continue;
        }
        // Held open, so that a file made afresh cannot take its inode number.
        FD_GUARD_S stBeforeFd(open(strLock.c_str(), O_PATH | O_NOFOLLOW));
        struct stat stBefore {};
        (void)fstat(stBeforeFd.iFd, &stBefore);
        const bool bPassed = InChild([&] {
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == 0);
            struct stat stLock {};
            LOCK_EXPECT(lstat(strLock.c_str(), &stLock) == 0 && S_ISREG(stLock.st_mode) &&
                        stLock.st_uid == geteuid() && stLock.st_nlink == 1 &&
                        (stLock.st_mode & 07777) == 0600);
            LOCK_EXPECT(FUNC_IsSameFile(stLock, stBefore) == stBad.bKept);
            // Locked: another start is kept out.
            int iOther = open(strLock.c_str(), O_RDONLY | O_NOFOLLOW);
            LOCK_EXPECT(iOther >= 0 && flock(iOther, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
        });
        if (!bPassed) {
            g_strMissed += std::string("with ") + stBad.pszWhat + " at the name\n";
        }
        // What a link led to is left as it was; a dangling one made nothing.
        const std::string strVictim = VictimOf(strLock);
        if (stBad.eKind == LOCK_SYMLINK || stBad.eKind == LOCK_HARD_LINK) {
            struct stat stVictim {};
            LOCK_EXPECT(lstat(strVictim.c_str(), &stVictim) == 0 && stVictim.st_size == 3 &&
                        (stVictim.st_mode & 07777) == 0600);
        } else {
            LOCK_EXPECT(access(strVictim.c_str(), F_OK) != 0);
        }
        // A folder with something in it is moved aside whole, an empty one goes.
        const std::vector<std::string> vecAside = FoldersBeside(strLock);
        if (stBad.eKind == LOCK_FOLDER) {
            LOCK_EXPECT(vecAside.size() == 1 && access((vecAside[0] + "/inside").c_str(), F_OK) == 0);
        } else {
            LOCK_EXPECT(vecAside.empty());
        }
    }
    Finish();
}

TEST_F(RunLockTest, WhatStandsAtTheNameIsReplacedByAPrivateFileAndLocked)
{
    EXPECT_EXIT(ReplaceEachBadLock(), testing::ExitedWithCode(0), "");
}

// When no lock can be had, the start is refused with a line that names the lock file and says why.
[[noreturn]] void RefuseWithoutAnyLock()
{
    const std::string strLock = MakeDir() + "/none/update.lock";
    const std::string strOut = g_strDir + "/out";
    LOCK_EXPECT(InChild([&] {
        int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        LOCK_EXPECT(iOut >= 0 && dup2(iOut, STDOUT_FILENO) == STDOUT_FILENO);
        LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == -1);
        fflush(stdout);
    }));
    std::string strLine(256, '\0');
    FILE *pfOut = fopen(strOut.c_str(), "r");
    LOCK_EXPECT(pfOut != nullptr);
    if (pfOut != nullptr) {
        strLine.resize(fread(&strLine[0], 1, strLine.size(), pfOut));
        fclose(pfOut);
    }
    LOCK_EXPECT(strLine == "update lock " + strLock + " cannot be made: No such file or directory\n");
    Finish();
}

TEST_F(RunLockTest, NoLockAtAllRefusesWithALine)
{
    EXPECT_EXIT(RefuseWithoutAnyLock(), testing::ExitedWithCode(0), "");
}

// A program that keeps the folder locked: a start that finds a good lock file does not need the folder's
// lock; one that meets a bad file waits for it a moment only and is refused as busy, never hung.
[[noreturn]] void HoldTheFolder()
{
    const std::string strDir = MakeDir();
    const std::string strGood = strDir + "/good/update.lock";
    const std::string strBad = strDir + "/bad/update.lock";
    LOCK_EXPECT(mkdir((strDir + "/good").c_str(), 0700) == 0 && Plant(LOCK_OWN, strGood));
    LOCK_EXPECT(mkdir((strDir + "/bad").c_str(), 0700) == 0 && Plant(LOCK_FIFO, strBad));
    for (const std::string &strLock : {strGood, strBad}) {
        int iFolder = open(std::filesystem::path(strLock).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        LOCK_EXPECT(iFolder >= 0 && flock(iFolder, LOCK_EX) == 0);
        const bool bGood = strLock == strGood;
        LOCK_EXPECT(InChild([&] {
            int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, STDOUT_FILENO);
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == (bGood ? 0 : UPDATE_RUN_LOCK_BUSY));
        }));
        struct stat stLock {};
        LOCK_EXPECT(lstat(strLock.c_str(), &stLock) == 0 && S_ISREG(stLock.st_mode) == bGood);
        close(iFolder);
    }
    Finish();
}

TEST_F(RunLockTest, AFolderLockedByAnotherProgramHangsNoStart)
{
    EXPECT_EXIT(HoldTheFolder(), testing::ExitedWithCode(0), "");
}

// Two starts that meet a bad lock file at the same moment: one goes on, the other is refused as busy.
// Each round starts both together and keeps them (and so the lock) until both have decided.
[[noreturn]] void RaceTwoStartsOnEachBadLock()
{
    constexpr int ROUNDS = 50;
    const std::string strDir = MakeDir();
    for (const BAD_LOCK_S &stBad : g_astBadLocks) {
        const BAD_LOCK_E eKind = stBad.eKind;
        if (eKind == LOCK_OWN || (NeedsRoot(eKind) && geteuid() != 0)) {
            continue;
        }
        bool bMissed = false;
        for (int iRound = 0; iRound < ROUNDS && !bMissed; ++iRound) {
            const std::string strCase = strDir + "/" + std::to_string(eKind) + "." + std::to_string(iRound);
            const std::string strLock = strCase + "/update.lock";
            LOCK_EXPECT(mkdir(strCase.c_str(), 0700) == 0 && Plant(eKind, strLock));
            int aiStart[2], aiResult[2], aiKeep[2];
            LOCK_EXPECT(pipe(aiStart) == 0 && pipe(aiResult) == 0 && pipe(aiKeep) == 0);
            pid_t apid[2];
            for (pid_t &pid : apid) {
                pid = fork();
                if (pid == 0) {
                    close(aiStart[1]);
                    close(aiKeep[1]);
                    int iNull = open("/dev/null", O_WRONLY);
                    dup2(iNull, STDOUT_FILENO);
                    char c = 0;
                    (void)read(aiStart[0], &c, 1); // the end of the pipe: both start
                    const int iRet = UPDATE_TakeRunLock(strLock.c_str());
                    const char cResult = iRet == 0 ? 'y' : iRet == UPDATE_RUN_LOCK_BUSY ? 'b' : 'f';
                    (void)write(aiResult[1], &cResult, 1);
                    (void)read(aiKeep[0], &c, 1); // held until the round ends
                    _exit(0);
                }
            }
            close(aiStart[0]);
            close(aiStart[1]);
            close(aiResult[1]);
            close(aiKeep[0]);
            std::string strResults;
            char c = 0;
            while (strResults.size() < 2 && read(aiResult[0], &c, 1) == 1) {
                strResults += c;
            }
            close(aiResult[0]);
            close(aiKeep[1]);
            for (pid_t pid : apid) {
                waitpid(pid, nullptr, 0);
            }
            if (strResults != "yb" && strResults != "by") {
                g_strMissed += std::string("with ") + stBad.pszWhat + " at the name, round " + std::to_string(iRound) +
                               ": the two starts gave " + strResults + " (y taken, b busy, f failed)\n";
                bMissed = true;
            }
            std::error_code ec;
            std::filesystem::remove_all(strCase, ec);
        }
    }
    Finish();
}

TEST_F(RunLockTest, TwoStartsMeetingABadFileAtOnceLetOneThrough)
{
    EXPECT_EXIT(RaceTwoStartsOnEachBadLock(), testing::ExitedWithCode(0), "");
}

TEST_F(RunLockTest, AnotherUpdateHoldingItRefuses)
{
    EXPECT_EXIT(
        {
            const std::string strLock = MakeDir() + "/update.lock";
            pid_t pidHolder = StartHolder(strLock);
            LOCK_EXPECT(pidHolder > 0);
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == UPDATE_RUN_LOCK_BUSY);
            // A descriptor on the lock file that does not hold the lock is no way in either.
            int iStray = open(strLock.c_str(), O_RDWR);
            LOCK_EXPECT(iStray >= 0);
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == UPDATE_RUN_LOCK_BUSY);
            // Its holder gone (ended or killed), the lock is free again.
            StopHolder(pidHolder);
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == 0);
            Finish();
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(RunLockTest, TheInheritedLockIsRecognisedAndHandedOnOnlyWhenAsked)
{
    if (access("/usr/bin/flock", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/flock";
    }
    EXPECT_EXIT(
        {
            const std::string strLock = MakeDir() + "/update.lock";
            // What the update that started this process handed on: a descriptor that holds the lock.
            int iHanded = open(strLock.c_str(), O_RDWR | O_CREAT, 0600);
            LOCK_EXPECT(iHanded >= 0 && flock(iHanded, LOCK_EX) == 0);
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == 0);

            // Still held against others, and this process holds it through the descriptor it got.
            LOCK_EXPECT(FlockInChild(iHanded) != 0); // not inherited by what this process starts
            UPDATE_HandOnRunLock(true);
            LOCK_EXPECT(FlockInChild(iHanded) == 0); // the relocated copy, the packaged updater
            UPDATE_HandOnRunLock(false);
            LOCK_EXPECT(FlockInChild(iHanded) != 0);
            int iOther = open(strLock.c_str(), O_RDWR);
            LOCK_EXPECT(iOther >= 0 && flock(iOther, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
            Finish();
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
