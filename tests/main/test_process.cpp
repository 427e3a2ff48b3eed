// The built executable's harmless printouts and the applet dispatch. Only runs that print and end
// (no arguments, -help, other applets' usage) are made here: everything else belongs in the
// simulated device.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

struct RUN_S {
    int iStatus;
    std::string strOut;
};

RUN_S RunTool(const std::string &strArgs)
{
    RUN_S stRun{-1, ""};
    int iStatus = -1;
    stRun.strOut = test_util::ReadCommand(std::string(UPDATE_BINARY) + " " + strArgs + " 2>/dev/null", &iStatus);
    stRun.iStatus = iStatus != -1 && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return stRun;
}

const char *const USAGE_HEAD = "Update v2.01\nupdate software of device.\n\n"
                               "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\nPROTOCOL:\n"
                               "        -tftp     load remote file with tftp protocol\n"
                               "        -ftp      load remote file with  ftp protocol\n";

TEST(Process, NoArgumentsPrintsUsageWithStatus255)
{
    RUN_S stRun = RunTool("");
    EXPECT_EQ(stRun.iStatus, 255);
    EXPECT_EQ(stRun.strOut.rfind(USAGE_HEAD, 0), 0u) << stRun.strOut;
}

TEST(Process, HelpPrintsTheWholeUsageWithStatus0)
{
    RUN_S stRun = RunTool("-help");
    EXPECT_EQ(stRun.iStatus, 0);
    EXPECT_EQ(stRun.strOut.rfind(USAGE_HEAD, 0), 0u);
    EXPECT_NE(stRun.strOut.find("        -reboot   reboot  device after update\n"), std::string::npos);
    EXPECT_NE(stRun.strOut.find("        -debug    update single image\n"), std::string::npos);
    // Dispatch by the first word: "update" runs the update applet again.
    RUN_S stAgain = RunTool("update -h");
    EXPECT_EQ(stAgain.iStatus, 0);
    EXPECT_EQ(stAgain.strOut, stRun.strOut);
}

// A folder of its own for the files the applets work on, removed with everything in it.
struct TMP_DIR_S {
    std::string strPath;
    TMP_DIR_S()
    {
        char szTemplate[] = "/tmp/process_testXXXXXX";
        if (mkdtemp(szTemplate) != nullptr) {
            strPath = szTemplate;
        }
    }
    ~TMP_DIR_S()
    {
        if (!strPath.empty()) {
            std::filesystem::remove_all(strPath);
        }
    }
};

TEST(Process, OtherAppletsAreDispatchedByTheirName)
{
    // Each applet is reached by its name with the words after it, and does its own work: the
    // update applet's usage or another applet's refusal would not copy or decipher anything.
    TMP_DIR_S stDir;
    ASSERT_FALSE(stDir.strPath.empty());
    std::string strBytes;
    for (int i = 0; i < 256; ++i) {
        strBytes += static_cast<char>(i);
    }
    const std::string strIn = stDir.strPath + "/in.bin";
    const std::string strOut = stDir.strPath + "/out.bin";
    test_util::WriteFile(strIn, strBytes);
    RUN_S stGetfile = RunTool("getfile " + strIn + " 10 20 " + strOut);
    EXPECT_EQ(stGetfile.iStatus, 0) << stGetfile.strOut;
    EXPECT_EQ(test_util::ReadFile(strOut), strBytes.substr(10, 20));

    const std::string strFile = stDir.strPath + "/cipher.bin";
    const std::string strKey = stDir.strPath + "/keyfac";
    test_util::WriteFile(strFile, std::string(64, '\0'));
    test_util::WriteFile(strKey, std::string(64, 'k'));
    RUN_S stDecrypt = RunTool("aes_decrypt -f " + strFile + " -s 0 -L 32 -S 0 -K " + strKey + " -p 0");
    EXPECT_EQ(stDecrypt.iStatus, 0);
    EXPECT_EQ(stDecrypt.strOut, "File " + strFile + " dec completed. Total of 32 bytes were processed! \n");
    const std::string strDeciphered = test_util::ReadFile(strFile);
    ASSERT_EQ(strDeciphered.size(), 64u);
    EXPECT_NE(strDeciphered.substr(0, 16), std::string(16, '\0')) << "first block not deciphered";
    EXPECT_NE(strDeciphered.substr(16, 16), std::string(16, '\0')) << "second block not deciphered";
    EXPECT_EQ(strDeciphered.substr(32), std::string(32, '\0')) << "deciphered past the range";

    // Without their words each applet refuses with its own message.
    RUN_S stGetfileUsage = RunTool("getfile");
    EXPECT_EQ(stGetfileUsage.iStatus, 255);
    EXPECT_EQ(stGetfileUsage.strOut, "Please input as : getfile imagedir imagestartaddr imagelen targetdir\n");
    RUN_S stDecryptUsage = RunTool("aes_decrypt");
    EXPECT_EQ(stDecryptUsage.iStatus, 255);
    EXPECT_EQ(stDecryptUsage.strOut, "DecodePara failed.\n");
    // A first word that names no applet and is no option goes to the update applet's parser, which
    // a lone "-h" after it turns into the usage.
    RUN_S stAll = RunTool("all -h");
    EXPECT_EQ(stAll.iStatus, 0);
    EXPECT_EQ(stAll.strOut.rfind(USAGE_HEAD, 0), 0u);
}

} // namespace
