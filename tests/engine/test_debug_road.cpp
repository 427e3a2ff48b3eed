// The -debug road: fetch and write command lines per image kind, from TFTP and FTP, the tries, the
// boot-loader question, and the status of the write lines' essential steps.
//
// The road's command lines go to a recording hook. Where a write line is run to see how its steps
// chain, it runs with a PATH that holds only stand-in tools in the test's folder, and with every device
// path of the line moved into that folder.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "engine.h"
#include "fetch.h"
#include "housekeeping.h"
#include "roads.h"
#include "progress.h"
#include "writers.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
using namespace test_util;

std::vector<std::string> g_vecCmds;     // command lines other than the progress file's
std::vector<int> g_vecProgress;         // percents written to the progress file, in order
std::vector<unsigned int> g_vecPauses;
std::map<std::string, int> g_mapResults; // result by the start of a command line (else 0)
std::string g_strProgressFile;           // the progress file, in the case's folder

int Runner(const char *pszCmd)
{
    const std::string strCmd = pszCmd;
    unsigned int uiPercent = 0;
    char szFile[128] = {};
    if (sscanf(pszCmd, "echo %u > %127s", &uiPercent, szFile) == 2 && szFile == g_strProgressFile) {
        g_vecProgress.push_back(static_cast<int>(uiPercent));
        return 0;
    }
    g_vecCmds.push_back(strCmd);
    for (const auto &stPair : g_mapResults) {
        if (strCmd.compare(0, stPair.first.size(), stPair.first) == 0) {
            return stPair.second;
        }
    }
    return 0;
}

void RecordPause(unsigned int uiSeconds) { g_vecPauses.push_back(uiSeconds); }

// The files made afresh for the fetch, in their order (this machine's /tmp stays untouched).
std::vector<std::string> g_vecFresh;
int RecordFresh(const char *pszLocal)
{
    g_vecFresh.emplace_back(pszLocal);
    return 0;
}

// The partitions' sizes: none (no block device) unless a case gives one, so that no device of this
// machine is measured.
bool g_bHasRoom = false;
uint64_t g_ulRoom = 0;
int RoomOf(const char *pszDev, int iKind, uint64_t *pulRoom)
{
    (void)pszDev;
    (void)iKind;
    *pulRoom = g_ulRoom;
    return g_bHasRoom ? 0 : 1;
}

std::string ReplaceAll(std::string strText, const std::string &strFrom, const std::string &strTo)
{
    for (size_t ulPos = strText.find(strFrom); ulPos != std::string::npos;
         ulPos = strText.find(strFrom, ulPos + strTo.size())) {
        strText.replace(ulPos, strFrom.size(), strTo);
    }
    return strText;
}

class DebugRoadTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/debug_road_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_strBootMode = m_strDir + "/boot_mode";
        SetBootMode("normal");
        g_stDevinfoPaths.pszBootMode = m_strBootMode.c_str();
        g_strProgressFile = m_strDir + "/update_rate.log";
        UPDATE_SetProgressFile(g_strProgressFile.c_str());

        g_vecCmds.clear();
        g_vecProgress.clear();
        g_vecPauses.clear();
        g_vecFresh.clear();
        g_mapResults.clear();
        g_ulServiceStopped = 1;
        FUNC_SetSystemHook(Runner);
        UPDATE_SetFetchTargetHook(RecordFresh);
        FUNC_SetSleepHook(RecordPause);
        UPDATE_SetRoomHook(RoomOf);
        g_bHasRoom = false;
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
        ASSERT_NE(g_pstUpdateInfo->pstGeometry, nullptr);

        m_stOption = UPDATE_OPTION_S{};
        m_stOption.usDebugFlag = 1;
        m_stOption.usTransType = TRANS_TYPE_TFTP;
        snprintf(m_stOption.szRemote, sizeof(m_stOption.szRemote), "10.0.0.2");

        m_pfLog = tmpfile();
        ASSERT_NE(m_pfLog, nullptr);
        g_pfUpdateLog = m_pfLog;
        m_iSavedStdin = dup(STDIN_FILENO);
    }
    void TearDown() override
    {
        dup2(m_iSavedStdin, STDIN_FILENO);
        close(m_iSavedStdin);
        g_pfUpdateLog = nullptr;
        fclose(m_pfLog);
        FUNC_SetSystemHook(nullptr);
        UPDATE_SetProgressFile(nullptr);
        FUNC_SetSleepHook(nullptr);
        UPDATE_SetRoomHook(nullptr);
        UPDATE_SetFetchTargetHook(nullptr);
        g_stDevinfoPaths = g_stDevinfoDefaultPaths;
        g_ulServiceStopped = 0;
        fs::remove_all(m_strDir);
    }

    void SetBootMode(const std::string &strMode) { WriteFile(m_strBootMode, strMode + "\n"); }
    // What the person at the console types.
    void Answer(const std::string &strTyped)
    {
        int aiPipe[2];
        ASSERT_EQ(pipe(aiPipe), 0);
        ASSERT_EQ(write(aiPipe[1], strTyped.data(), strTyped.size()), static_cast<ssize_t>(strTyped.size()));
        close(aiPipe[1]);
        dup2(aiPipe[0], STDIN_FILENO);
        close(aiPipe[0]);
    }
    int Run(uint16_t usType)
    {
        m_stOption.usUpdateType = usType;
        return UPDATE_DebugSingleImage(&m_stOption);
    }
    std::string Log() const { return ReadLogText(m_pfLog); }
    // The recorded lines without the clean-up's removals.
    std::vector<std::string> RoadCmds() const
    {
        std::vector<std::string> vOut;
        for (const auto &str : g_vecCmds) {
            if (str.compare(0, 6, "rm -rf") != 0) {
                vOut.push_back(str);
            }
        }
        return vOut;
    }
    unsigned long ProgramMiB() const { return g_pstUpdateInfo->pstGeometry[5].ulSize >> 20; }

    std::string m_strDir;
    std::string m_strBootMode;
    UPDATE_OPTION_S m_stOption{};
    FILE *m_pfLog = nullptr;
    int m_iSavedStdin = -1;
};

const std::string UIMAGE_WRITE = "{ [ -f /tmp/uImage ] && mount '/dev/sda3' /mnt && rm -rf /mnt/* && cp /tmp/uImage "
                                 "/mnt; }; st=$?; umount '/dev/sda3' 2>>/var/log/update.log; exit $st";
const std::string CONFIG_WRITE =
    "ifmount=$(df |grep -i /var/runtime |wc -l);if [ $ifmount -gt 0 ];then rm -rf /var/runtime/*;else umount "
    "'/dev/sda7' 2>>/var/log/update.log ;mkfs.ext4 '/dev/sda7' -F && mount -t ext4 '/dev/sda7' /var/runtime;fi";
const std::string ACTIVEX_WRITE =
    "umount '/dev/sda6' 2>>/var/log/update.log;dd if=/tmp/activex.img of='/dev/sda6' 2>>/var/log/update.log";
const std::string UBOOT_WRITE = "tar xvf /tmp/u-boot.bin && sh grub_update.sh 2>>/var/log/update.log";

std::string ProgramWrite(unsigned long ulMiB)
{
    return "[ -f /tmp/program.img ] && { dd if=/dev/zero of='/dev/sda8' bs=1M count=" + std::to_string(ulMiB) +
           ";dd if=/tmp/program.img of='/dev/sda8' bs=1M 2>>/var/log/update.log; }";
}

TEST_F(DebugRoadTest, CommandLinesOfEachKindFromTftp)
{
    SetBootMode("usb");
    struct {
        uint16_t usType;
        std::string strFetch;
        std::string strWrite;
    } const astCases[] = {
        {UPDATE_TYPE_UIMAGE, "tftp -g -r 'uImage' -l /tmp/uImage '10.0.0.2' -b 8192", UIMAGE_WRITE},
        {UPDATE_TYPE_PROGRAM, "tftp -g -r 'program.img' -l /tmp/program.img '10.0.0.2' -b 8192",
         ProgramWrite(ProgramMiB())},
        {UPDATE_TYPE_CONFIG, "", CONFIG_WRITE}, // nothing to fetch: the empty line succeeds at once
        {UPDATE_TYPE_ACTIVEX, "tftp -g -r 'activex.img' -l /tmp/activex.img '10.0.0.2' -b 8192", ACTIVEX_WRITE},
        {UPDATE_TYPE_UBOOT, "tftp -g -r 'u-boot.bin' -l /tmp/u-boot.bin '10.0.0.2' -b 8192", UBOOT_WRITE},
        // Several kinds: the last in the order uImage, program, config, activex, u-boot is written, and
        // the last one that fetches is fetched.
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, "tftp -g -r 'program.img' -l /tmp/program.img '10.0.0.2' -b 8192",
         ProgramWrite(ProgramMiB())},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_CONFIG, "tftp -g -r 'uImage' -l /tmp/uImage '10.0.0.2' -b 8192",
         CONFIG_WRITE},
        {UPDATE_TYPE_UBOOT | UPDATE_TYPE_ACTIVEX, "tftp -g -r 'u-boot.bin' -l /tmp/u-boot.bin '10.0.0.2' -b 8192",
         UBOOT_WRITE},
        {UPDATE_TYPE_BOOTLOGO, "", ""}, // no kind of this road: nothing fetched or written
    };
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        g_vecProgress.clear();
        g_vecFresh.clear();
        EXPECT_EQ(Run(stCase.usType), 0) << stCase.usType;
        EXPECT_EQ(RoadCmds(), (std::vector<std::string>{stCase.strFetch, stCase.strWrite})) << stCase.usType;
        // The client writes into the file the run has just made afresh at the fetched name; a line that
        // fetches nothing makes none.
        if (stCase.strFetch.empty()) {
            EXPECT_TRUE(g_vecFresh.empty()) << stCase.usType;
        } else {
            ASSERT_EQ(g_vecFresh.size(), 1u) << stCase.usType;
            EXPECT_NE(stCase.strFetch.find(" -l " + g_vecFresh[0] + " "), std::string::npos) << stCase.usType;
        }
        EXPECT_EQ(g_vecProgress, (std::vector<int>{5, 10, 40, 99})) << stCase.usType;
        // The run's temporary files are removed at the end.
        ASSERT_FALSE(g_vecCmds.empty());
        EXPECT_EQ(g_vecCmds.back(), "rm -rf /tmp/update_rate.log") << stCase.usType;
    }
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("loadinging....\nloading cmd: \nloading done!\n"), std::string::npos);
    EXPECT_NE(strLog.find(UIMAGE_WRITE + "\n"), std::string::npos);
    EXPECT_NE(strLog.find("update done!\n"), std::string::npos);
}

// The FTP fetch line carries the password; the logged line has the mask as the password's value and
// every other word as it stands, also for a password of one character that stands in the other words.
TEST_F(DebugRoadTest, FtpWithUserPasswordAndPath)
{
    struct {
        const char *pszServer;
        const char *pszUser;
        const char *pszPassword;
        const char *pszPath;
        const char *pszFetch; // with "%s" for the password's word
    } const astCases[] = {
        {"10.0.0.2", "admin", "s3cr'et;reboot", "images/$(id) v2",
         "ftpget -u 'admin' -p %s -- '10.0.0.2' /tmp/activex.img 'images/$(id) v2/activex.img'"},
        {"10.1.1.1", "u1", "1", "img1", "ftpget -u 'u1' -p %s -- '10.1.1.1' /tmp/activex.img 'img1/activex.img'"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszPassword);
        g_vecCmds.clear();
        m_stOption.usTransType = TRANS_TYPE_FTP;
        m_stOption.usPathFlag = 1;
        snprintf(m_stOption.szRemote, sizeof(m_stOption.szRemote), "%s", stCase.pszServer);
        snprintf(m_stOption.szUser, sizeof(m_stOption.szUser), "%s", stCase.pszUser);
        snprintf(m_stOption.szPassword, sizeof(m_stOption.szPassword), "%s", stCase.pszPassword);
        snprintf(m_stOption.szPath, sizeof(m_stOption.szPath), "%s", stCase.pszPath);
        EXPECT_EQ(Run(UPDATE_TYPE_ACTIVEX), 0);
        const std::string strFetch = ReplaceAll(stCase.pszFetch, "%s", FUNC_Quote(stCase.pszPassword));
        EXPECT_EQ(RoadCmds(), (std::vector<std::string>{strFetch, ACTIVEX_WRITE}));
        const std::string strShown = ReplaceAll(stCase.pszFetch, "%s", "'" UPDATE_PASSWORD_MASK "'");
        EXPECT_NE(Log().find("loading cmd: " + strShown + "\n"), std::string::npos) << Log();
    }
    EXPECT_EQ(Log().find("s3cr"), std::string::npos);
}

TEST_F(DebugRoadTest, TftpWithAPath)
{
    m_stOption.usPathFlag = 1;
    snprintf(m_stOption.szPath, sizeof(m_stOption.szPath), "nvr/x86");
    EXPECT_EQ(Run(UPDATE_TYPE_UIMAGE), 0);
    EXPECT_EQ(RoadCmds().front(), "tftp -g -r 'nvr/x86/uImage' -l /tmp/uImage '10.0.0.2' -b 8192");
}

TEST_F(DebugRoadTest, LocalDirectoryFetchesNothing)
{
    m_stOption.usTransType = TRANS_TYPE_LOCAL;
    EXPECT_EQ(Run(UPDATE_TYPE_PROGRAM), 0);
    EXPECT_EQ(RoadCmds(), (std::vector<std::string>{ProgramWrite(ProgramMiB())}));
    EXPECT_EQ(Log().find("loadinging"), std::string::npos);
    EXPECT_TRUE(g_vecFresh.empty()); // the file already there is the one written
}

// The zero fill of a program partition smaller than the geometry's row stops at its end.
TEST_F(DebugRoadTest, ZeroFillNeverReachesPastThePartition)
{
    m_stOption.usTransType = TRANS_TYPE_LOCAL;
    g_bHasRoom = true;
    g_ulRoom = 1000ULL << 20;
    EXPECT_EQ(Run(UPDATE_TYPE_PROGRAM), 0);
    EXPECT_EQ(RoadCmds(), (std::vector<std::string>{ProgramWrite(1000)}));
}

// A fetched image larger than its partition is refused before the write line runs.
TEST_F(DebugRoadTest, FetchedImageThatDoesNotFitIsNotWritten)
{
    m_stOption.usTransType = TRANS_TYPE_LOCAL;
    const struct {
        uint16_t usType;
        const char *pszImage;
        const char *pszDev;
    } astCases[] = {
        {UPDATE_TYPE_UIMAGE, "/tmp/uImage", "/dev/sda3"},
        {UPDATE_TYPE_PROGRAM, "/tmp/program.img", "/dev/sda8"},
        {UPDATE_TYPE_ACTIVEX, "/tmp/activex.img", "/dev/sda6"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszImage);
        // The image lies where the device keeps it; a test cannot write the device's /tmp, so the road
        // is shown with a file of this machine's /tmp only when that name is free.
        if (access(stCase.pszImage, F_OK) == 0) {
            continue;
        }
        WriteFile(stCase.pszImage, std::string(5000, 'i'));
        g_vecCmds.clear();
        g_bHasRoom = true;
        g_ulRoom = 4999;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Run(stCase.usType), -1);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(RoadCmds().empty());
        EXPECT_EQ(strOut, std::string("image of 5000 bytes does not fit ") + stCase.pszDev +
                              ", which takes 4999 bytes: partition not touched\n");
        // One that fits is written.
        g_vecCmds.clear();
        g_ulRoom = 5000;
        EXPECT_EQ(Run(stCase.usType), 0);
        EXPECT_EQ(RoadCmds().size(), 1u);
        unlink(stCase.pszImage);
    }
}

// With -local the image is the file already at its name in /tmp, and nothing verifies it: one that
// another user made or could swap is refused before any service is stopped or any line runs.
TEST_F(DebugRoadTest, LocalImageThatAnotherUserCanChangeIsNotWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant another user's file";
    }
    // The image lies where the device keeps it; shown with this machine's /tmp only when the name is free.
    const char *pszImage = "/tmp/program.img";
    if (access(pszImage, F_OK) == 0) {
        GTEST_SKIP() << pszImage << " is in use";
    }
    m_stOption.usTransType = TRANS_TYPE_LOCAL;
    const std::string strTarget = m_strDir + "/target";
    WriteFile(strTarget, "root's own");
    for (const char *pszWhat : {"another user's file", "a file all may write", "a link", "own file"}) {
        SCOPED_TRACE(pszWhat);
        const std::string strWhat = pszWhat;
        unlink(pszImage);
        if (strWhat == "a link") {
            ASSERT_EQ(symlink(strTarget.c_str(), pszImage), 0);
        } else {
            WriteFile(pszImage, "image");
            ASSERT_EQ(chmod(pszImage, strWhat == "a file all may write" ? 0666 : 0644), 0);
            ASSERT_EQ(chown(pszImage, strWhat == "another user's file" ? 1000 : 0, 0), 0);
        }
        g_vecCmds.clear();
        g_ulServiceStopped = strWhat == "own file" ? 1 : 0; // a refusal must come before the service stop
        testing::internal::CaptureStdout();
        const int iRet = Run(UPDATE_TYPE_PROGRAM);
        const std::string strOut = testing::internal::GetCapturedStdout();
        if (strWhat == "own file") {
            EXPECT_EQ(iRet, 0);
            EXPECT_EQ(RoadCmds(), (std::vector<std::string>{ProgramWrite(ProgramMiB())}));
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_TRUE(g_vecCmds.empty()); // no service stopped, no line run
            EXPECT_EQ(strOut, "image /tmp/program.img is not a file of this user's own that nobody else can "
                              "change, not written\n");
        }
    }
    unlink(pszImage);
    g_ulServiceStopped = 1;
}

TEST_F(DebugRoadTest, ServicesAreStoppedOncePerProcess)
{
    g_ulServiceStopped = 0;
    EXPECT_EQ(Run(UPDATE_TYPE_UIMAGE), 0);
    EXPECT_EQ(g_ulServiceStopped, 1u);
    ASSERT_GE(g_vecCmds.size(), 2u);
    EXPECT_EQ(g_vecCmds[0].compare(0, 12, "killall -9 c"), 0) << g_vecCmds[0];
    EXPECT_EQ(g_vecCmds[1], "killall postgres");

    g_vecCmds.clear();
    EXPECT_EQ(Run(UPDATE_TYPE_UIMAGE), 0);
    EXPECT_EQ(g_vecCmds.front().compare(0, 4, "tftp"), 0);
}

TEST_F(DebugRoadTest, FetchTriedThreeTimesWithAPauseAfterEach)
{
    g_mapResults = {{"tftp ", 1}};
    EXPECT_EQ(Run(UPDATE_TYPE_PROGRAM), -1);
    EXPECT_EQ(RoadCmds(), (std::vector<std::string>(3, "tftp -g -r 'program.img' -l /tmp/program.img '10.0.0.2' -b 8192")));
    EXPECT_EQ(g_vecPauses, (std::vector<unsigned int>{1, 1, 1}));
    EXPECT_EQ(g_vecProgress, (std::vector<int>{5, 10}));
    EXPECT_NE(Log().find("load image file failed! please try again!\n"), std::string::npos);
    // Made afresh before each try: a failed client may have removed it.
    EXPECT_EQ(g_vecFresh, (std::vector<std::string>(3, "/tmp/program.img")));
}

TEST_F(DebugRoadTest, WriteTriedTenTimes)
{
    g_mapResults = {{"[ -f /tmp/program.img ]", 1}};
    EXPECT_EQ(Run(UPDATE_TYPE_PROGRAM), -1);
    EXPECT_EQ(RoadCmds().size(), 1u + 10u);
    EXPECT_EQ(g_vecPauses, std::vector<unsigned int>(9, 1));
    EXPECT_EQ(g_vecProgress, (std::vector<int>{5, 10, 40}));
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("\n ssd write failed[0].\n"), std::string::npos);
    EXPECT_NE(strLog.find("\n ssd write failed[9].\nssd write final failed.\n"), std::string::npos);

    // A good try after failed ones.
    g_vecCmds.clear();
    int iCalls = 0;
    static int *s_piCalls;
    s_piCalls = &iCalls;
    FUNC_SetSystemHook([](const char *pszCmd) {
        const int iRet = Runner(pszCmd);
        return strncmp(pszCmd, "[ -f", 4) == 0 && ++*s_piCalls < 3 ? 1 : iRet;
    });
    g_mapResults.clear();
    EXPECT_EQ(Run(UPDATE_TYPE_PROGRAM), 0);
    EXPECT_EQ(iCalls, 3);
}

TEST_F(DebugRoadTest, TheBootLoaderQuestion)
{
    struct {
        const char *pszBootMode;
        const char *pszTyped; // nullptr: no question is asked
        int iRet;
    } const astCases[] = {
        {"usb", nullptr, 0}, {"equip", nullptr, 0}, {"normal", "y\r", 0},
        {"normal", "yes\r", 0}, {"normal", "n\r", -1}, {"usbdisk", "Y\r", -1},
    };
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        g_vecProgress.clear();
        SetBootMode(stCase.pszBootMode);
        // Without an answer typed the input ends at once, which refuses.
        Answer(stCase.pszTyped != nullptr ? stCase.pszTyped : "");
        EXPECT_EQ(Run(UPDATE_TYPE_UBOOT | UPDATE_TYPE_UIMAGE), stCase.iRet) << stCase.pszBootMode;
        if (stCase.iRet == 0) {
            EXPECT_EQ(RoadCmds().back(), UBOOT_WRITE) << stCase.pszBootMode;
        } else {
            EXPECT_TRUE(g_vecCmds.empty()) << stCase.pszBootMode;
            EXPECT_TRUE(g_vecProgress.empty()) << stCase.pszBootMode;
        }
    }
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("warning: it will be a risk to update u-boot!"), std::string::npos);
    EXPECT_NE(strLog.find("\r\nuser quit updating u-boot.bin!\n"), std::string::npos);
}

TEST_F(DebugRoadTest, CheckStopsAfterTheFirstProgress)
{
    m_stOption.usCheckFlag = 1;
    g_ulServiceStopped = 0;
    Answer("y\r");
    EXPECT_EQ(Run(UPDATE_TYPE_UBOOT), 0);
    EXPECT_TRUE(g_vecCmds.empty());
    EXPECT_EQ(g_vecProgress, (std::vector<int>{5}));
    EXPECT_EQ(g_ulServiceStopped, 0u);
}

TEST_F(DebugRoadTest, LineThatDoesNotFitIsNeverRun)
{
    m_stOption.usPathFlag = 1;
    memset(m_stOption.szPath, 'p', sizeof(m_stOption.szPath) - 1);
    EXPECT_EQ(Run(UPDATE_TYPE_UIMAGE), -1);
    EXPECT_TRUE(g_vecCmds.empty());
    EXPECT_TRUE(g_vecProgress.empty());
}

// Runs a write line of the road with stand-in tools: each one logs its name and arguments to calls
// and ends with the status set for it (0 by default). Device and fixed paths move into the folder.
class DebugWriteLineTest : public DebugRoadTest {
protected:
    void SetUp() override
    {
        DebugRoadTest::SetUp();
        m_strBin = m_strDir + "/bin";
        fs::create_directories(m_strBin);
        for (const char *pszSub : {"/mnt", "/tmp", "/var/log", "/dev"}) {
            fs::create_directories(m_strDir + pszSub);
        }
        WriteFile(m_strDir + "/mnt/old-kernel", "old");
        for (const char *pszTool : {"mount", "umount", "rm", "cp", "dd", "tar", "sh"}) {
            const std::string strTool = m_strBin + "/" + pszTool;
            WriteFile(strTool, std::string("#!/bin/sh\necho \"") + pszTool + " $*\" >> '" + m_strDir +
                                   "/calls'\nst=0\n[ -f '" + m_strDir + "/" + pszTool + ".status' ] && read st < '" +
                                   m_strDir + "/" + pszTool + ".status'\nexit $st\n");
            fs::permissions(strTool, fs::perms::owner_all);
        }
        m_stOption.usTransType = TRANS_TYPE_LOCAL;
    }
    std::string LineOf(uint16_t usType)
    {
        g_vecCmds.clear();
        EXPECT_EQ(Run(usType), 0);
        std::string strLine = RoadCmds().at(0);
        for (const char *psz : {"/tmp/", "/var/log/", "/mnt", "/dev/"}) {
            strLine = ReplaceAll(strLine, psz, m_strDir + psz);
        }
        return strLine;
    }
    int RunLine(const std::string &strLine, const std::map<std::string, int> &mapStatus)
    {
        fs::remove(m_strDir + "/calls");
        for (const char *pszTool : {"mount", "umount", "rm", "cp", "dd", "tar", "sh"}) {
            fs::remove(m_strDir + "/" + pszTool + ".status");
        }
        for (const auto &stPair : mapStatus) {
            WriteFile(m_strDir + "/" + stPair.first + ".status", std::to_string(stPair.second) + "\n");
        }
        const std::string strPath = "PATH=" + m_strBin;
        pid_t pid = fork();
        if (pid == 0) {
            char *apszEnv[] = {const_cast<char *>(strPath.c_str()), nullptr};
            execle("/bin/sh", "sh", "-c", strLine.c_str(), static_cast<char *>(nullptr), apszEnv);
            _exit(127);
        }
        int iStatus = -1;
        EXPECT_EQ(waitpid(pid, &iStatus, 0), pid);
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> vOut;
        std::istringstream iss(ReadFile(m_strDir + "/calls"));
        for (std::string str; std::getline(iss, str);) {
            vOut.push_back(str.substr(0, str.find(' ')));
        }
        return vOut;
    }

    std::string m_strBin;
};

TEST_F(DebugWriteLineTest, KernelIsClearedAndCopiedOnlyAfterAGoodMount)
{
    const std::string strLine = LineOf(UPDATE_TYPE_UIMAGE);
    using V = std::vector<std::string>;
    struct {
        const char *pszCase;
        bool bImage;
        std::map<std::string, int> mapStatus;
        int iStatus;
        V vCalls;
    } const astCases[] = {
        {"all good", true, {}, 0, V{"mount", "rm", "cp", "umount"}},
        {"mount fails", true, {{"mount", 32}}, 32, V{"mount", "umount"}},
        {"copy fails", true, {{"cp", 1}}, 1, V{"mount", "rm", "cp", "umount"}},
        {"clearing fails", true, {{"rm", 2}}, 2, V{"mount", "rm", "umount"}},
        {"no image fetched", false, {}, 1, V{"umount"}},
        {"unmount fails", true, {{"umount", 1}}, 0, V{"mount", "rm", "cp", "umount"}},
    };
    for (const auto &stCase : astCases) {
        if (stCase.bImage) {
            WriteFile(m_strDir + "/tmp/uImage", "kernel");
        } else {
            fs::remove(m_strDir + "/tmp/uImage");
        }
        EXPECT_EQ(RunLine(strLine, stCase.mapStatus), stCase.iStatus) << stCase.pszCase;
        EXPECT_EQ(Calls(), stCase.vCalls) << stCase.pszCase;
    }
}

TEST_F(DebugWriteLineTest, ProgramPartitionIsZeroedOnlyForAnImageThatIsThere)
{
    const std::string strLine = LineOf(UPDATE_TYPE_PROGRAM);
    using V = std::vector<std::string>;

    fs::remove(m_strDir + "/tmp/program.img");
    EXPECT_EQ(RunLine(strLine, {}), 1);
    EXPECT_EQ(Calls(), V{});

    WriteFile(m_strDir + "/tmp/program.img", "program");
    EXPECT_EQ(RunLine(strLine, {}), 0);
    EXPECT_EQ(Calls(), (V{"dd", "dd"}));
    EXPECT_EQ(RunLine(strLine, {{"dd", 1}}), 1);
    EXPECT_EQ(Calls(), (V{"dd", "dd"}));
}

// The zero fill that fails (a partition smaller than the fill) does not decide the try: the copy does.
TEST_F(DebugWriteLineTest, ImageCopyNotZeroFillDecidesTheTry)
{
    const std::string strLine = LineOf(UPDATE_TYPE_PROGRAM);
    WriteFile(m_strDir + "/tmp/program.img", "program");
    // This dd fails on the zero fill only, or on the copy only.
    for (const char *pszFailing : {"/dev/zero", "program.img"}) {
        WriteFile(m_strBin + "/dd", "#!/bin/sh\necho \"dd $*\" >> '" + m_strDir + "/calls'\ncase \"$*\" in *" +
                                       pszFailing + "*) exit 1 ;; esac\nexit 0\n");
        fs::permissions(m_strBin + "/dd", fs::perms::owner_all);
        EXPECT_EQ(RunLine(strLine, {}), std::string(pszFailing) == "/dev/zero" ? 0 : 1) << pszFailing;
        EXPECT_EQ(Calls(), (std::vector<std::string>{"dd", "dd"})) << pszFailing;
    }
}

TEST_F(DebugWriteLineTest, BootLoaderScriptRunsOnlyFromAnUnpackedArchive)
{
    SetBootMode("usb");
    const std::string strLine = LineOf(UPDATE_TYPE_UBOOT);
    using V = std::vector<std::string>;
    EXPECT_EQ(RunLine(strLine, {{"tar", 2}}), 2);
    EXPECT_EQ(Calls(), V{"tar"});
    EXPECT_EQ(RunLine(strLine, {{"sh", 4}}), 4);
    EXPECT_EQ(Calls(), (V{"tar", "sh"}));
}

} // namespace
