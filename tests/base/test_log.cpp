// Run log format, the shell runner's results and the quoting of outside input.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {
using namespace test_util;

// Runs a command line and returns what it printed on standard output.
std::string ShellOutput(const std::string &strCmd)
{
    std::string strOut;
    FILE *pf = popen(strCmd.c_str(), "r");
    if (pf == nullptr) {
        return "<popen failed>";
    }
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = fread(acBuf, 1, sizeof(acBuf), pf)) > 0) {
        strOut.append(acBuf, ulRead);
    }
    pclose(pf);
    return strOut;
}

TEST(RunLog, LineFormatAndDestinations)
{
    FILE *pfLog = tmpfile();
    ASSERT_NE(pfLog, nullptr);

    // Before the log is open: UPDATE_LOG reaches the console only, UPDATE_LOG_FILE reaches nothing.
    g_pfUpdateLog = nullptr;
    testing::internal::CaptureStdout();
    UPDATE_LOG("before %d\n", 1);
    UPDATE_LOG_FILE("lost\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before 1\n");

    g_pfUpdateLog = pfLog;
    testing::internal::CaptureStdout();
    const int iLine = __LINE__ + 1;
    UPDATE_LOG("hello %s\n", "world");
    UPDATE_LOG_FILE("no line end");
    UPDATE_LOG_FILE("file only\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello world\n");
    g_pfUpdateLog = nullptr;

    const std::string strLog = ReadAll(pfLog);
    fclose(pfLog);
    const std::string strPrefix = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update_x86 )";
    const std::regex reLog("^" + strPrefix + std::to_string(iLine) + R"(\]hello world\n)" + strPrefix +
                           std::to_string(iLine + 1) + R"(\]no line end)" + strPrefix + std::to_string(iLine + 2) +
                           R"(\]file only\n$)");
    EXPECT_TRUE(std::regex_match(strLog, reLog)) << strLog;
}

// A message goes out as long as its format made it: a zero letter is written as its zero byte and the
// line end after it still ends the line, so the next message starts a line of its own.
TEST(RunLog, ZeroLetterKeepsItsLineEnd)
{
    using namespace std::string_literals;
    FILE *pfLog = tmpfile();
    ASSERT_NE(pfLog, nullptr);
    g_pfUpdateLog = pfLog;
    testing::internal::CaptureStdout();
    UPDATE_LOG_FILE("hw type = %c\n", '\0');
    UPDATE_LOG("get hw type failed.\n");
    UPDATE_LOG("letter %c shown\n", '\0');
    const std::string strOut = testing::internal::GetCapturedStdout();
    g_pfUpdateLog = nullptr;
    const std::string strLog = ReadAll(pfLog);
    fclose(pfLog);

    EXPECT_EQ(strOut, "get hw type failed.\nletter \0 shown\n"s);
    const std::string strPrefix = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update_x86 \d+\])";
    const std::regex reLog("^" + strPrefix + "hw type = \0\n"s + strPrefix +
                           "get hw type failed\\.\n" + strPrefix + "letter \0 shown\n"s + "$");
    EXPECT_TRUE(std::regex_match(strLog, reLog)) << strLog;
}

TEST(ShellRunner, Results)
{
    EXPECT_EQ(FUNC_System(nullptr), -1);
    EXPECT_EQ(FUNC_System("true"), 0);
    EXPECT_EQ(FUNC_System("exit 3"), 3);
    EXPECT_EQ(FUNC_System("/nonexistent/command/xyz 2>/dev/null"), 127);

    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_System("kill -9 $$"), 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n");
}

TEST(ShellRunner, InterruptAndQuitIgnoredWhileACommandRunsAndRestoredAfter)
{
    struct sigaction stOld {};
    struct sigaction stMark {};
    stMark.sa_handler = SIG_DFL;
    sigaction(SIGINT, &stMark, &stOld);
    // The shell sends the interrupt to its parent, which must not die of it.
    EXPECT_EQ(FUNC_System("kill -INT $PPID; kill -QUIT $PPID; exit 0"), 0);
    struct sigaction stNow {};
    sigaction(SIGINT, nullptr, &stNow);
    EXPECT_EQ(stNow.sa_handler, SIG_DFL);
    sigaction(SIGQUIT, nullptr, &stNow);
    EXPECT_EQ(stNow.sa_handler, SIG_DFL);
    sigaction(SIGINT, &stOld, nullptr);
}

TEST(ShellRunner, OverlappingCallsFromThreadsRestoreTheDispositions)
{
    std::vector<std::thread> vecThreads;
    std::vector<int> vecRet(6, -100);
    for (int i = 0; i < 6; ++i) {
        vecThreads.emplace_back([i, &vecRet] { vecRet[i] = FUNC_System(i % 2 ? "sleep 0.2; exit 1" : "sleep 0.1"); });
    }
    for (std::thread &th : vecThreads) {
        th.join();
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(vecRet[i], i % 2 ? 1 : 0);
    }
    struct sigaction stNow {};
    sigaction(SIGINT, nullptr, &stNow);
    EXPECT_EQ(stNow.sa_handler, SIG_DFL);
    sigaction(SIGQUIT, nullptr, &stNow);
    EXPECT_EQ(stNow.sa_handler, SIG_DFL);
}

TEST(Quote, HostileValuesReachTheShellAsOneIntactWord)
{
    const std::vector<std::string> vecHostile = {
        "plain", "", "with blank", "it's", "'", "''", "a\"b", ";reboot", "$(id)", "`id`", "a\nb", "&", "|",
        "-rf", "\\", "$HOME", "*", "a;b&&c||d", "\t", "!x", "#comment", "~root",
    };
    for (const std::string &strWord : vecHostile) {
        const std::string strCmd = "printf '[%s]' " + FUNC_Quote(strWord) + " 2>&1";
        EXPECT_EQ(ShellOutput(strCmd), "[" + strWord + "]") << strCmd;
    }
    // One word stays one word.
    EXPECT_EQ(ShellOutput("set -- " + FUNC_Quote("a b 'c' $(d)") + "; echo $#"), "1\n");
}

TEST(FormatCmd, NeverHandsOnALineCutShort)
{
    char szBuf[32];
    EXPECT_EQ(FUNC_FormatCmd(szBuf, sizeof(szBuf), "echo %s", "short"), 0);
    EXPECT_STREQ(szBuf, "echo short");

    testing::internal::CaptureStdout();
    const std::string strLong(40, 'x');
    EXPECT_EQ(FUNC_FormatCmd(szBuf, sizeof(szBuf), "echo %s -loop", strLong.c_str()), -1);
    EXPECT_STREQ(szBuf, "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("command line too long"), std::string::npos);
    // Exactly the size less one fits.
    EXPECT_EQ(FUNC_FormatCmd(szBuf, sizeof(szBuf), "%s", std::string(31, 'y').c_str()), 0);
}

// A command that carries a secret is named by its shown twin; every other command as it stands.
TEST(ShellRunner, MessagesNameTheShownLine)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_SystemShown("kill -9 $$ # -p 'hunter2'", "kill -9 $$ # -p '" UPDATE_PASSWORD_MASK "'"), 9);
    EXPECT_EQ(FUNC_System("kill -9 $$ # of=/dev/sda1 bs=1M skip=1234"), 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$ # -p '" UPDATE_PASSWORD_MASK "'\n"
              "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$ # of=/dev/sda1 bs=1M skip=1234\n");
}

int s_iHookCalls = 0;
int RecordingHook(const char *) { return ++s_iHookCalls, 42; }

TEST(ShellRunner, HookSeesCommandsInsteadOfTheShell)
{
    s_iHookCalls = 0; // also when the test is repeated in one process
    FUNC_SetSystemHook(RecordingHook);
    EXPECT_EQ(FUNC_System("reboot"), 42);
    FUNC_SetSystemHook(nullptr);
    EXPECT_EQ(s_iHookCalls, 1);
    EXPECT_EQ(FUNC_System("exit 4"), 4);
}

// A line that writes a file through the shell's ">" runs only once the file is this user's own with one
// name: a link planted there is not followed (its target keeps what it held), a FIFO does not hold the
// line, and the file ends with the asked mode. A file that cannot be made so keeps the line from running.
TEST(ShellRunner, IntoAFileOnlyOnceItIsThisUsersOwn)
{
    char szTemplate[] = "/tmp/log_into_testXXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string strDir = szTemplate;
    const std::string strFile = strDir + "/out";
    const std::string strVictim = strDir + "/victim";
    const std::string strCmd = "echo written > " + strFile;
    for (const char *pszKind : {"nothing", "link", "fifo"}) {
        SCOPED_TRACE(pszKind);
        (void)remove(strFile.c_str());
        WriteFile(strVictim, "victim\n");
        if (std::string(pszKind) == "link") {
            ASSERT_EQ(symlink(strVictim.c_str(), strFile.c_str()), 0);
        } else if (std::string(pszKind) == "fifo") {
            ASSERT_EQ(mkfifo(strFile.c_str(), 0666), 0);
        }
        EXPECT_EQ(FUNC_SystemInto(strCmd.c_str(), strFile.c_str(), 0644), 0);
        EXPECT_EQ(ReadFile(strFile), "written\n");
        EXPECT_EQ(ReadFile(strVictim), "victim\n");
        struct stat stFile {};
        ASSERT_EQ(lstat(strFile.c_str(), &stFile), 0);
        EXPECT_TRUE(S_ISREG(stFile.st_mode));
        EXPECT_EQ(stFile.st_mode & 07777, 0644u);
    }

    // A folder that is not empty stands at the name: the line is not run, and the run log says why.
    (void)remove(strFile.c_str());
    ASSERT_EQ(mkdir(strFile.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((strFile + "/inside").c_str(), 0700), 0);
    FILE *pfLog = tmpfile();
    ASSERT_NE(pfLog, nullptr);
    g_pfUpdateLog = pfLog;
    s_iHookCalls = 0;
    FUNC_SetSystemHook(RecordingHook);
    EXPECT_EQ(FUNC_SystemInto(strCmd.c_str(), strFile.c_str(), 0600), -1);
    FUNC_SetSystemHook(nullptr);
    g_pfUpdateLog = nullptr;
    EXPECT_EQ(s_iHookCalls, 0);
    const std::string strLog = ReadLogText(pfLog);
    EXPECT_NE(strLog.find(strFile + " cannot be made a file of this user's alone (Directory not empty), not run: " +
                          strCmd + "\n"),
              std::string::npos)
        << strLog;
    fclose(pfLog);
    std::filesystem::remove_all(strDir);
}

} // namespace
