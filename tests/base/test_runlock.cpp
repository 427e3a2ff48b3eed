// One update at a time: the run lock. The lock lives as long as the process that holds it, so every
// case runs in a process of its own (a death-test child started afresh), and the other holders are
// children of that process. A case reports what did not hold on its standard error and ends with 1.
#include "housekeeping.h"
#include "update.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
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

TEST_F(RunLockTest, TakenOnAPrivateFileNeverThroughALink)
{
    EXPECT_EXIT(
        {
            const std::string strDir = MakeDir();
            const std::string strLock = strDir + "/update.lock";
            LOCK_EXPECT(UPDATE_TakeRunLock(strLock.c_str()) == 0);
            struct stat stLock {};
            LOCK_EXPECT(lstat(strLock.c_str(), &stLock) == 0 && S_ISREG(stLock.st_mode) &&
                        (stLock.st_mode & 07777) == 0600 && stLock.st_size == 0);
            // Held: another process is kept out.
            int iOther = open(strLock.c_str(), O_RDWR);
            LOCK_EXPECT(iOther >= 0 && flock(iOther, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
            Finish();
        },
        testing::ExitedWithCode(0), "");

    // Lock files that guard nothing: a link (not followed, its target not made), a file that others may
    // open, a folder that does not exist.
    EXPECT_EXIT(
        {
            const std::string strDir = MakeDir();
            const std::string strLink = strDir + "/link.lock";
            const std::string strTarget = strDir + "/target";
            LOCK_EXPECT(symlink(strTarget.c_str(), strLink.c_str()) == 0);
            LOCK_EXPECT(UPDATE_TakeRunLock(strLink.c_str()) == -1);
            LOCK_EXPECT(access(strTarget.c_str(), F_OK) != 0);

            const std::string strOpen = strDir + "/open.lock";
            int iFd = open(strOpen.c_str(), O_WRONLY | O_CREAT, 0644);
            LOCK_EXPECT(iFd >= 0 && fchmod(iFd, 0644) == 0);
            LOCK_EXPECT(UPDATE_TakeRunLock(strOpen.c_str()) == -1);

            LOCK_EXPECT(UPDATE_TakeRunLock((strDir + "/none/update.lock").c_str()) == -1);
            // None of them left this process holding a lock: a good one is still taken.
            LOCK_EXPECT(UPDATE_TakeRunLock((strDir + "/update.lock").c_str()) == 0);
            Finish();
        },
        testing::ExitedWithCode(0), "");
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
