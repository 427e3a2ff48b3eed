// Device preparation, service stop, clean-up, the confirmation prompt and the update history log.
// Command lines go to a recording hook; the prompt runs in a child process on a pseudo-terminal.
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
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> g_vecCmds;
std::vector<unsigned int> g_vecPauses;

int RecordCmd(const char *pszCmd)
{
    g_vecCmds.emplace_back(pszCmd);
    return 1; // every command "fails": the routines here do not look at results
}

void RecordPause(unsigned int uiSeconds) { g_vecPauses.push_back(uiSeconds); }

class HousekeepingTest : public testing::Test {
protected:
    void SetUp() override
    {
        FUNC_SetSystemHook(RecordCmd);
        FUNC_SetSleepHook(RecordPause);
        g_vecCmds.clear();
        g_vecPauses.clear();
    }
    void TearDown() override
    {
        FUNC_SetSleepHook(nullptr);
        FUNC_SetSystemHook(nullptr);
    }
};

TEST_F(HousekeepingTest, CleanTmpFiles)
{
    UPDATE_CleanTmpFiles();
    EXPECT_EQ(g_vecCmds, (std::vector<std::string>{
                             "rm -rf /tmp/Program.bin /tmp/psResult",
                             "rm -rf /tmp/busybox 2>> /var/log/update.log",
                             "rm -rf /tmp/update 2>> /var/log/update.log",
                             "rm -rf /tmp/update_rate.log",
                         }));
}

TEST_F(HousekeepingTest, ServicesStopOncePerProcess)
{
    g_ulServiceStopped = 0;
    UPDATE_StopServices();
    UPDATE_StopServices();
    EXPECT_EQ(g_ulServiceStopped, 1u);
    EXPECT_EQ(g_vecCmds, (std::vector<std::string>{
                             "killall -9 core daemon  httpd 2>>/var/log/update.log;pg_ctl stop -D "
                             "/var/fs_disk/database -m fast",
                             "killall postgres",
                         }));
    EXPECT_EQ(g_vecPauses, std::vector<unsigned int>{3});
}

std::vector<std::string> PrepareLines(const std::string &strLoader)
{
    return {
        "mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1",
        "cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1",
        "cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1",
        "cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1",
        "rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1",
        "rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1",
        "rm -rf /var/runtime/.*.sh >> /var/log/update.log 2>&1",
        "rm -rf /var/runtime/mmi_server >> /var/log/update.log 2>&1",
        "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;cp /lib/libc-* /var/cmdtmp >> "
        "/var/log/update.log 2>&1;cp /lib/" +
            strLoader + " /var/cmdtmp >> /var/log/update.log 2>&1",
        "mount --bind /var/cmdtmp/libc-* /lib/libc-*;mount --bind /var/cmdtmp/libcrypt-* /lib/libcrypt-*;mount "
        "--bind /var/cmdtmp/" +
            strLoader + " /lib/" + strLoader,
        "mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1",
        "mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1",
    };
}

TEST_F(HousekeepingTest, PrepareCmdTmp)
{
    const struct {
        const char *pszName;
        const char *pszListCmd; // a harmless stand-in for the listing of /lib
        int iResult;
        const char *pszLoader; // as the command lines carry it
    } astCases[] = {
        {"loader found", "printf 'ld-2.31.so\\nld-other.so\\n'", 0, "'ld-2.31.so'"},
        {"name of 30 characters, the longest kept", "printf 'ld-456789012345678901234567890\\n'", 0,
         "'ld-456789012345678901234567890'"},
        {"a name with shell characters stays one word", "printf 'ld-$(reboot);x.so\\n'", 0, "'ld-$(reboot);x.so'"},
        {"no line", "true", -1, nullptr},
        {"empty line", "printf '\\n'", -1, nullptr},
        {"listing fails", "exit 2", -1, nullptr},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_vecCmds.clear();
        g_vecPauses.clear();
        EXPECT_EQ(UPDATE_PrepareCmdTmp(stCase.pszListCmd), stCase.iResult);
        if (stCase.iResult == 0) {
            EXPECT_EQ(g_vecCmds, PrepareLines(stCase.pszLoader));
            EXPECT_EQ(g_vecPauses, std::vector<unsigned int>{1});
        } else {
            EXPECT_TRUE(g_vecCmds.empty());
            EXPECT_TRUE(g_vecPauses.empty());
        }
    }
}

TEST_F(HousekeepingTest, PrepareCmdTmpWithTheRealListing)
{
    // The listing of this machine's /lib is harmless to read; whatever it finds, either all the
    // command lines reach the hook or none does.
    const int iRet = UPDATE_PrepareCmdTmp();
    EXPECT_EQ(g_vecCmds.size(), iRet == 0 ? 12u : 0u);
}

// ---------------------------------------------------------------------------
// The history log.
// ---------------------------------------------------------------------------
class RecordLogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(szDir), nullptr);
        strPath = std::string(szDir) + "/update_record.log";
    }
    void TearDown() override
    {
        unlink(strPath.c_str());
        rmdir(szDir);
    }

    void Write(const std::string &strText, const char *pszMode = "w") const
    {
        FILE *pf = fopen(strPath.c_str(), pszMode);
        ASSERT_NE(pf, nullptr);
        fputs(strText.c_str(), pf);
        fclose(pf);
    }
    std::string Read() const
    {
        FILE *pf = fopen(strPath.c_str(), "r");
        if (pf == nullptr) {
            return "<missing>";
        }
        std::string strOut;
        char acBuf[4096];
        size_t ulRead;
        while ((ulRead = fread(acBuf, 1, sizeof(acBuf), pf)) > 0) {
            strOut.append(acBuf, ulRead);
        }
        fclose(pf);
        return strOut;
    }
    static std::string Record(int i)
    {
        return "Previous Verion: V" + std::to_string(i - 1) + "\nUpgraded Verion: V" + std::to_string(i) +
               "\nMon Jan  1 00:00:0" + std::to_string(i % 10) + " UTC 2024\n";
    }
    static std::string Records(int iFrom, int iTo)
    {
        std::string strOut;
        for (int i = iFrom; i <= iTo; ++i) {
            strOut += Record(i);
        }
        return strOut;
    }

    char szDir[32] = "/tmp/record_log_XXXXXX";
    std::string strPath;
};

TEST_F(RecordLogTest, KeptToItsLimitWithTheNewestLast)
{
    // What the worker does for every successful run of all images: count, cut when above 9, append.
    for (int i = 1; i <= 15; ++i) {
        uint32_t ulCount = 0;
        if (FUNC_CountRecords(strPath.c_str(), &ulCount) == 0 && ulCount > 9) {
            EXPECT_EQ(FUNC_TrimRecordLog(strPath.c_str(), static_cast<int>(ulCount)), 0);
        }
        Write(Record(i), "a");
        uint32_t ulAfter = 0;
        ASSERT_EQ(FUNC_CountRecords(strPath.c_str(), &ulAfter), 0);
        EXPECT_EQ(ulAfter, static_cast<uint32_t>(i < 10 ? i : 10));
    }
    EXPECT_EQ(Read(), Records(6, 15));
}

TEST_F(RecordLogTest, Count)
{
    uint32_t ulCount = 77;
    EXPECT_EQ(FUNC_CountRecords(strPath.c_str(), &ulCount), -1);
    EXPECT_EQ(ulCount, 77u);

    Write("");
    EXPECT_EQ(FUNC_CountRecords(strPath.c_str(), &ulCount), 0);
    EXPECT_EQ(ulCount, 0u);

    // Every occurrence counts, also a second one in the same line.
    Write(Records(1, 2) + "Previous Verion: Previous\nx\ny\n");
    EXPECT_EQ(FUNC_CountRecords(strPath.c_str(), &ulCount), 0);
    EXPECT_EQ(ulCount, 4u);
}

TEST_F(RecordLogTest, Trim)
{
    // 10 records: the first 3 lines go.
    Write(Records(1, 10));
    EXPECT_EQ(FUNC_TrimRecordLog(strPath.c_str(), 10), 0);
    EXPECT_EQ(Read(), Records(2, 10));

    // 12 records: 9 lines go; the file is exactly the lines that followed them.
    Write(Records(1, 12));
    EXPECT_EQ(FUNC_TrimRecordLog(strPath.c_str(), 12), 0);
    EXPECT_EQ(Read(), Records(4, 12));

    // A count that says more than the file holds: the file stays as it was.
    Write(Records(1, 3));
    EXPECT_EQ(FUNC_TrimRecordLog(strPath.c_str(), 20), -1);
    EXPECT_EQ(Read(), Records(1, 3));

    // A count of 9 or less cuts nothing.
    EXPECT_EQ(FUNC_TrimRecordLog(strPath.c_str(), 9), -1);
    EXPECT_EQ(Read(), Records(1, 3));

    unlink(strPath.c_str());
    EXPECT_EQ(FUNC_TrimRecordLog(strPath.c_str(), 10), -1);
    EXPECT_EQ(Read(), "<missing>");
}

// ---------------------------------------------------------------------------
// The confirmation prompt.
// ---------------------------------------------------------------------------
bool SameMode(const struct termios &stA, const struct termios &stB)
{
    return stA.c_iflag == stB.c_iflag && stA.c_oflag == stB.c_oflag && stA.c_cflag == stB.c_cflag &&
           stA.c_lflag == stB.c_lflag && memcmp(stA.c_cc, stB.c_cc, sizeof(stA.c_cc)) == 0;
}

struct PROMPT_RUN_S {
    bool bRan = false;      // the child ran to its end
    int iResult = -99;      // UPDATE_ConfirmByUser's result
    bool bRestored = false; // the terminal mode afterwards equals the mode before
    std::string strOutput;  // everything the child printed
    std::string strAnswer;  // g_szAnswer as the child printed it
};

// Runs UPDATE_ConfirmByUser in a child on a pseudo-terminal, types strInput once the prompt has put
// the terminal into raw mode, and, with bHangUp, closes the terminal instead of waiting for an answer.
PROMPT_RUN_S RunPrompt(const std::string &strInput, bool bHangUp = false)
{
    PROMPT_RUN_S stRun;
    int iMaster = -1;
    fflush(nullptr); // the child prints: nothing of this process may still wait in its buffers
    const pid_t pid = forkpty(&iMaster, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return stRun;
    }
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        g_pfUpdateLog = nullptr;
        struct termios stBefore {};
        tcgetattr(STDIN_FILENO, &stBefore);
        const int iRet = UPDATE_ConfirmByUser();
        struct termios stAfter {};
        const bool bSame = tcgetattr(STDIN_FILENO, &stAfter) == 0 && SameMode(stBefore, stAfter);
        printf("\nANSWER=[%s]\n", g_szAnswer);
        fflush(stdout);
        _exit((iRet == 0 ? 0 : 1) | (bSame ? 0 : 2));
    }

    const int iSlave = open(ptsname(iMaster), O_RDWR | O_NOCTTY);
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto Drain = [&](int iWaitMs) {
        struct pollfd stPoll = {iMaster, POLLIN, 0};
        while (poll(&stPoll, 1, iWaitMs) > 0 && (stPoll.revents & POLLIN) != 0) {
            char acBuf[1024];
            const ssize_t lRead = read(iMaster, acBuf, sizeof(acBuf));
            if (lRead <= 0) {
                return false;
            }
            stRun.strOutput.append(acBuf, static_cast<size_t>(lRead));
            iWaitMs = 0;
        }
        return true;
    };

    // The prompt discards what was typed ahead of it: type only once the terminal is in raw mode.
    bool bRaw = false;
    while (!bRaw && std::chrono::steady_clock::now() < tDeadline) {
        Drain(10);
        struct termios stMode {};
        bRaw = iSlave >= 0 && tcgetattr(iSlave, &stMode) == 0 && (stMode.c_lflag & ICANON) == 0;
    }
    EXPECT_TRUE(bRaw) << "the prompt never put the terminal into raw mode";
    if (bRaw) {
        EXPECT_EQ(write(iMaster, strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
    }
    if (bHangUp && bRaw) {
        // Hang up only once the typed characters were read (and echoed).
        const std::string strQuestion = "please confirm (y/n):";
        auto Echoed = [&] {
            const size_t ulPos = stRun.strOutput.find(strQuestion);
            return ulPos != std::string::npos && stRun.strOutput.size() - ulPos - strQuestion.size() >= strInput.size();
        };
        while (!Echoed() && std::chrono::steady_clock::now() < tDeadline) {
            Drain(10);
        }
        EXPECT_TRUE(Echoed()) << stRun.strOutput;
    }
    if (bHangUp || !bRaw) {
        close(iMaster);
        iMaster = -1;
    }

    int iStatus = 0;
    pid_t pidDone = 0;
    while ((pidDone = waitpid(pid, &iStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < tDeadline) {
        if (iMaster >= 0) {
            Drain(10);
        } else {
            usleep(10000);
        }
    }
    if (pidDone == 0) {
        ADD_FAILURE() << "the prompt did not end";
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    } else if (WIFEXITED(iStatus)) {
        stRun.bRan = true;
        stRun.iResult = (WEXITSTATUS(iStatus) & 1) != 0 ? -1 : 0;
        stRun.bRestored = (WEXITSTATUS(iStatus) & 2) == 0;
    }
    if (iMaster >= 0) {
        Drain(0);
        close(iMaster);
    }
    if (iSlave >= 0) {
        close(iSlave);
    }
    const size_t ulAnswer = stRun.strOutput.find("ANSWER=[");
    const size_t ulEnd = stRun.strOutput.rfind(']');
    if (ulAnswer != std::string::npos && ulEnd != std::string::npos && ulEnd > ulAnswer) {
        stRun.strAnswer = stRun.strOutput.substr(ulAnswer + 8, ulEnd - ulAnswer - 8);
    }
    return stRun;
}

// What the prompt echoed: the output between the question and the child's report of the answer.
std::string EchoOf(const PROMPT_RUN_S &stRun)
{
    const std::string strQuestion = "please confirm (y/n):";
    const size_t ulStart = stRun.strOutput.find(strQuestion);
    const size_t ulEnd = stRun.strOutput.find("\r\nANSWER=[");
    if (ulStart == std::string::npos || ulEnd == std::string::npos || ulEnd < ulStart) {
        return "<no echo found>";
    }
    return stRun.strOutput.substr(ulStart + strQuestion.size(), ulEnd - ulStart - strQuestion.size());
}

TEST(ConfirmPrompt, AnswersOnATerminal)
{
    const struct {
        const char *pszName;
        std::string strTyped;
        int iResult;
        std::string strAnswer;
        std::string strEcho;
    } astCases[] = {
        {"y", "y\r", 0, "y", "y"},
        {"yes", "yes\r", 0, "yes", "yes"},
        {"no", "no\r", -1, "no", "no"},
        {"empty answer", "\r", -1, "", ""},
        {"capital Y", "Y\r", -1, "Y", "Y"},
        {"YES", "YES\r", -1, "YES", "YES"},
        {"y and a blank", "y \r", -1, "y ", "y "},
        {"backspaces erase", "no\b\by\r", 0, "y", "no\b \b\b \by"},
        {"backspace at the start does nothing", "\by\r", 0, "y", "y"},
        {"arrow key before y", "\x1b[Ay\r", 0, "y", "y"},
        {"lone A is a letter", "Ay\r", -1, "Ay", "Ay"},
        {"lone [ is dropped", "[y\r", 0, "y", "y"},
        {"line ends, deletes and control keys are ignored", "\n\x7f\x03y\x04\r", 0, "y", "y"},
        {"answer longer than its field", std::string(600, 'y') + "\r", -1, std::string(511, 'y'),
         std::string(511, 'y')},
        {"yes, then more than the field holds", "yes" + std::string(600, 's') + "\r", -1,
         "yes" + std::string(508, 's'), "yes" + std::string(508, 's')},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        const PROMPT_RUN_S stRun = RunPrompt(stCase.strTyped);
        ASSERT_TRUE(stRun.bRan) << stRun.strOutput;
        EXPECT_EQ(stRun.iResult, stCase.iResult);
        EXPECT_EQ(stRun.strAnswer, stCase.strAnswer);
        EXPECT_EQ(EchoOf(stRun), stCase.strEcho);
        EXPECT_TRUE(stRun.bRestored) << "terminal mode not restored";
        EXPECT_NE(stRun.strOutput.find("please make sure the device will not be powered off or rebooted while "
                                       "updating!"),
                  std::string::npos)
            << stRun.strOutput;
    }
}

TEST(ConfirmPrompt, EndOfInputIsARefusal)
{
    // "y" typed, then the terminal goes away before the carriage return.
    const PROMPT_RUN_S stRun = RunPrompt("y", true);
    ASSERT_TRUE(stRun.bRan);
    EXPECT_EQ(stRun.iResult, -1);
}

// Runs fn with standard input reading strInput from a pipe that then ends.
template <typename FN>
void WithInput(const std::string &strInput, FN fn)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    ASSERT_EQ(write(aiPipe[1], strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
    close(aiPipe[1]);
    const int iSavedIn = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    close(aiPipe[0]);
    fn();
    dup2(iSavedIn, STDIN_FILENO);
    close(iSavedIn);
}

TEST(ConfirmPrompt, ReadAnswerKeepsToItsField)
{
    const struct {
        std::string strTyped;
        std::string strAnswer;
        std::string strEcho;
    } astCases[] = {
        {"abcdefghij\r", "abc", "abc"},
        {"abcde\by\r", "aby", "abc\b \by"}, // a backspace frees a place again
        {"ab\r", "ab", "ab"},
        {"yes", "", "yes"}, // the input ended before the carriage return: no answer
        {"", "", ""},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.strTyped);
        char acField[4 + 8];
        memset(acField, '#', sizeof(acField));
        testing::internal::CaptureStdout();
        WithInput(stCase.strTyped, [&] { EXPECT_EQ(UPDATE_ReadAnswer(acField, 4), 0); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.strEcho);
        EXPECT_EQ(std::string(acField), stCase.strAnswer);
        EXPECT_EQ(std::string(acField + 4, 8), std::string(8, '#')) << "written beyond the field";
    }
}

TEST(ConfirmPrompt, WithoutATerminalTheAnswerStillDecides)
{
    FILE *pfLog = tmpfile();
    ASSERT_NE(pfLog, nullptr);
    for (const char *pszTyped : {"y\r", "n\r", "y"}) {
        SCOPED_TRACE(pszTyped);
        g_pfUpdateLog = pfLog;
        int iRet = -99;
        testing::internal::CaptureStdout();
        WithInput(pszTyped, [&] { iRet = UPDATE_ConfirmByUser(); });
        const std::string strOut = testing::internal::GetCapturedStdout();
        g_pfUpdateLog = nullptr;
        EXPECT_EQ(iRet, strcmp(pszTyped, "y\r") == 0 ? 0 : -1);
        EXPECT_EQ(strOut.rfind("\r\nplease make sure the device will not be powered off or rebooted while "
                               "updating!\r\nplease confirm (y/n):",
                               0),
                  0u)
            << strOut;
    }
    fflush(pfLog);
    rewind(pfLog);
    std::string strLog;
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = fread(acBuf, 1, sizeof(acBuf), pfLog)) > 0) {
        strLog.append(acBuf, ulRead);
    }
    fclose(pfLog);
    EXPECT_NE(strLog.find("]Set Attributes First Failed!\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]Set Attributes Second Failed!\n"), std::string::npos) << strLog;
}

} // namespace
