// The end of a run given up by the watch loop: what it gives back to the console.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "housekeeping.h"
#include "update.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

bool SameMode(const struct termios &stA, const struct termios &stB)
{
    return stA.c_iflag == stB.c_iflag && stA.c_oflag == stB.c_oflag && stA.c_cflag == stB.c_cflag &&
           stA.c_lflag == stB.c_lflag && memcmp(stA.c_cc, stB.c_cc, sizeof(stA.c_cc)) == 0;
}

TEST(ConfirmPrompt, ARunThatEndsWhileThePromptWaitsGivesTheTerminalBack)
{
    // The question waits in the worker thread; the watch loop gives the run up on its stall limit
    // (here under -check, so the process ends without a reboot) before anyone answers.
    fflush(nullptr);
    int iMaster = -1;
    const pid_t pid = forkpty(&iMaster, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        g_pfUpdateLog = nullptr;
        FUNC_SetSystemHook([](const char *) { return 0; }); // the clean-up's commands are not run
        struct termios stBefore {};
        if (tcgetattr(STDIN_FILENO, &stBefore) != 0) {
            _exit(3);
        }
        std::thread([] { (void)UPDATE_ConfirmByUser(); }).detach();
        struct termios stMode = stBefore;
        for (int i = 0; i < 30000 && (stMode.c_lflag & ICANON) != 0; ++i) {
            usleep(1000);
            (void)tcgetattr(STDIN_FILENO, &stMode);
        }
        if ((stMode.c_lflag & ICANON) != 0) {
            _exit(4); // the prompt never put the terminal into raw mode
        }
        UPDATE_OPTION_S stOption {};
        stOption.usCheckFlag = 1;
        UPDATE_HandleWatchFailure(UPDATE_ERR_STALL, &stOption);
        struct termios stAfter {};
        _exit(tcgetattr(STDIN_FILENO, &stAfter) == 0 && SameMode(stBefore, stAfter) ? 0 : 2);
    }
    int iStatus = 0;
    pid_t pidDone = 0;
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((pidDone = waitpid(pid, &iStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < tDeadline) {
        char acBuf[1024];
        struct pollfd stPoll = {iMaster, POLLIN, 0};
        if (poll(&stPoll, 1, 10) > 0 && read(iMaster, acBuf, sizeof(acBuf)) <= 0) {
            usleep(10000);
        }
    }
    if (pidDone == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
    close(iMaster);
    ASSERT_NE(pidDone, 0) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "2: the terminal stayed in the prompt's mode";
}

} // namespace
