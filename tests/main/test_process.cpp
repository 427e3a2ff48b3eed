// The built executable's harmless printouts and the applet dispatch. Only runs that print and end
// (no arguments, -help, other applets' usage) are made here: everything else belongs in the
// simulated device.
#include <gtest/gtest.h>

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
    const std::string strCmd = std::string(UPDATE_BINARY) + " " + strArgs + " 2>/dev/null";
    FILE *pf = popen(strCmd.c_str(), "r");
    if (pf == nullptr) {
        return stRun;
    }
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = fread(acBuf, 1, sizeof(acBuf), pf)) > 0) {
        stRun.strOut.append(acBuf, ulRead);
    }
    int iStatus = pclose(pf);
    stRun.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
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

TEST(Process, OtherAppletsAreDispatchedByTheirName)
{
    RUN_S stGetfile = RunTool("getfile");
    EXPECT_EQ(stGetfile.iStatus, 255);
    EXPECT_FALSE(stGetfile.strOut.empty());
    RUN_S stDecrypt = RunTool("aes_decrypt");
    EXPECT_EQ(stDecrypt.iStatus, 255);
    EXPECT_FALSE(stDecrypt.strOut.empty());
    // A first word that names no applet and is no option goes to the update applet's parser, which
    // a lone "-h" after it turns into the usage.
    RUN_S stAll = RunTool("all -h");
    EXPECT_EQ(stAll.iStatus, 0);
    EXPECT_EQ(stAll.strOut.rfind(USAGE_HEAD, 0), 0u);
}

} // namespace
