// Relaunch parameters, package names and directories, and the fetch command lines.
#include "engine.h"
#include "fetch.h"
#include "housekeeping.h"
#include "relocate.h"
#include "update.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The mask is looked up as one value, not bit by bit: 0x23 holds the bits of 0x1, 0x2 and 0x20,
// yet it yields the single word "all " and not three keywords. Mask 0 also gives "all ". Each
// keyword carries its own trailing space so that more parameters can follow.
TEST(Relaunch, ImageKeywordsByWholeMask)
{
    struct {
        uint64_t ulMask;
        // Non-zero suppresses the "all " keyword: 0x23 gives "all " with 0 here and an empty
        // string with 1.
        uint64_t ulQuiet;
        const char *pszOut;
    } astCase[] = {
        {0x1, 0, "uImage "}, {0x2, 0, "program "}, {0x4, 0, "uboot "}, {0x8, 0, "config "}, {0x10, 0, "bootlogo "},
        {0x20, 0, "activex "}, {0xa3, 0, "all "}, {0x23, 0, "all "}, {0x23, 1, ""}, {0x3, 1, ""}, {0, 0, "all "},
    };
    for (const auto &stCase : astCase) {
        // A fresh zeroed buffer per case, so the rows expecting "" can't be met or spoiled by the
        // keyword of the row before.
        char szPara[UPDATE_PARA_LEN] = {};
        UPDATE_EncodeImageNames(stCase.ulMask, stCase.ulQuiet, szPara);
        EXPECT_STREQ(szPara, stCase.pszOut) << std::hex << stCase.ulMask;
    }
}

TEST(Relaunch, FlagsInTheirOrder)
{
    char szPara[UPDATE_PARA_LEN] = {};
    UPDATE_EncodeImageNames(0xa3, 0, szPara);
    // The flags are appended to what the buffer already holds. "all " ends with a space and each
    // flag starts with one, hence the double space in the expected text. The third argument
    // selects the ending: 0 gives -w here, 1 gives -r below.
    UPDATE_EncodeFlags(1, 1, 0, szPara);
    EXPECT_STREQ(szPara, "all  -f -m -w");
    char szReboot[UPDATE_PARA_LEN] = {};
    UPDATE_EncodeFlags(0, 0, 1, szReboot);
    EXPECT_STREQ(szReboot, " -r");
}

TEST(Relaunch, StageOneHandsOnEveryImageAndCheck)
{
    ASSERT_EQ(UPDATE_InitBoardInfo(), 0);
    const uint16_t usAll = static_cast<uint16_t>(UPDATE_TYPE_ALL & g_pstUpdateInfo->ulImageMask); // "all" here
    struct {
        uint16_t usImages;
        uint16_t usForce;
        uint16_t usCheck;
        uint16_t usReboot;
        const char *pszLeftover;
        const char *pszOut;
    } astCase[] = {
        {UPDATE_TYPE_BOOTLOGO, 1, 0, 1, "'extra' 'a b' ", "bootlogo -f 'extra' 'a b' "},
        {usAll, 0, 0, 0, "", "all -w "},
        {static_cast<uint16_t>(usAll | UPDATE_TYPE_UBOOT), 0, 0, 1, "'zz' ", "all uboot 'zz' "},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, 0, 0, 1, "'zz' ", "uImage program 'zz' "},
        {UPDATE_TYPE_PROGRAM, 0, 1, 1, "'zz' ", "program -check 'zz' "},
        {UPDATE_TYPE_PROGRAM, 1, 1, 0, "'zz' ", "program -f -check -w 'zz' "},
        {0, 0, 0, 1, "'zz' ", "'zz' "},
    };
    for (const auto &stCase : astCase) {
        UPDATE_OPTION_S stOption{};
        stOption.usUpdateType = static_cast<uint16_t>(stCase.usImages | UPDATE_TYPE_UPDATER);
        stOption.usForceFlag = stCase.usForce;
        stOption.usCheckFlag = stCase.usCheck;
        stOption.usRebootFlag = stCase.usReboot;
        char szPara[UPDATE_PARA_LEN] = {};
        UPDATE_BuildRelaunchPara(&stOption, stCase.pszLeftover, szPara);
        EXPECT_STREQ(szPara, stCase.pszOut) << std::hex << stCase.usImages;
    }
}

TEST(Relaunch, ParametersNeverRunPastTheirField)
{
    char szPara[UPDATE_PARA_LEN] = {};
    // The extra text alone is longer than the field, so the builder must cut it and still leave
    // room for the terminator.
    const std::string strLong(600, 'x');
    UPDATE_OPTION_S stOption{};
    UPDATE_BuildRelaunchPara(&stOption, strLong.c_str(), szPara);
    EXPECT_EQ(strlen(szPara), UPDATE_PARA_LEN - 1);
    // Appending to a field that is already full must leave its length unchanged.
    UPDATE_EncodeFlags(1, 1, 1, szPara);
    EXPECT_EQ(strlen(szPara), UPDATE_PARA_LEN - 1);
}

TEST(Relaunch, PackageNamesByTransfer)
{
    struct {
        uint16_t usTrans;
        uint16_t usPathFlag;
        const char *pszPath;
        // The name requested from the source. It is the bare file name when no path is given for
        // TFTP, and the path joined with "/Program.bin" when the path flag is set.
        const char *pszRemote;
        // Where the package lies on this machine: TFTP and FTP place it in /tmp whatever the
        // remote path is, while a local or cloud path is used directly, so both names are equal
        // there.
        const char *pszBin;
    } astCase[] = {
        {TRANS_TYPE_TFTP, 0, "", "Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_FTP, 1, "/srv/x", "/srv/x/Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_LOCAL, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {TRANS_TYPE_CLOUD, 0, "", "/tmp/Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_CLOUD, 1, "/d", "/d/Program.bin", "/d/Program.bin"},
    };
    for (const auto &stCase : astCase) {
        UPDATE_OPTION_S stOption{};
        stOption.usTransType = stCase.usTrans;
        stOption.usPathFlag = stCase.usPathFlag;
        snprintf(stOption.szPath, sizeof(stOption.szPath), "%s", stCase.pszPath);
        char szRemote[UPDATE_PATH_FIELD_LEN] = {};
        char szBin[UPDATE_PATH_FIELD_LEN] = {};
        EXPECT_EQ(UPDATE_GetPackageNames(&stOption, szRemote, szBin), 0);
        EXPECT_STREQ(szRemote, stCase.pszRemote);
        EXPECT_STREQ(szBin, stCase.pszBin);
    }
}

TEST(Relaunch, PackagePathTooLongIsRefusedNotCut)
{
    UPDATE_OPTION_S stOption{};
    stOption.usTransType = TRANS_TYPE_LOCAL;
    stOption.usPathFlag = 1;
    // Fills the field up to its last byte, which stays zero from the initialisation above, so the
    // string is terminated but "/Program.bin" no longer fits behind it.
    memset(stOption.szPath, 'd', sizeof(stOption.szPath) - 1);
    char szRemote[UPDATE_PATH_FIELD_LEN] = {};
    char szBin[UPDATE_PATH_FIELD_LEN] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetPackageNames(&stOption, szRemote, szBin), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("too long"), std::string::npos);
    // On refusal the output stays empty, so a caller can't pick up a shortened path that names
    // another file.
    EXPECT_STREQ(szBin, "");
}

TEST(Relaunch, PackageDirectory)
{
    char szDir[UPDATE_PATH_FIELD_LEN];
    EXPECT_EQ(UPDATE_GetBinDir("Program.bin", szDir, sizeof(szDir)), 0);
    EXPECT_STREQ(szDir, ".");
    EXPECT_EQ(UPDATE_GetBinDir("/mnt/usb/Program.bin", szDir, sizeof(szDir)), 0);
    EXPECT_STREQ(szDir, "/mnt/usb/");
    EXPECT_EQ(UPDATE_GetBinDir("/tmp//Program.bin", szDir, sizeof(szDir)), 0);
    EXPECT_STREQ(szDir, "/tmp//");
    // The folder is the path without its last name, whatever the folder is called.
    EXPECT_EQ(UPDATE_GetBinDir("/tmp/Program.bin.d/Program.bin", szDir, sizeof(szDir)), 0);
    EXPECT_STREQ(szDir, "/tmp/Program.bin.d/");
    EXPECT_EQ(UPDATE_GetBinDir("/mnt/Program.bin/Program.bin", szDir, sizeof(szDir)), 0);
    EXPECT_STREQ(szDir, "/mnt/Program.bin/");
    EXPECT_EQ(UPDATE_GetBinDir("/x/Program.bin", szDir, 1), -1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetBinDir("/mnt/usb/other.bin", szDir, sizeof(szDir)), -1);
    EXPECT_EQ(UPDATE_GetBinDir("/mnt/Program.bin.d/other.bin", szDir, sizeof(szDir)), -1);
    char szSmall[8];
    EXPECT_EQ(UPDATE_GetBinDir("/mnt/usb/Program.bin", szSmall, sizeof(szSmall)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "update invalid bin file /mnt/usb/other.bin (no Program.bin).\n"
              "update invalid bin file /mnt/Program.bin.d/other.bin (no Program.bin).\n"
              "update invalid bin file /mnt/usb/Program.bin (unexpected size 9, max 7).\n");
}

TEST(Relaunch, RamFileSystems)
{
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0); // never asked
    EXPECT_EQ(UPDATE_IsInRamFs("/dev/shm"), 1);
    testing::internal::CaptureStdout();
    // A path whose file system can't be determined counts as not being in RAM, so the next call
    // answers that relocation is needed.
    EXPECT_EQ(UPDATE_IsInRamFs("/nonexistent/Program.bin"), 0);
    EXPECT_EQ(UPDATE_NeedRelocate("/nonexistent/Program.bin"), 1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("update check fs of file /nonexistent/Program.bin error"), std::string::npos);
}

// The package a run reads from: its own file in RAM where it lies, a missing one left to the head read,
// and one that is no regular file refused before anything is read from it (a FIFO does not hold the
// run). The copy of any other package to /tmp/Program.bin is shown in the simulated device.
TEST(Relaunch, StagedPackageInRam)
{
    char szTemplate[] = "/dev/shm/stage_test_XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string strDir = szTemplate;
    const std::string strPkg = strDir + "/Program.bin";
    struct {
        const char *pszWhat;
        const char *pszSetup; // shell lines run in the folder
        int iResult;
        const char *pszOut;
    } const astCases[] = {
        {"own file in RAM", "echo pkg > Program.bin; chmod 600 Program.bin", 0, ""},
        {"with its step link", "echo pkg > Program.bin; ln Program.bin lnAll.bin", 0, ""},
        {"missing", ":", 0, ""},
        {"a fifo", "mkfifo Program.bin", -1, "is not a regular file, update refused\n"},
        {"a folder", "mkdir Program.bin", -1, "is not a regular file, update refused\n"},
    };
    for (const auto &stCase : astCases) {
        ASSERT_EQ(system(("cd '" + strDir + "' && rm -rf ./* && { " + stCase.pszSetup + "; }").c_str()), 0)
            << stCase.pszWhat;
        char szBinFile[UPDATE_PATH_FIELD_LEN] = {};
        snprintf(szBinFile, sizeof(szBinFile), "%s", strPkg.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_StagePackage(szBinFile), stCase.iResult) << stCase.pszWhat;
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(strOut, stCase.pszOut[0] != '\0' ? "package " + strPkg + " " + stCase.pszOut : "") << stCase.pszWhat;
        EXPECT_EQ(std::string(szBinFile), strPkg) << stCase.pszWhat;
    }
    ASSERT_EQ(system(("rm -rf '" + strDir + "'").c_str()), 0);
}

std::vector<std::string> s_vecCmds;
std::string s_strSteps; // "fresh" for a local file made afresh, "run" for a command, "sleep N" for a pause
int s_iFailFirst = 0;
std::vector<std::string> s_vecFresh; // the local files made afresh, in their order
int s_iFreshFailFirst = 0;
int RecordFresh(const char *pszLocal)
{
    s_vecFresh.emplace_back(pszLocal);
    s_strSteps += "fresh;";
    if (s_iFreshFailFirst-- > 0) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}
int RecordCmd(const char *pszCmd)
{
    s_vecCmds.emplace_back(pszCmd);
    s_strSteps += "run;";
    return s_iFailFirst-- > 0 ? 1 : 0;
}
void RecordPause(unsigned int uiSeconds) { s_strSteps += "sleep " + std::to_string(uiSeconds) + ";"; }

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_vecCmds.clear();
        s_strSteps.clear();
        s_iFailFirst = 0;
        s_vecFresh.clear();
        s_iFreshFailFirst = 0;
        FUNC_SetSleepHook(RecordPause);
        FUNC_SetSystemHook(RecordCmd);
        UPDATE_SetFetchTargetHook(RecordFresh);
    }
    void TearDown() override
    {
        FUNC_SetSystemHook(nullptr);
        FUNC_SetSleepHook(nullptr);
        UPDATE_SetFetchTargetHook(nullptr);
    }
};

TEST_F(FetchTest, TftpAndFtpCommandLines)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_FetchPackage(TRANS_TYPE_TFTP, "10.0.0.2", "u", "p", "Program.bin", ""), 0);
    EXPECT_EQ(UPDATE_FetchPackage(TRANS_TYPE_FTP, "10.0.0.2", "admin", "secret", "/d/Program.bin", ""), 0);
    const std::string strOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(s_vecCmds.size(), 2u);
    EXPECT_EQ(s_vecCmds[0], "mkdir -p /tmp;tftp -g -r 'Program.bin' -l /tmp/Program.bin '10.0.0.2' -b 8192");
    EXPECT_EQ(s_vecCmds[1], "mkdir -p /tmp;ftpget -u 'admin' -p 'secret' -- '10.0.0.2' /tmp/Program.bin '/d/Program.bin'");
    EXPECT_EQ(strOut, "loading Program.bin....\ndone!\nloading Program.bin....\ndone!\n");
    // Each client writes into a file the run has just made afresh, never into one found at the name.
    EXPECT_EQ(s_vecFresh, (std::vector<std::string>{"/tmp/Program.bin", "/tmp/Program.bin"}));
    EXPECT_EQ(s_strSteps, "fresh;run;fresh;run;");
}

TEST_F(FetchTest, HostileValuesStayOneArgument)
{
    // Shell metacharacters, a quote, a newline and a leading dash. Each value serves as host,
    // user, password and remote name at once, so every position in the command line is covered.
    const char *apszHostile[] = {";reboot", "$(id)", "`id`", "a'b", "a\nb", "-rf", "x&y|z"};
    for (const char *pszValue : apszHostile) {
        s_vecCmds.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_FetchPackage(TRANS_TYPE_FTP, pszValue, pszValue, pszValue, pszValue, ""), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(s_vecCmds.size(), 1u);
        const std::string strQ = FUNC_Quote(pszValue);
        EXPECT_EQ(s_vecCmds[0], "mkdir -p /tmp;ftpget -u " + strQ + " -p " + strQ + " -- " + strQ + " /tmp/Program.bin " + strQ);
    }
}

// Up to three tries, a pause of one second after each failed one. A local file that cannot be made
// afresh (something took the name again) fails its try: the client never runs on what stands there.
TEST_F(FetchTest, TriesWithAPauseOfOneSecondAfterEachFailure)
{
    const std::string LOADING = "loading Program.bin....\n";
    const std::string CREATE = "create /tmp/Program.bin failed, error: File exists\n";
    const struct {
        int iFailing;      // client runs that fail before one succeeds
        int iFreshFailing; // local files that cannot be made before one can
        int iResult;
        const char *pszSteps;
        std::string strOut;
    } astCases[] = {
        // The local file is made afresh before every try: a client that removed its partial file on a
        // failure leaves the name free for another user's file or link until the next try.
        {0, 0, 0, "fresh;run;", LOADING + "done!\n"},
        {1, 0, 0, "fresh;run;sleep 1;fresh;run;", LOADING + "done!\n"},
        {2, 0, 0, "fresh;run;sleep 1;fresh;run;sleep 1;fresh;run;", LOADING + "done!\n"},
        // The last try pauses too.
        {5, 0, -1, "fresh;run;sleep 1;fresh;run;sleep 1;fresh;run;sleep 1;",
         LOADING + "load bin file failed! please try again!\n"},
        {0, 1, 0, "fresh;sleep 1;fresh;run;", LOADING + CREATE + "done!\n"},
        {0, 3, -1, "fresh;sleep 1;fresh;sleep 1;fresh;sleep 1;",
         LOADING + CREATE + CREATE + CREATE + "load bin file failed! please try again!\n"},
    };
    for (const auto &stCase : astCases) {
        for (uint16_t usTrans : {TRANS_TYPE_TFTP, TRANS_TYPE_FTP}) {
            SCOPED_TRACE(std::to_string(stCase.iFailing) + " failing, " + std::to_string(stCase.iFreshFailing) +
                         " not made, transfer " + std::to_string(usTrans));
            s_strSteps.clear();
            s_iFailFirst = stCase.iFailing;
            s_iFreshFailFirst = stCase.iFreshFailing;
            testing::internal::CaptureStdout();
            EXPECT_EQ(UPDATE_FetchPackage(usTrans, "10.0.0.2", "u", "p", "Program.bin", ""), stCase.iResult);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.strOut);
            EXPECT_EQ(s_strSteps, stCase.pszSteps);
        }
    }
}

TEST_F(FetchTest, LocalFetchesNothingAndAMissingPackageIsReported)
{
    testing::internal::CaptureStdout();
    char szHead[256] = {};
    char szList[1280] = {};
    unsigned char aucDigest[33] = {};
    char szBinFile[UPDATE_PATH_FIELD_LEN] = "/nonexistent/dir/Program.bin";
    EXPECT_EQ(UPDATE_FetchImageHead(TRANS_TYPE_LOCAL, 0, 0, 0, "", "", "", szBinFile, "", szBinFile, szHead, szList,
                                    aucDigest),
              -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get version failed (error No such file or directory)\n");
    EXPECT_TRUE(s_vecCmds.empty());
}

TEST_F(FetchTest, PasswordMaskedInTheLoggedCommand)
{
    FILE *pfLog = tmpfile();
    // Points the global log at a temporary file so that the logged text can be read back.
    g_pfUpdateLog = pfLog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_FetchPackage(TRANS_TYPE_FTP, "10.0.0.2", "admin", "Sup3rS3cret", "Program.bin", ""), 0);
    const std::string strOut = testing::internal::GetCapturedStdout();
    // Must be reset before fclose below, or later log output would go to a closed stream.
    g_pfUpdateLog = nullptr;
    fflush(pfLog);
    rewind(pfLog);
    std::string strLog(8192, '\0');
    // Trims the buffer to the bytes actually read, so the searches cover log text and not padding.
    strLog.resize(fread(&strLog[0], 1, strLog.size(), pfLog));
    fclose(pfLog);
    EXPECT_EQ(strLog.find("Sup3rS3cret"), std::string::npos) << strLog;
    EXPECT_EQ(strOut.find("Sup3rS3cret"), std::string::npos);
    EXPECT_NE(strLog.find("loading cmd: mkdir -p /tmp;ftpget -u 'admin' -p '" UPDATE_PASSWORD_MASK "'"), std::string::npos);
    ASSERT_EQ(s_vecCmds.size(), 1u);
    EXPECT_NE(s_vecCmds[0].find("'Sup3rS3cret'"), std::string::npos); // the command itself carries it
}

// The shown line fits whenever the command does: a one-character password (shorter than the mask) with
// a remote name that fills the command buffer to its last byte.
TEST_F(FetchTest, ShownLineFitsWheneverTheCommandDoes)
{
    const std::string strFrame = "mkdir -p /tmp;ftpget -u 'u' -p '1' -- '10.0.0.2' /tmp/Program.bin ''";
    const std::string strName(UPDATE_FETCH_CMD_LEN - 1 - strFrame.size(), 'n');
    FILE *pfLog = tmpfile();
    g_pfUpdateLog = pfLog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_FetchPackage(TRANS_TYPE_FTP, "10.0.0.2", "u", "1", strName.c_str(), ""), 0);
    const std::string strOut = testing::internal::GetCapturedStdout();
    g_pfUpdateLog = nullptr;
    const std::string strLog = test_util::ReadLogText(pfLog);
    fclose(pfLog);
    ASSERT_EQ(s_vecCmds.size(), 1u);
    EXPECT_EQ(s_vecCmds[0].size(), UPDATE_FETCH_CMD_LEN - 1u);
    EXPECT_EQ(strOut.find("too long"), std::string::npos) << strOut;
    EXPECT_NE(strLog.find("loading cmd: mkdir -p /tmp;ftpget -u 'u' -p '" UPDATE_PASSWORD_MASK
                          "' -- '10.0.0.2' /tmp/Program.bin '" + strName + "'\n"),
              std::string::npos)
        << strLog;

    // One character more and the command itself does not fit: nothing runs.
    s_vecCmds.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_FetchPackage(TRANS_TYPE_FTP, "10.0.0.2", "u", "1", (strName + "n").c_str(), ""), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("command line too long"), std::string::npos);
    EXPECT_TRUE(s_vecCmds.empty());
}

// The real runner with a one-character password that also stands in the user name, the server address
// and the remote name: the fetch's shell is killed on every try (a mkdir that kills the shell that runs
// it comes first on the PATH), and each of the runner's messages names the fetch line with the mask as
// the password's value and every other word intact. A command run after it is named as it stands.
TEST(FetchRunner, OneCharacterPasswordLeavesEveryOtherWordIntact)
{
    char szDir[] = "/tmp/fetch_runner_test.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strDir = szDir;
    test_util::WriteFile(strDir + "/mkdir", "#!/bin/sh\nkill -KILL $PPID\n");
    ASSERT_EQ(chmod((strDir + "/mkdir").c_str(), 0755), 0);
    const char *pszPath = getenv("PATH");
    const std::string strOldPath = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
    setenv("PATH", (strDir + ":" + strOldPath).c_str(), 1);
    FUNC_SetSleepHook([](unsigned int) {});
    UPDATE_SetFetchTargetHook([](const char *) { return 0; }); // this machine's /tmp stays untouched

    testing::internal::CaptureStdout();
    const int iRet = UPDATE_FetchPackage(TRANS_TYPE_FTP, "10.1.1.1", "user1", "1", "img1/Program.bin", "");
    const int iAfter = FUNC_System("kill -9 $$ # of=/dev/sda1 bs=1M skip=1234");
    const std::string strOut = testing::internal::GetCapturedStdout();

    FUNC_SetSleepHook(nullptr);
    UPDATE_SetFetchTargetHook(nullptr);
    setenv("PATH", strOldPath.c_str(), 1);
    unlink((strDir + "/mkdir").c_str());
    rmdir(szDir);

    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(iAfter, 9);
    const std::string strKilled = "system: Abnormal signal termination, exit status: 9 cmd: ";
    const std::string strFetch = strKilled + "mkdir -p /tmp;ftpget -u 'user1' -p '" UPDATE_PASSWORD_MASK
                                 "' -- '10.1.1.1' /tmp/Program.bin 'img1/Program.bin'\n";
    EXPECT_EQ(strOut, "loading Program.bin....\n" + strFetch + strFetch + strFetch +
                          "load bin file failed! please try again!\n" + strKilled +
                          "kill -9 $$ # of=/dev/sda1 bs=1M skip=1234\n");
}

} // namespace
