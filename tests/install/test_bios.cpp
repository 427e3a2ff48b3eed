// BIOS update: version probes, the flash with its attempts and its long wait, and the choice of the
// BIOS entry by hardware type and board identity.
//
// The BIOS flash tool is a stand-in script in the test's own folder: the runner hook puts its absolute
// path in place of "h2offt" and runs the line through the shell, so the real pipes and redirections of
// the command lines are exercised while no BIOS tool of this machine is ever reached. All work files
// lie in the test's folder.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "drv.h"
#include "engine.h"
#include "housekeeping.h"
#include "image_loop.h"
#include "install.h"
#include "progress.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
using namespace test_util;

std::string g_strDir;                 // the test's folder
std::vector<std::string> g_vecCmds;   // every command line handed to the runner
std::vector<unsigned int> g_vecPauses;
std::string g_strFailPrefix;          // command lines starting with this are "not run" (-1)
std::string g_strGoneAfter;           // a file that is gone after each command line (removed by another)
int g_iWatchResult = 0;               // what the watch loop gave when checked inside a flash run
bool g_bCheckWatch = false;

int RunShell(const std::string &strLine)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", strLine.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = -1;
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

// Counts the polls of the watch loop; after 5 it ends the loop with an end code of its own.
int g_iPolls = 0;
void EndAfterFivePolls()
{
    if (++g_iPolls == 5) {
        pthread_mutex_lock(&g_mutexProgress);
        g_iEndCode = -77;
        pthread_mutex_unlock(&g_mutexProgress);
    }
}

// How the watch loop with a stall limit of 2 polls ends right now: -77 when it never stalled in 5 polls
// (a long wait is open), -10 when it stalled.
int WatchNow()
{
    g_iPolls = 0;
    UPDATE_SetWatchTiming(EndAfterFivePolls, 2);
    const int iRet = UPDATE_WatchProgress();
    UPDATE_SetWatchTiming(nullptr, UPDATE_STALL_LIMIT);
    pthread_mutex_lock(&g_mutexProgress);
    g_iEndCode = 0;
    g_iProgress = 0;
    pthread_mutex_unlock(&g_mutexProgress);
    return iRet;
}

int FakeRunnerLine(const std::string &strCmd);

int FakeRunner(const char *pszCmd)
{
    const int iRet = FakeRunnerLine(pszCmd);
    if (!g_strGoneAfter.empty()) {
        fs::remove(g_strGoneAfter);
    }
    return iRet;
}

int FakeRunnerLine(const std::string &strCmd)
{
    g_vecCmds.push_back(strCmd);
    if (!g_strFailPrefix.empty() && strCmd.compare(0, g_strFailPrefix.size(), g_strFailPrefix) == 0) {
        return -1;
    }
    if (strCmd.compare(0, 7, "h2offt ") == 0) {
        if (g_bCheckWatch && strCmd.find("-ALL") != std::string::npos) {
            g_iWatchResult = WatchNow();
        }
        return RunShell(g_strDir + "/h2offt" + strCmd.substr(6));
    }
    // The result filter and the ini removal work on the test's folder only.
    if (strCmd.find(g_strDir) != std::string::npos && strCmd.find("/usr/") == std::string::npos) {
        return RunShell(strCmd);
    }
    ADD_FAILURE() << "unexpected command line: " << strCmd;
    return 0;
}

void RecordPause(unsigned int uiSeconds) { g_vecPauses.push_back(uiSeconds); }

// The stand-in flash tool. "-SC" prints sc_output; an image's version is the first word of the image
// file; a flash run takes the next line of plan: ok (reaches 100% and installs the image's version),
// stale (reaches 100%, the version stays), partial (stops at 57%), long (a 70-character line whose
// "(100%)" lies in its first 60 characters). It always ends with status 3, which must not matter.
const char *const FAKE_H2OFFT = R"SH(#!/bin/sh
D=$(dirname "$0")
if [ "$1" = "-SC" ]; then cat "$D/sc_output"; exit 3; fi
img=$1
ver=$(awk '{print $1; exit}' "$img")
case "$2" in
-SB) echo "Image BIOS Version is: $ver";;
-ALL)
  n=$(cat "$D/attempts" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$D/attempts"
  case "$(sed -n "${n}p" "$D/plan")" in
  ok) echo "Flash block 7 (100%)"; echo "Current BIOS Version is: $ver" > "$D/sc_output";;
  stale) echo "Flash block 7 (100%)";;
  partial) echo "Flash block 3 (57%)";;
  long) echo "Flash block (100%) xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";;
  esac;;
esac
exit 3
)SH";

class BiosTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/bios_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        g_strDir = szTemplate;
        WriteFile(g_strDir + "/h2offt", FAKE_H2OFFT);
        fs::permissions(g_strDir + "/h2offt", fs::perms::owner_all);
        WriteFile(g_strDir + "/plan", "");

        m_vecPaths = {"BiosVer", "BiosVerNew", "bios_update.txt", "update_result", "platform.ini",
                      "msg_eng.ini", "bios.bin", "bios_new.bin", "bios_typeB.bin", "bios_typeC.bin"};
        for (auto &str : m_vecPaths) {
            str = g_strDir + "/" + str;
        }
        g_stBiosPaths = UPDATE_BIOS_PATHS_S{m_vecPaths[0].c_str(), m_vecPaths[1].c_str(), m_vecPaths[2].c_str(),
                                            m_vecPaths[3].c_str(), m_vecPaths[4].c_str(), m_vecPaths[5].c_str(),
                                            m_vecPaths[6].c_str(), m_vecPaths[7].c_str(), m_vecPaths[8].c_str(),
                                            m_vecPaths[9].c_str()};
        m_strCpld = g_strDir + "/maincpld_rev";
        g_stDevinfoPaths.pszMainCpldRev = m_strCpld.c_str();
        SetMainCpld("5");

        g_vecCmds.clear();
        g_vecPauses.clear();
        g_strFailPrefix.clear();
        g_strGoneAfter.clear();
        g_bCheckWatch = false;
        FUNC_SetSystemHook(FakeRunner);
        FUNC_SetSleepHook(RecordPause);
        FUNC_SetDrvLibrary(UPDATE_TEST_LIBDRIVER);
        unsetenv("TEST_DRV_HW_TYPE");
        unsetenv("TEST_DRV_BOARD_ID");
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);

        m_pfLog = tmpfile();
        ASSERT_NE(m_pfLog, nullptr);
        g_pfUpdateLog = m_pfLog;
    }
    void TearDown() override
    {
        g_pfUpdateLog = nullptr;
        fclose(m_pfLog);
        FUNC_SetSystemHook(nullptr);
        FUNC_SetSleepHook(nullptr);
        FUNC_SetDrvLibrary(nullptr);
        unsetenv("TEST_DRV_HW_TYPE");
        unsetenv("TEST_DRV_BOARD_ID");
        g_stBiosPaths = g_stBiosDefaultPaths;
        g_stDevinfoPaths = g_stDevinfoDefaultPaths;
        fs::remove_all(g_strDir);
    }

    void SetInstalled(const std::string &strVersion)
    {
        WriteFile(g_strDir + "/sc_output", "Current BIOS Version is: " + strVersion + "\n");
    }
    void SetMainCpld(const std::string &strRev) { WriteFile(m_strCpld, strRev + "\n"); }
    void SetPlan(const std::string &strPlan) { WriteFile(g_strDir + "/plan", strPlan); }
    std::string Image(const std::string &strVersion)
    {
        const std::string strPath = g_strDir + "/image.bin";
        WriteFile(strPath, strVersion + " image\n");
        return strPath;
    }
    int FlashRuns() const
    {
        int iRuns = 0;
        for (const auto &str : g_vecCmds) {
            iRuns += str.find("-ALL") != std::string::npos ? 1 : 0;
        }
        return iRuns;
    }
    // The run log without its line prefixes.
    std::string Log() const { return ReadLogText(m_pfLog); }
    size_t Count(const std::string &strText) const
    {
        const std::string strLog = Log();
        size_t ulCount = 0;
        for (size_t ulPos = strLog.find(strText); ulPos != std::string::npos; ulPos = strLog.find(strText, ulPos + 1)) {
            ++ulCount;
        }
        return ulCount;
    }

    std::vector<std::string> m_vecPaths;
    std::string m_strCpld;
    FILE *m_pfLog = nullptr;
};

TEST_F(BiosTest, VersionTextsOfTheInstalledBios)
{
    struct {
        const char *pszToolOutput;
        int iRet;
        uint32_t ulVersion;
    } const astCases[] = {
        {"Current BIOS Version is: 999\n", 0, 999},
        {"Current BIOS Version is: 1\n", 0, 1},
        {"Current BIOS Version is: 105\n", 0, 105},
        {"Current BIOS Version is: 1.05\n", 0, 1},
        {"Current BIOS Version is: 1000\n", -1, 1000},
        {"Current BIOS Version is: 0\n", -1, 0},
        {"Current BIOS Version is: -1\n", -1, 0xffffffffu},
        {"Current BIOS Version is: V105\n", -1, 0},
        {"no line of interest\n", -1, 0},
        // Two lines naming a version give their fifth fields joined.
        {"Current BIOS Version is: 105\nEC firmware version is: 2\n", -1, 1052},
        // Of a longer text only the last piece of 9 characters counts.
        {"Current BIOS Version is: 1234567890105\n", 0, 105},
    };
    for (const auto &stCase : astCases) {
        WriteFile(g_strDir + "/sc_output", stCase.pszToolOutput);
        uint32_t ulVersion = 12345;
        EXPECT_EQ(UPDATE_GetBiosCurVersion(&ulVersion), stCase.iRet) << stCase.pszToolOutput;
        EXPECT_EQ(ulVersion, stCase.ulVersion) << stCase.pszToolOutput;
    }
    EXPECT_EQ(g_vecCmds.front(), "h2offt -SC | grep -i version | awk '{printf $5}' > '" + g_strDir + "/BiosVer'");
    EXPECT_EQ(Count("bios version is invalid\n"), 6u);
}

TEST_F(BiosTest, ProbeFailuresAndWhatTheyLeave)
{
    // The query did not run at all: nothing stored.
    g_strFailPrefix = "h2offt -SC";
    uint32_t ulVersion = 42;
    EXPECT_EQ(UPDATE_GetBiosCurVersion(&ulVersion), -1);
    EXPECT_EQ(ulVersion, 42u);
    EXPECT_EQ(Count("Get Bios version failt\n"), 1u);

    // The image query's output file cannot be made this tool's own: the query is not run, nothing stored.
    g_strFailPrefix.clear();
    g_stBiosPaths.pszNewVerFile = "/nonexistent-dir/BiosVerNew";
    size_t ulRan = g_vecCmds.size();
    EXPECT_EQ(UPDATE_GetBiosNewVersion(Image("7").c_str(), &ulVersion), -1);
    EXPECT_EQ(g_vecCmds.size(), ulRan);
    EXPECT_EQ(ulVersion, 42u);
    EXPECT_EQ(Count("/nonexistent-dir/BiosVerNew cannot be made a file of this user's alone"), 1u);
    EXPECT_EQ(Count("Get new Bios version failt\n"), 1u);

    // The image query ran, but its output file is gone when it is to be read: 0 stored.
    g_stBiosPaths.pszNewVerFile = m_vecPaths[1].c_str();
    g_strGoneAfter = m_vecPaths[1];
    EXPECT_EQ(UPDATE_GetBiosNewVersion(Image("7").c_str(), &ulVersion), -1);
    EXPECT_EQ(ulVersion, 0u);
    EXPECT_EQ(Count("open new bios version file error\n"), 1u);
    g_strGoneAfter.clear();

    // No image path: nothing runs.
    const size_t ulCmds = g_vecCmds.size();
    EXPECT_EQ(UPDATE_GetBiosNewVersion(nullptr, &ulVersion), -1);
    EXPECT_EQ(g_vecCmds.size(), ulCmds);
    EXPECT_EQ(Count("Invalid input data\n"), 1u);
}

// Whatever stands at the names of the four work files before a flash (another's link to a file that
// must stay as it is, a link to nowhere, a FIFO) is neither written through nor waited on: every line
// writes a plain file of this tool's alone, and the flash goes as it would without them.
TEST_F(BiosTest, WorkFilesPlantedBeforeAFlashAreNotWrittenThrough)
{
    const std::string strVictim = g_strDir + "/victim";
    const std::string strNowhere = g_strDir + "/made-by-root";
    for (const char *pszKind : {"link", "dangling", "fifo"}) {
        SCOPED_TRACE(pszKind);
        g_vecCmds.clear();
        fs::remove(g_strDir + "/attempts");
        WriteFile(strVictim, "victim\n");
        for (size_t i = 0; i < 4; ++i) {
            fs::remove(m_vecPaths[i]);
            if (strcmp(pszKind, "link") == 0) {
                fs::create_symlink(strVictim, m_vecPaths[i]);
            } else if (strcmp(pszKind, "dangling") == 0) {
                fs::create_symlink(strNowhere, m_vecPaths[i]);
            } else {
                ASSERT_EQ(mkfifo(m_vecPaths[i].c_str(), 0666), 0);
            }
        }
        SetInstalled("6");
        SetPlan("ok\n");
        EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), 0);
        EXPECT_EQ(FlashRuns(), 1);
        EXPECT_EQ(ReadFile(strVictim), "victim\n");
        EXPECT_FALSE(fs::exists(strNowhere));
        for (size_t i = 0; i < 4; ++i) {
            struct stat stFile {};
            ASSERT_EQ(lstat(m_vecPaths[i].c_str(), &stFile), 0) << m_vecPaths[i];
            EXPECT_TRUE(S_ISREG(stFile.st_mode)) << m_vecPaths[i];
            EXPECT_EQ(stFile.st_mode & 07777, 0600u) << m_vecPaths[i];
        }
        EXPECT_EQ(ReadFile(m_vecPaths[0]), "7");
        EXPECT_EQ(ReadFile(m_vecPaths[1]), "7");
    }
}

TEST_F(BiosTest, OnlyAStrictlyNewerImageIsFlashed)
{
    struct {
        const char *pszInstalled;
        const char *pszImage;
        bool bFlashed;
    } const astCases[] = {{"5", "5", false}, {"6", "5", false}, {"6", "7", true}};
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        fs::remove(g_strDir + "/attempts");
        SetInstalled(stCase.pszInstalled);
        SetPlan("ok\n");
        const std::string strImage = Image(stCase.pszImage);
        EXPECT_EQ(UPDATE_FlashBios(strImage.c_str()), 0) << stCase.pszInstalled << " -> " << stCase.pszImage;
        EXPECT_EQ(FlashRuns(), stCase.bFlashed ? 1 : 0) << stCase.pszInstalled << " -> " << stCase.pszImage;
        if (stCase.bFlashed) {
            EXPECT_EQ(g_vecCmds.back().substr(0, 10), "h2offt -SC"); // the version read back
            EXPECT_NE(std::find(g_vecCmds.begin(), g_vecCmds.end(),
                                "h2offt '" + strImage + "'  -ALL  -N  > '" + g_strDir + "/bios_update.txt'"),
                      g_vecCmds.end());
        }
    }
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("No need to update BIOS firmware, the firmware(5) is the latest version\n"), std::string::npos);
    EXPECT_NE(strLog.find("No need to update BIOS firmware, the firmware(6) is the latest version\n"), std::string::npos);
    EXPECT_NE(strLog.find(" New BIOS version is (7)\nSucceed to update BIOS firmware\n"), std::string::npos);
    EXPECT_TRUE(g_vecPauses.empty()); // a first attempt that succeeds needs no pause
}

TEST_F(BiosTest, AttemptsUntilTheToolAndTheVersionReadBackAgree)
{
    struct {
        const char *pszPlan;
        int iRet;
        int iRuns;
        size_t ulPauses;
    } const astCases[] = {
        {"partial\nstale\nok\n", 0, 3, 2}, // fails twice, then succeeds: three runs
        {"stale\nok\n", 0, 2, 1},
        {"partial\npartial\npartial\n", -1, 3, 3}, // a pause also after the third failure
        {"stale\nstale\nstale\n", -1, 3, 3},
        {"long\nlong\nlong\n", -1, 3, 3}, // "100" only in the first piece of the result line
    };
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        g_vecPauses.clear();
        fs::remove(g_strDir + "/attempts");
        SetInstalled("6");
        SetPlan(stCase.pszPlan);
        EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), stCase.iRet) << stCase.pszPlan;
        EXPECT_EQ(FlashRuns(), stCase.iRuns) << stCase.pszPlan;
        EXPECT_EQ(g_vecPauses, std::vector<unsigned int>(stCase.ulPauses, 1)) << stCase.pszPlan;
    }
    EXPECT_EQ(Count("Flash not Success\n"), 1u + 3u + 3u);
    EXPECT_EQ(Count("New BIOS version is (6) ,not the needed one \n"), 2u + 3u);
    EXPECT_EQ(Count("Failed to update BIOS firmware\n"), 3u);
    EXPECT_EQ(Count("Succeed to update BIOS firmware\n"), 2u);
}

TEST_F(BiosTest, MessagesOfAnAttemptThatReadsBackTheOldVersion)
{
    SetInstalled("6");
    SetPlan("stale\nok\n");
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), 0);
    const std::string strLog = Log();
    const char *const apszOrder[] = {
        "Start update BIOS from version(6) to version(7),DownloadCnt(0)......\n",
        "Warning:Please wait for about 3 mins,do not remove the AC power!!!!!\n",
        "New BIOS version is (6) ,not the needed one \n",
        "Start update BIOS from version(6) to version(7),DownloadCnt(1)......\n",
        " New BIOS version is (7)\n",
        "Succeed to update BIOS firmware\n",
    };
    size_t ulPos = 0;
    for (const char *psz : apszOrder) {
        ulPos = strLog.find(psz, ulPos);
        ASSERT_NE(ulPos, std::string::npos) << psz << "\nin:\n" << strLog;
    }
}

TEST_F(BiosTest, FlashThatDoesNotRunFailsEachAttempt)
{
    SetInstalled("6");
    g_strFailPrefix = "h2offt '" + g_strDir + "/image.bin'  -ALL";
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), -1);
    EXPECT_EQ(Count("h2offt cmd Failed\n"), 3u);
    EXPECT_EQ(g_vecPauses.size(), 3u);
}

TEST_F(BiosTest, TheFlashIsALongWaitForTheWatchLoop)
{
    SetInstalled("6");
    SetPlan("partial\nok\n");
    g_bCheckWatch = true;
    g_iWatchResult = 0;
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), 0);
    EXPECT_EQ(g_iWatchResult, -77); // during the flash the loop never stalled
    EXPECT_EQ(WatchNow(), UPDATE_ERR_STALL); // and the wait is over afterwards
}

TEST_F(BiosTest, TheWaitEndsAlsoWhenEveryAttemptFails)
{
    SetInstalled("6");
    SetPlan("partial\npartial\npartial\n");
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), -1);
    EXPECT_EQ(WatchNow(), UPDATE_ERR_STALL);
}

TEST_F(BiosTest, NoFlashBeginsOnceTheRunHasEnded)
{
    // The watch loop has given the run up (the device reboots next): a newer image is not flashed,
    // and the tool's ini files stay.
    SetInstalled("6");
    SetPlan("ok\n");
    WriteFile(m_vecPaths[4], "ini");
    pthread_mutex_lock(&g_mutexProgress);
    g_iEndCode = UPDATE_ERR_STALL;
    pthread_mutex_unlock(&g_mutexProgress);
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), -1);
    pthread_mutex_lock(&g_mutexProgress);
    g_iEndCode = 0;
    pthread_mutex_unlock(&g_mutexProgress);
    EXPECT_EQ(FlashRuns(), 0);
    EXPECT_TRUE(fs::exists(m_vecPaths[4]));
    EXPECT_EQ(Count("The update has ended, BIOS flash not started\n"), 1u);
    EXPECT_EQ(Count("Failed to update BIOS firmware\n"), 1u);
    EXPECT_EQ(WatchNow(), UPDATE_ERR_STALL); // no wait was left open
}

TEST_F(BiosTest, PlatformIniIsRemovedOnceBeforeTheAttempts)
{
    SetInstalled("6");
    SetPlan("partial\npartial\npartial\n");
    WriteFile(m_vecPaths[4], "ini");
    WriteFile(m_vecPaths[5], "msg");
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), -1);
    EXPECT_FALSE(fs::exists(m_vecPaths[4]));
    EXPECT_FALSE(fs::exists(m_vecPaths[5]));
    EXPECT_EQ(Count("rm platform.ini\n"), 1u);

    // msg_eng.ini alone is kept.
    WriteFile(m_vecPaths[5], "msg");
    fs::remove(g_strDir + "/attempts");
    SetPlan("ok\n");
    EXPECT_EQ(UPDATE_FlashBios(Image("7").c_str()), 0);
    EXPECT_TRUE(fs::exists(m_vecPaths[5]));
    EXPECT_EQ(Count("rm platform.ini\n"), 1u);
}

TEST_F(BiosTest, TheMainCpldGate)
{
    struct {
        const char *pszCpld;
        const char *pszInstalled;
        int iForce;
        bool bOpen;
    } const astCases[] = {
        {"3", "10", 0, false}, {"4", "2", 0, false}, {"4", "3", 0, true},
        {"0", "1", 1, true},   {"0", "1", 2, false},
    };
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        fs::remove(g_strDir + "/attempts");
        SetMainCpld(stCase.pszCpld);
        SetInstalled(stCase.pszInstalled);
        SetPlan("ok\n");
        EXPECT_EQ(UPDATE_FlashBiosCpldGated(Image("20").c_str(), stCase.iForce), 0) << stCase.pszCpld;
        EXPECT_EQ(FlashRuns(), stCase.bOpen ? 1 : 0) << stCase.pszCpld << "/" << stCase.pszInstalled;
        if (!stCase.bOpen) {
            // Behind a closed gate the image is not even asked for its version.
            EXPECT_EQ(g_vecCmds.size(), 1u);
        }
    }
    EXPECT_EQ(Count("J9!!,No need to update BIOS firmware,the firmware(10) ,main_cpld(3)\n"), 1u);
    EXPECT_EQ(Count("J9!!,No need to update BIOS firmware,the firmware(2) ,main_cpld(4)\n"), 1u);

    // An unreadable main CPLD version fails even when forced.
    g_vecCmds.clear();
    g_stDevinfoPaths.pszMainCpldRev = "/nonexistent-dir/maincpld_rev";
    EXPECT_EQ(UPDATE_FlashBiosCpldGated(Image("20").c_str(), 1), -1);
    EXPECT_TRUE(g_vecCmds.empty());
    EXPECT_EQ(Count("Failed to get main cpld version\n"), 1u);
}

// A package with the board record's BIOS entries: P = 4, so entries 11, 12 and 13. Each body is a
// version number and the name of the image.
class BiosSelectTest : public BiosTest {
protected:
    void SetUp() override
    {
        BiosTest::SetUp();
        m_strPkg = g_strDir + "/Program.bin";
        std::string strPkg(4096, '\0');
        const char *const apszBody[] = {"30 plain-or-typeA\n", "31 typeB\n", "32 typeC\n"};
        for (int i = 0; i < 3; ++i) {
            UPDATE_FILE_S &stFile = m_astTable[11 + i];
            snprintf(stFile.FileName, sizeof(stFile.FileName), "bios%d.bin", i);
            stFile.FileOffset = static_cast<uint32_t>(strPkg.size());
            stFile.FileLength = static_cast<uint32_t>(strlen(apszBody[i]));
            strPkg += apszBody[i];
        }
        WriteFile(m_strPkg, strPkg);
        m_stTask.pszBinFile = m_strPkg.c_str();
        m_stTask.pstFileStruct = m_astTable;
        m_stTask.ulFileNum = 14;
        SetInstalled("6");
        SetPlan("ok\n");
        SetMainCpld("5");
    }

    std::string m_strPkg;
    UPDATE_FILE_S m_astTable[16] = {};
    UPDATE_TASK_S m_stTask{};
};

TEST_F(BiosSelectTest, TheImageOfEachHardwareTypeAndBoardIdentity)
{
    struct {
        const char *pszHwType; // nullptr: the stand-in's own 'B'; "": the request fails
        const char *pszBoardId;
        const char *pszImageFile; // nullptr: nothing extracted or flashed
        const char *pszBody;
        int iRet;
    } const astCases[] = {
        {"C", nullptr, "bios_typeC.bin", "32 typeC\n", 0},
        {"B", nullptr, "bios_typeB.bin", "31 typeB\n", 0},
        {nullptr, nullptr, "bios_typeB.bin", "31 typeB\n", 0},
        {"A", "1", "bios_new.bin", "30 plain-or-typeA\n", 0},
        {"A", "2", nullptr, nullptr, 0},
        {"A", "", nullptr, nullptr, 0}, // unreadable board identity
        {"D", nullptr, nullptr, nullptr, 0},
        {"c", nullptr, nullptr, nullptr, 0},
        {"", nullptr, nullptr, nullptr, -1}, // unreadable hardware type
    };
    for (const auto &stCase : astCases) {
        const std::string strName = std::string(stCase.pszHwType ? stCase.pszHwType : "(B)") + "/" +
                                    (stCase.pszBoardId ? stCase.pszBoardId : "-");
        g_vecCmds.clear();
        fs::remove(g_strDir + "/attempts");
        SetInstalled("6");
        for (const char *psz : {"bios_new.bin", "bios_typeB.bin", "bios_typeC.bin"}) {
            fs::remove(g_strDir + "/" + psz);
        }
        if (stCase.pszHwType != nullptr) {
            setenv("TEST_DRV_HW_TYPE", stCase.pszHwType, 1);
        } else {
            unsetenv("TEST_DRV_HW_TYPE");
        }
        if (stCase.pszBoardId != nullptr) {
            setenv("TEST_DRV_BOARD_ID", stCase.pszBoardId, 1);
        } else {
            unsetenv("TEST_DRV_BOARD_ID");
        }

        EXPECT_EQ(UPDATE_UpdateBiosByHwType(&m_stTask), stCase.iRet) << strName;
        if (stCase.pszImageFile == nullptr) {
            EXPECT_TRUE(g_vecCmds.empty()) << strName;
            continue;
        }
        const std::string strImage = g_strDir + "/" + stCase.pszImageFile;
        EXPECT_EQ(ReadFile(strImage), stCase.pszBody) << strName;
        EXPECT_EQ(FlashRuns(), 1) << strName;
        EXPECT_NE(std::find(g_vecCmds.begin(), g_vecCmds.end(),
                            "h2offt '" + strImage + "'  -ALL  -N  > '" + g_strDir + "/bios_update.txt'"),
                  g_vecCmds.end())
            << strName;
    }
    EXPECT_EQ(Count("hw board_id = 2\nFailed to get BoardID! \n"), 1u);
    EXPECT_EQ(Count("hw type is not B or C,not need update bios.\n"), 2u);
    EXPECT_EQ(Count("get hw type failed.\n"), 1u);
}

TEST_F(BiosSelectTest, TypeAWithIdentityOneIsForcedThroughTheGate)
{
    setenv("TEST_DRV_HW_TYPE", "A", 1);
    setenv("TEST_DRV_BOARD_ID", "1", 1);
    SetMainCpld("0");
    EXPECT_EQ(UPDATE_UpdateBiosByHwType(&m_stTask), 0);
    EXPECT_EQ(FlashRuns(), 1);

    // Types B and C stay behind the gate with the same main CPLD.
    g_vecCmds.clear();
    fs::remove(g_strDir + "/attempts");
    SetInstalled("6");
    setenv("TEST_DRV_HW_TYPE", "C", 1);
    EXPECT_EQ(UPDATE_UpdateBiosByHwType(&m_stTask), 0);
    EXPECT_EQ(FlashRuns(), 0);
    EXPECT_EQ(ReadFile(g_strDir + "/bios_typeC.bin"), "32 typeC\n"); // copied out all the same
}

TEST_F(BiosSelectTest, ThePlainBiosEntry)
{
    EXPECT_EQ(UPDATE_UpdateBios(&m_stTask), 0);
    EXPECT_EQ(ReadFile(g_strDir + "/bios.bin"), "30 plain-or-typeA\n");
    EXPECT_EQ(FlashRuns(), 1);
    EXPECT_EQ(Count("bios.bin offset: 4096, length: 18.\n"), 1u);
}

TEST_F(BiosSelectTest, AnEntryPastTheEndOfTheTableIsAbsent)
{
    struct {
        uint64_t ulFileNum;
        const char *pszHwType;
    } const astCases[] = {{13, "C"}, {12, "B"}, {11, "A"}, {0, "A"}};
    setenv("TEST_DRV_BOARD_ID", "1", 1);
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        m_stTask.ulFileNum = stCase.ulFileNum;
        setenv("TEST_DRV_HW_TYPE", stCase.pszHwType, 1);
        EXPECT_EQ(UPDATE_UpdateBiosByHwType(&m_stTask), 0) << stCase.pszHwType;
        EXPECT_TRUE(g_vecCmds.empty()) << stCase.pszHwType;
    }
    m_stTask.ulFileNum = 11;
    EXPECT_EQ(UPDATE_UpdateBios(&m_stTask), 0);
    EXPECT_TRUE(g_vecCmds.empty());
    EXPECT_FALSE(fs::exists(g_strDir + "/bios.bin"));
}

TEST_F(BiosSelectTest, FailuresOfTheCopyAndOfTheFlash)
{
    // The package cannot be read: no flash.
    m_stTask.pszBinFile = "/nonexistent-dir/Program.bin";
    EXPECT_EQ(UPDATE_UpdateBios(&m_stTask), -1);
    EXPECT_EQ(FlashRuns(), 0);
    EXPECT_EQ(Count("unpack update to " + g_strDir + "/bios.bin failed.\n"), 1u);

    // The flash fails: its own messages, then the text without a line end.
    m_stTask.pszBinFile = m_strPkg.c_str();
    SetPlan("partial\npartial\npartial\n");
    EXPECT_EQ(UPDATE_UpdateBios(&m_stTask), -1);
    EXPECT_NE(Log().find("Failed to update BIOS firmware\nFailed to update BIOS "), std::string::npos);
}

} // namespace
