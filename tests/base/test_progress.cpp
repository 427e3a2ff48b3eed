// Progress protocol, download blend, console bar, worker start and the watch loop's endings.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "download.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mutexCmds;
std::vector<std::string> g_vecCmds;

int RecordCmd(const char *pszCmd)
{
    std::lock_guard<std::mutex> lock(g_mutexCmds);
    g_vecCmds.emplace_back(pszCmd);
    return 0;
}

std::vector<std::string> Cmds()
{
    std::lock_guard<std::mutex> lock(g_mutexCmds);
    return g_vecCmds;
}

// The watch loop's sleep, scripted: counts the sleeps and runs the test's step after each.
int g_iSleeps = 0;
std::function<void(int)> g_fnAfterSleep;

void ScriptedSleep()
{
    ++g_iSleeps;
    if (g_fnAfterSleep) {
        g_fnAfterSleep(g_iSleeps);
    }
}

class ProgressTest : public testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_mutexCmds);
            g_vecCmds.clear();
        }
        FUNC_SetSystemHook(RecordCmd);
        g_iEndCode = 0;
        g_iProgress = 0;
        g_iCheckDone = 0;
        g_stDownloadStat = DOWNLOAD_STAT_S{};
        g_stProgressBar = PROGRESS_BAR_S{}; // no bar: reports draw nothing
        g_iSleeps = 0;
        g_fnAfterSleep = nullptr;
        UPDATE_SetWatchTiming(ScriptedSleep, UPDATE_STALL_LIMIT);

        char szTemplate[] = "/tmp/progress_testXXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        ASSERT_EQ(DOWNLOAD_SetPaths((m_strDir + "/Program.bin").c_str(), (m_strDir + "/download_stat.log").c_str()),
                  0);
        UPDATE_SetProgressFile((m_strDir + "/update_rate.log").c_str());
    }

    void TearDown() override
    {
        FUNC_SetSystemHook(nullptr);
        UPDATE_SetWatchTiming(nullptr, UPDATE_STALL_LIMIT);
        UPDATE_SetWatchPeriod(0);
        g_fnAfterSleep = nullptr;
        (void)DOWNLOAD_SetPaths(nullptr, nullptr);
        UPDATE_SetProgressFile(nullptr);
        std::filesystem::remove_all(m_strDir);
    }

    // The progress file's command line for a percent.
    std::string Echo(uint32_t ulPercent) const
    {
        return "echo " + std::to_string(ulPercent) + " > " + m_strDir + "/update_rate.log";
    }

    void WriteStat(const std::string &strText)
    {
        std::ofstream(m_strDir + "/download_stat.log", std::ios::trunc) << strText;
    }

    std::string m_strDir;
};

// ---------------------------------------------------------------------------
// Watch loop.
// ---------------------------------------------------------------------------
TEST_F(ProgressTest, WatchEndsOnTheFirstEndingItSees)
{
    struct CASE_S {
        const char *pszName;
        int iEndCode;
        int iProgress;
        int iCheckDone;
        int iResult;
    };
    const CASE_S astCases[] = {
        {"end code", -9, 40, 0, -9},
        {"end code is tested before 100", -9, 100, 0, -9},
        {"end code before check-done", -3, 0, 1, -3},
        {"check-done with progress 0", 0, 0, 1, 0},
        {"100 percent", 0, 100, 0, 0},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_iEndCode = stCase.iEndCode;
        g_iProgress = stCase.iProgress;
        g_iCheckDone = stCase.iCheckDone;
        g_iSleeps = 0;
        EXPECT_EQ(UPDATE_WatchProgress(), stCase.iResult);
        EXPECT_EQ(g_iSleeps, 0);
    }
}

TEST_F(ProgressTest, WatchGivesUpAfter601IdlePolls)
{
    struct CASE_S {
        const char *pszName;
        int iStart;
        std::function<void(int)> fnStep;
        int iSleeps;
    };
    const CASE_S astCases[] = {
        // The first poll is idle while the progress is 0.
        {"held at 0", 0, nullptr, 601},
        // The first poll sees a rise from 0.
        {"held at 20", 20, nullptr, 602},
        {"99 is not the end", 99, nullptr, 602},
        {"a rise restarts the count", 0,
         [](int iSleep) {
             if (iSleep == 100) {
                 UPDATE_SetProgress(0, 21, 0);
             }
         },
         100 + 602},
        {"a fall counts as idle until the best is passed", 80,
         [](int iSleep) {
             if (iSleep == 1) {
                 UPDATE_SetProgress(0, 60, 0);
             } else if (iSleep == 300) {
                 UPDATE_SetProgress(0, 80, 0); // equal to the best: still idle
             }
         },
         602},
        {"passing the best after a fall restarts the count", 80,
         [](int iSleep) {
             if (iSleep == 1) {
                 UPDATE_SetProgress(0, 60, 0);
             } else if (iSleep == 300) {
                 UPDATE_SetProgress(0, 81, 0);
             }
         },
         300 + 602},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_iEndCode = 0; // a fresh run: the stall of the case before is its end code
        g_iProgress = stCase.iStart;
        g_iSleeps = 0;
        g_fnAfterSleep = stCase.fnStep;
        EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
        EXPECT_EQ(g_iSleeps, stCase.iSleeps);
    }
}

TEST_F(ProgressTest, WatchEndsOnAnEndingReportedWhileItRuns)
{
    struct CASE_S {
        const char *pszName;
        std::function<void()> fnReport;
        int iResult;
    };
    const CASE_S astCases[] = {
        {"progress 100", [] { UPDATE_ReportProgress(100); }, 0},
        {"end mark 101", [] { UPDATE_ReportProgress(101); }, -1},
        {"NotifyEnd(-9)", [] { UPDATE_NotifyEnd(-9); }, -9},
        {"NotifyEnd(0)", [] { UPDATE_NotifyEnd(0); }, -1},
        {"check done", [] { UPDATE_SetProgress(0, 0, 1); }, 0},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_iEndCode = 0;
        g_iProgress = 0;
        g_iCheckDone = 0;
        g_iSleeps = 0;
        g_fnAfterSleep = [&stCase](int iSleep) {
            if (iSleep == 10) {
                stCase.fnReport();
            }
        };
        EXPECT_EQ(UPDATE_WatchProgress(), stCase.iResult);
        EXPECT_EQ(g_iSleeps, 10);
    }
}

TEST_F(ProgressTest, LongWaitHoldsTheStallCount)
{
    // A wait over a stalled progress: no stall while it lasts, a full allowance after it.
    ASSERT_TRUE(UPDATE_BeginLongWait());
    g_iProgress = 20;
    g_fnAfterSleep = [](int iSleep) {
        if (iSleep == 5000) {
            UPDATE_EndLongWait();
        }
    };
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 5000 + 601);

    // Waits nest: the count stays held until the last one ends.
    g_iEndCode = 0;
    g_iSleeps = 0;
    g_iProgress = 0;
    ASSERT_TRUE(UPDATE_BeginLongWait());
    ASSERT_TRUE(UPDATE_BeginLongWait());
    g_fnAfterSleep = [](int iSleep) {
        if (iSleep == 1000 || iSleep == 3000) {
            UPDATE_EndLongWait();
        }
    };
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 3000 + 601);

    // A wait that begins late in a stall clears the count gathered so far.
    g_iEndCode = 0;
    g_iSleeps = 0;
    g_iProgress = 0;
    g_fnAfterSleep = [](int iSleep) {
        if (iSleep == 500) {
            EXPECT_TRUE(UPDATE_BeginLongWait());
        } else if (iSleep == 1500) {
            UPDATE_EndLongWait();
        }
    };
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 1500 + 601);

    // A wait that begins in the very sleep after which the loop would give up still keeps the run.
    g_iEndCode = 0;
    g_iSleeps = 0;
    g_iProgress = 0;
    g_fnAfterSleep = [](int iSleep) {
        if (iSleep == 601) {
            EXPECT_TRUE(UPDATE_BeginLongWait());
        } else if (iSleep == 700) {
            UPDATE_EndLongWait();
        }
    };
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 700 + 601);

    // An extra end does not leave a negative count behind that would hide the next wait.
    UPDATE_EndLongWait();
    g_iEndCode = 0;
    g_iSleeps = 0;
    g_iProgress = 0;
    g_fnAfterSleep = nullptr;
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 601);
}

TEST_F(ProgressTest, NoLongWaitBeginsOnceTheRunHasEnded)
{
    // The stall ends the run: it is stored as the end code, and a step that must not be cut short
    // by the reboot that follows can no longer begin its wait.
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iEndCode, UPDATE_ERR_STALL);
    EXPECT_FALSE(UPDATE_BeginLongWait());

    // The refused wait was not opened: with a fresh run the loop stalls on time again.
    g_iEndCode = 0;
    g_iSleeps = 0;
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 601);

    // Any other end code of the run refuses it as well; a later end report keeps its own code.
    g_iEndCode = 0;
    UPDATE_NotifyEnd(-9);
    EXPECT_FALSE(UPDATE_BeginLongWait());
    EXPECT_EQ(UPDATE_WatchProgress(), -9);
}

// An ending reported to the watch loop by another step, and the loop's result on it.
struct ENDING_CASE_S {
    const char *pszName;
    std::function<void()> fnReport;
    int iResult;
};

TEST_F(ProgressTest, LongWaitDoesNotHideTheEndOfTheRun)
{
    const ENDING_CASE_S astCases[] = {
        {"failure", [] { UPDATE_NotifyEnd(-9); }, -9},
        {"success", [] { UPDATE_ReportProgress(100); }, 0},
    };
    for (const ENDING_CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_iEndCode = 0;
        g_iProgress = 20;
        g_iSleeps = 0;
        ASSERT_TRUE(UPDATE_BeginLongWait());
        g_fnAfterSleep = [&stCase](int iSleep) {
            if (iSleep == 2000) {
                stCase.fnReport();
            }
        };
        EXPECT_EQ(UPDATE_WatchProgress(), stCase.iResult);
        EXPECT_EQ(g_iSleeps, 2000);
        UPDATE_EndLongWait();
    }
}

TEST_F(ProgressTest, WatchNeverSeesTheInterimEndMark)
{
    // NotifyEnd from another thread while the loop polls as fast as it can: the loop must end with
    // the given code, never with the -1 of the end mark.
    UPDATE_SetWatchTiming([] { sched_yield(); }, 1 << 30);
    for (int i = 0; i < 300; ++i) {
        g_iEndCode = 0;
        g_iProgress = 0;
        std::thread thrEnd([] { UPDATE_NotifyEnd(-9); });
        const int iRet = UPDATE_WatchProgress();
        thrEnd.join();
        ASSERT_EQ(iRet, -9) << "round " << i;
    }
}

// The watch loop with its own wait, run in a thread of its own so that the test sees where it is.
struct WATCH_RUN_S {
    std::atomic<pid_t> iTid{0};
    std::atomic<bool> bDone{false};
    int iResult = 0;
    std::thread thrWatch;
};

void StartWatch(WATCH_RUN_S *pstRun)
{
    pstRun->thrWatch = std::thread([pstRun] {
        pstRun->iTid = static_cast<pid_t>(syscall(SYS_gettid));
        pstRun->iResult = UPDATE_WatchProgress();
        pstRun->bDone = true;
    });
}

int JoinWatch(WATCH_RUN_S *pstRun)
{
    pstRun->thrWatch.join();
    return pstRun->iResult;
}

// Returns once the loop is blocked in its wait between two polls, or has returned. The loop blocks in
// the kernel nowhere else while this thread holds none of its locks, so a futex wait is that wait.
void WaitUntilTheWatchWaits(const WATCH_RUN_S &stRun)
{
    const std::string strFutex = std::to_string(SYS_futex) + " ";
    while (!stRun.bDone) {
        const pid_t iTid = stRun.iTid;
        if (iTid != 0) {
            const std::string strPath = "/proc/self/task/" + std::to_string(iTid) + "/syscall";
            std::ifstream ifs(strPath);
            std::string strLine;
            if (!std::getline(ifs, strLine)) {
                // The thread ends only after its result is in; before, the kernel must show its call.
                if (!stRun.bDone) {
                    ADD_FAILURE() << "cannot read " << strPath;
                }
                return;
            }
            if (strLine.compare(0, strFutex.size(), strFutex) == 0) {
                return;
            }
        }
        sched_yield();
    }
}

TEST_F(ProgressTest, WatchWakesOnAnEndingWithoutWaitingOutItsPeriod)
{
    // The loop's own wait, with a period of an hour: each ending, reported by another thread while
    // the loop waits, must end the wait (a loop that slept out its period would not return here).
    // A report that is no ending leaves the loop waiting for the one that follows.
    const ENDING_CASE_S astCases[] = {
        {"failure", [] { UPDATE_NotifyEnd(-9); }, -9},
        {"failure with code 0", [] { UPDATE_NotifyEnd(0); }, UPDATE_ERR_FAIL},
        {"success", [] { UPDATE_ReportProgress(100); }, 0},
        {"check done", [] { UPDATE_SetProgress(0, 0, 1); }, 0},
    };
    UPDATE_SetWatchTiming(nullptr, UPDATE_STALL_LIMIT);
    UPDATE_SetWatchPeriod(3600);
    for (const ENDING_CASE_S &stCase : astCases) {
        for (const bool bRiseFirst : {false, true}) {
            SCOPED_TRACE(std::string(stCase.pszName) + (bRiseFirst ? " after a rise" : ""));
            g_iEndCode = 0;
            g_iProgress = 20;
            g_iCheckDone = 0;
            WATCH_RUN_S stRun;
            StartWatch(&stRun);
            if (bRiseFirst) {
                WaitUntilTheWatchWaits(stRun);
                UPDATE_ReportProgress(40);
            }
            WaitUntilTheWatchWaits(stRun);
            EXPECT_FALSE(stRun.bDone);
            stCase.fnReport();
            EXPECT_EQ(JoinWatch(&stRun), stCase.iResult);
        }
    }
}

TEST_F(ProgressTest, ReportsThatAreNoEndingDoNotCutAPollShort)
{
    // Twice as many reports without a rise as the stall limit allows idle polls, all within one
    // period of an hour: the loop counts periods, not reports, so it is still waiting for the
    // ending that follows them. A loop whose wait ended on every report would give up on a stall.
    UPDATE_SetWatchTiming(nullptr, UPDATE_STALL_LIMIT);
    UPDATE_SetWatchPeriod(3600);
    g_iProgress = 20;
    WATCH_RUN_S stRun;
    StartWatch(&stRun);
    for (int i = 0; i < 2 * (UPDATE_STALL_LIMIT + 1); ++i) {
        WaitUntilTheWatchWaits(stRun);
        UPDATE_ReportProgress(i % 2 == 0 ? 20 : 10); // the same percent, then a lower one
    }
    WaitUntilTheWatchWaits(stRun);
    EXPECT_FALSE(stRun.bDone);
    UPDATE_NotifyEnd(-9);
    EXPECT_EQ(JoinWatch(&stRun), -9);
}

TEST_F(ProgressTest, ShortStallLimitForTests)
{
    UPDATE_SetWatchTiming(ScriptedSleep, 3);
    EXPECT_EQ(UPDATE_WatchProgress(), UPDATE_ERR_STALL);
    EXPECT_EQ(g_iSleeps, 4);
}

// ---------------------------------------------------------------------------
// Reports.
// ---------------------------------------------------------------------------
TEST_F(ProgressTest, ReportWritesTheProgressFileAndStores)
{
    UPDATE_ReportProgress(20);
    EXPECT_EQ(g_iProgress, 20);
    EXPECT_EQ(g_iEndCode, 0);

    // A check run's done flag is cleared again by the next percent.
    UPDATE_SetProgress(0, 0, 1);
    EXPECT_EQ(g_iCheckDone, 1);
    EXPECT_EQ(g_iProgress, 0);
    UPDATE_ReportProgress(5);
    EXPECT_EQ(g_iCheckDone, 0);
    EXPECT_EQ(g_iProgress, 5);

    // An end code is stored alone and stays; a later end replaces it.
    UPDATE_SetProgress(-9, 77, 1);
    EXPECT_EQ(g_iEndCode, -9);
    EXPECT_EQ(g_iProgress, 5);
    EXPECT_EQ(g_iCheckDone, 0);
    UPDATE_ReportProgress(30);
    EXPECT_EQ(g_iEndCode, -9);
    UPDATE_ReportProgress(101);
    EXPECT_EQ(g_iEndCode, -1);
    EXPECT_EQ(g_iProgress, 30);
    UPDATE_NotifyEnd(-5);
    EXPECT_EQ(g_iEndCode, -5);

    const std::vector<std::string> vecExpected = {
        Echo(20), Echo(5),   Echo(30),
        Echo(101), Echo(101),
    };
    EXPECT_EQ(Cmds(), vecExpected);
}

TEST_F(ProgressTest, ReportBlendsTheDownloadRate)
{
    snprintf(g_stDownloadStat.szUrl, sizeof(g_stDownloadStat.szUrl), "http://127.0.0.1/Program.bin");
    struct CASE_S {
        const char *pszStat;
        uint32_t ulReport;
        uint32_t ulStored;
    };
    const CASE_S astCases[] = {
        {"Stat:0,DownladRate:100", 20, 60}, {"Stat:0,DownladRate:100", 100, 100},
        {"Stat:0,DownladRate:100", 0, 50},  {"Stat:1,DownladRate:0", 40, 20},
        {"Stat:0,DownladRate:37", 0, 18},   {"no status text here", 90, 45},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(std::string(stCase.pszStat) + " / " + std::to_string(stCase.ulReport));
        WriteStat(stCase.pszStat);
        {
            std::lock_guard<std::mutex> lock(g_mutexCmds);
            g_vecCmds.clear();
        }
        UPDATE_ReportProgress(stCase.ulReport);
        EXPECT_EQ(g_iEndCode, 0);
        EXPECT_EQ(g_iProgress, static_cast<int>(stCase.ulStored));
        EXPECT_EQ(Cmds(), std::vector<std::string>{Echo(stCase.ulStored)});
    }
}

TEST_F(ProgressTest, ReportEndsTheRunOnAFailedDownload)
{
    snprintf(g_stDownloadStat.szUrl, sizeof(g_stDownloadStat.szUrl), "http://127.0.0.1/Program.bin");
    struct CASE_S {
        const char *pszStat; // nullptr: no status file
        unsigned uState;
    };
    const CASE_S astCases[] = {{nullptr, 4}, {"Stat:4,DownladRate:30", 4}, {"Stat:2,DownladRate:100", 2}};
    const std::string strRemove = "rm -rf " + m_strDir + "/Program.bin " + m_strDir + "/download_stat.log";
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.uState);
        std::filesystem::remove(m_strDir + "/download_stat.log");
        if (stCase.pszStat != nullptr) {
            WriteStat(stCase.pszStat);
        }
        {
            std::lock_guard<std::mutex> lock(g_mutexCmds);
            g_vecCmds.clear();
        }
        g_iEndCode = 0;
        g_iProgress = 10;
        testing::internal::CaptureStdout();
        UPDATE_ReportProgress(30);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Download failed err is[" + std::to_string(stCase.uState) + "]\n");
        EXPECT_EQ(g_iEndCode, -1);
        EXPECT_EQ(g_iProgress, 10);
        EXPECT_EQ(Cmds(), (std::vector<std::string>{strRemove, Echo(101)}));
    }

    // The end mark itself is never blended: no status read, no clean-up.
    std::filesystem::remove(m_strDir + "/download_stat.log");
    {
        std::lock_guard<std::mutex> lock(g_mutexCmds);
        g_vecCmds.clear();
    }
    testing::internal::CaptureStdout();
    UPDATE_ReportProgress(101);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Cmds(), std::vector<std::string>{Echo(101)});
}

TEST_F(ProgressTest, ReportsWithoutADownloadAreNotBlended)
{
    WriteStat("Stat:0,DownladRate:100");
    UPDATE_ReportProgress(20);
    EXPECT_EQ(g_iProgress, 20);
}

// ---------------------------------------------------------------------------
// Console bar.
// ---------------------------------------------------------------------------
std::string BarLine(const std::string &strCells, int iShown)
{
    return "updating.....     \033[?25l\033[31m\033[1m[" + strCells + "] " + std::to_string(iShown) +
           "%\033[?25h\033[0m\r";
}

TEST_F(ProgressTest, BarFillsCellsAndNeverWritesPastThem)
{
    struct CASE_S {
        uint32_t ulPercent;
        int iCells;
        int iShown;
    };
    const CASE_S astCases[] = {
        {0, 0, 0},     {1, 0, 0},       {45, 22, 44},     {50, 25, 50},         {99, 49, 98},
        {100, 50, 100}, {101, 50, 100}, {150, 50, 100}, {4000000000u, 50, 100},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.ulPercent);
        // The run's bar shape over a buffer of our own with a guard behind the cells.
        char acBuf[50 + 1 + 16];
        memset(acBuf, ' ', 50);
        acBuf[50] = '\0';
        memset(acBuf + 51, 0x5a, 16);
        PROGRESS_BAR_S stBar {'#', "", 1, 50, 100.0f / 50, acBuf};

        testing::internal::CaptureStdout();
        PROGRESS_Show(&stBar, static_cast<float>(stCase.ulPercent) / 100.0f);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  BarLine(std::string(static_cast<size_t>(stCase.iCells), '#') +
                              std::string(static_cast<size_t>(50 - stCase.iCells), ' '),
                          stCase.iShown));
        EXPECT_EQ(acBuf[50], '\0');
        for (int i = 51; i < 51 + 16; ++i) {
            ASSERT_EQ(acBuf[i], 0x5a) << "byte " << i;
        }
    }
}

TEST_F(ProgressTest, BarStylesAndSetUp)
{
    PROGRESS_BAR_S stBar {};
    PROGRESS_Init(&stBar, "", 50, 1);
    ASSERT_NE(stBar.pszBar, nullptr);
    EXPECT_EQ(stBar.cFill, '#');
    EXPECT_EQ(stBar.fStep, 2.0f);
    EXPECT_EQ(std::string(stBar.pszBar), std::string(50, ' '));

    // Cells are never cleared: a smaller value after a larger one leaves them filled.
    testing::internal::CaptureStdout();
    PROGRESS_Show(&stBar, 0.8f);
    PROGRESS_Show(&stBar, 0.2f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              BarLine(std::string(40, '#') + std::string(10, ' '), 80) +
                  BarLine(std::string(40, '#') + std::string(10, ' '), 20));
    free(stBar.pszBar);

    // Style 2: a red block of exactly the filled cells.
    PROGRESS_Init(&stBar, "T:", 10, 2);
    ASSERT_NE(stBar.pszBar, nullptr);
    testing::internal::CaptureStdout();
    PROGRESS_Show(&stBar, 0.3f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "updating.....     \033[?25l\033[31m\033[1mT:\033[41m 30%    \033[?25h\033[0m\r");
    free(stBar.pszBar);

    // Style 0: the percent alone.
    PROGRESS_Init(&stBar, "", 50, 0);
    testing::internal::CaptureStdout();
    PROGRESS_Show(&stBar, 0.45f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "updating.....     \033[?25l\033[31m\033[1m44%\033[?25h\033[0m\r");
    free(stBar.pszBar);

    // Unknown style, a bar never set up (stage 1 reports before the set-up) and a bar without cells.
    PROGRESS_Init(&stBar, "", 50, 7);
    PROGRESS_BAR_S stNone {};
    PROGRESS_BAR_S stNoCells {};
    PROGRESS_Init(&stNoCells, "", 0, 1);
    EXPECT_EQ(stNoCells.pszBar, nullptr);
    testing::internal::CaptureStdout();
    PROGRESS_Show(&stBar, 0.5f);
    PROGRESS_Show(&stNone, 1.01f);
    PROGRESS_Show(&stNoCells, 0.5f);
    PROGRESS_Show(nullptr, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    free(stBar.pszBar);
}

TEST_F(ProgressTest, ReportDrawsTheRunBar)
{
    PROGRESS_Init(&g_stProgressBar, "", 50, 1);
    testing::internal::CaptureStdout();
    UPDATE_ReportProgress(45);
    UPDATE_NotifyEnd(-9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              BarLine(std::string(22, '#') + std::string(28, ' '), 44) + BarLine(std::string(50, '#'), 100));
    free(g_stProgressBar.pszBar);
    g_stProgressBar = PROGRESS_BAR_S{};
}

// ---------------------------------------------------------------------------
// Worker start.
// ---------------------------------------------------------------------------
std::promise<void *> *g_pPromiseArg = nullptr;

void *WorkerBody(void *pvArg)
{
    g_pPromiseArg->set_value(pvArg);
    return nullptr;
}

TEST_F(ProgressTest, WorkerRunsTheRoutineWithTheRecord)
{
    EXPECT_EQ(UPDATE_InitMutex(), 0);
    // The detached thread may still be leaving set_value when the test ends: the promise outlives it.
    auto *pPromArg = new std::promise<void *>;
    g_pPromiseArg = pPromArg;
    UPDATE_OPTION_S stOption {};
    ASSERT_EQ(UPDATE_StartWorker(WorkerBody, &stOption), 0);
    std::future<void *> futArg = pPromArg->get_future();
    ASSERT_EQ(futArg.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(futArg.get(), &stOption);
    EXPECT_EQ(UPDATE_StartWorker(nullptr, &stOption), -1);
}

} // namespace
