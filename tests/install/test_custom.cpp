// Customisation loaders: the archive's member check, the unpacking of its folder oem, the four loaders
// and the adaptation of the manufacturing information to the device's identity values.
//
// Everything works in the test's own folder. The runner hook lets the shell run what stays in that
// folder (mkdir, unzip, rm, mv, tar) and only records the device's loaders (loadtools, flash_tool).
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "install.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <csignal>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
using namespace test_util;

// Tests call the loaders, the loaders hand their command lines to the hook Runner, and Runner
// records each line and decides whether the shell runs it. The hook is a plain function without a
// context argument, so what it shares with the fixture lies in globals: SetUp sets this folder
// anew for each test and empties the other two. A test that goes through several cases has to
// clear g_vecCmds itself between them, or the commands of the case before are counted again.
std::string g_strDir;
std::vector<std::string> g_vecCmds;
std::map<std::string, int> g_mapResults; // result of a device loader by the start of its command line

// Gives the exit status of the line, or -1 when the fork or the wait failed or a signal ended the
// shell. The change of folder and the redirection happen in the child alone, so the test process
// keeps its own working folder and output.
int RunShell(const std::string &strLine, const std::string &strCwd)
{
    pid_t pid = test_util::ForkFlushed();
    if (pid == 0) {
        if (chdir(strCwd.c_str()) != 0) {
            // The child leaves with _exit, because exit would run the handlers and write out the
            // buffers it inherited from the test process. 126 marks a failed preparation and 127 a
            // shell that could not be started.
            _exit(126);
        }
        // The tools' chatter stays out of the test output.
        if (freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(126);
        }
        execl("/bin/sh", "sh", "-c", strLine.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = -1;
    // The test of pid comes first: waitpid with -1 would wait for any child of the process instead
    // of reporting the failed fork.
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

// The order of the steps decides: record, forced result, device loader, folder check, shell. The
// line is recorded before anything else, so a command that is made to fail is counted in g_vecCmds
// too.
int Runner(const char *pszCmd)
{
    const std::string strCmd = pszCmd;
    g_vecCmds.push_back(strCmd);
    // Forced results match by the start of the line and come before the shell, so a command that
    // is made to fail has no effect on disk. With {"mkdir -p", 5} the line that makes the folder
    // and unpacks returns 5, and nothing is unpacked.
    for (const auto &stPair : g_mapResults) {
        if (strCmd.compare(0, stPair.first.size(), stPair.first) == 0) {
            return stPair.second;
        }
    }
    if (strCmd.compare(0, 10, "loadtools ") == 0 || strCmd.compare(0, 11, "flash_tool ") == 0) {
        return 0;
    }
    if (strCmd.find(g_strDir) == std::string::npos) {
        // ADD_FAILURE marks the test as failed but does not leave the function. The 0 lets the
        // loader go on, while the command itself is not run.
        ADD_FAILURE() << "command outside the test folder: " << strCmd;
        return 0;
    }
    return RunShell(strCmd, g_strDir);
}

// ---------------------------------------------------------------------------
// Zip archives written byte by byte, for members that the zip tool would not write.
// ---------------------------------------------------------------------------
struct MEMBER_S {
    // With the defaults, a pair of name and data gives a plain file with permissions 0644. Other
    // kinds come from the type bits of the mode: 0120777 is a symbolic link whose data is its
    // target, 0060644 a block device, 040755 a folder.
    MEMBER_S(std::string strN, std::string strD, uint32_t ulM = 0100644, bool bEnc = false, std::string strU = "")
        : strName(std::move(strN)), strData(std::move(strD)), ulMode(ulM), bEncrypted(bEnc), strUnicodePath(std::move(strU))
    {
    }
    std::string strName;
    std::string strData;
    uint32_t ulMode;            // Unix file type and permissions
    bool bEncrypted;
    std::string strUnicodePath; // an Info-ZIP Unicode path field, when not empty
};

// The CRC-32 of the zip format, worked out bit by bit from the low end. Empty data gives 0, since
// the start value of all ones is inverted at the end.
uint32_t Crc32(const std::string &str)
{
    uint32_t ulCrc = 0xffffffffu;
    for (unsigned char uc : str) {
        ulCrc ^= uc;
        for (int i = 0; i < 8; ++i) {
            // 0 minus the lowest bit is a mask: all ones when the bit is 1, so the polynomial is
            // mixed in, and 0 when it is 0, so only the shift remains.
            ulCrc = (ulCrc >> 1) ^ (0xedb88320u & (0u - (ulCrc & 1u)));
        }
    }
    return ~ulCrc;
}

// Writes the low byte first whatever the byte order of the machine, and drops bits above the
// sixteenth. 0x7075 becomes the bytes 75 70.
void Put16(std::string &str, uint32_t ul)
{
    str += static_cast<char>(ul & 0xff);
    str += static_cast<char>((ul >> 8) & 0xff);
}

// The low half goes first, so 0x04034b50 becomes 50 4b 03 04, the letters PK followed by 3 and 4.
void Put32(std::string &str, uint32_t ul)
{
    Put16(str, ul & 0xffff);
    Put16(str, ul >> 16);
}

// One pass over the members fills two strings: strOut takes local headers and data, strDir the
// matching central records. The directory and the end record follow once all offsets are known.
// Names and modes are taken as given, without a check, which is what lets the tests build members
// of any kind. Data is stored uncompressed, so both size fields hold the same number.
std::string BuildZip(const std::vector<MEMBER_S> &vMembers)
{
    std::string strOut;
    std::string strDir;
    for (const auto &stMember : vMembers) {
        std::string strExtra;
        if (!stMember.strUnicodePath.empty()) {
            Put16(strExtra, 0x7075);
            // The length covers one version byte, four bytes of CRC and the path: for
            // "../../etc/evil" with its 14 characters that is 19.
            Put16(strExtra, static_cast<uint32_t>(5 + stMember.strUnicodePath.size()));
            strExtra += '\1';
            // This is the CRC of the plain name, not of the Unicode path. A reader uses it to see
            // whether the field still belongs to the name, and passes over the field when it does
            // not match.
            Put32(strExtra, Crc32(stMember.strName));
            strExtra += stMember.strUnicodePath;
        }
        // Taken before the local header is appended, so it is the position where that header
        // begins, 0 for the first member. The central record below stores it.
        const uint32_t ulOffset = static_cast<uint32_t>(strOut.size());
        const uint32_t ulCrc = Crc32(stMember.strData);
        // Only the flag is set; the data stays as it is. The member is therefore encrypted by its
        // headers alone.
        const uint32_t ulFlags = stMember.bEncrypted ? 1 : 0;
        const uint32_t ulSize = static_cast<uint32_t>(stMember.strData.size());
        Put32(strOut, 0x04034b50);
        Put16(strOut, 10);
        Put16(strOut, ulFlags);
        Put16(strOut, 0);
        Put32(strOut, 0);
        Put32(strOut, ulCrc);
        Put32(strOut, ulSize);
        Put32(strOut, ulSize);
        Put16(strOut, static_cast<uint32_t>(stMember.strName.size()));
        Put16(strOut, static_cast<uint32_t>(strExtra.size()));
        strOut += stMember.strName + strExtra + stMember.strData;

        Put32(strDir, 0x02014b50);
        Put16(strDir, (3u << 8) | 30u); // made on Unix
        Put16(strDir, 10);
        Put16(strDir, ulFlags);
        Put16(strDir, 0);
        Put32(strDir, 0);
        Put32(strDir, ulCrc);
        Put32(strDir, ulSize);
        Put32(strDir, ulSize);
        Put16(strDir, static_cast<uint32_t>(stMember.strName.size()));
        Put16(strDir, static_cast<uint32_t>(strExtra.size()));
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        // The Unix mode lies in the upper half of the external attributes: 0120777 is 0xa1ff and
        // is stored as 0xa1ff0000. Readers take it as a Unix mode because the record names Unix as
        // its host system.
        Put32(strDir, stMember.ulMode << 16);
        Put32(strDir, ulOffset);
        strDir += stMember.strName + strExtra;
    }
    // Read before the directory is appended, so it is the place where the directory begins. The
    // end record keeps it at its byte 16, where PartsOf looks for it.
    const uint32_t ulDirOffset = static_cast<uint32_t>(strOut.size());
    strOut += strDir;
    Put32(strOut, 0x06054b50);
    Put16(strOut, 0);
    Put16(strOut, 0);
    Put16(strOut, static_cast<uint32_t>(vMembers.size()));
    Put16(strOut, static_cast<uint32_t>(vMembers.size()));
    Put32(strOut, static_cast<uint32_t>(strDir.size()));
    Put32(strOut, ulDirOffset);
    // The length of the archive comment, the last two bytes of the file. WithComment relies on
    // finding them there.
    Put16(strOut, 0);
    return strOut;
}

class CustomTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/custom_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        g_strDir = szTemplate;
        m_strTmp = g_strDir + "/tmp";
        m_strOem = m_strTmp + "/oem";
        m_strEnv = g_strDir + "/env";
        m_strSrc = g_strDir + "/src";
        fs::create_directories(m_strTmp);
        fs::create_directories(m_strSrc);
        // The structure holds pointers into the member strings, so these must not be changed while
        // it is in place. TearDown puts the default paths back before the strings go away with the
        // fixture.
        g_stCustomPaths = UPDATE_CUSTOM_PATHS_S{m_strTmp.c_str(), m_strOem.c_str(), m_strEnv.c_str()};
        // The device's identity values. There are two MAC_ADDRESS lines, of which the expected
        // results use the first, and no ACTIVE_CODE line, so an ACTIVE_CODE line of a package has
        // nothing to be replaced with.
        WriteFile(m_strEnv, "HW_VERSION:2\nDEVICE_SERIAL_NUMBER:SN-DEVICE-1\nMAC_ADDRESS:00:11:22:33:44:55\n"
                            "MAC_ADDRESS:66:77:88:99:aa:bb\nBOARD_SERIAL_NUMBER:BSN-7\n");
        g_vecCmds.clear();
        g_mapResults.clear();
        FUNC_SetSystemHook(Runner);
        m_pfLog = tmpfile();
        ASSERT_NE(m_pfLog, nullptr);
        g_pfUpdateLog = m_pfLog;
    }
    void TearDown() override
    {
        // The log pointer is cleared before the file is closed, so that a later message cannot go
        // to a closed stream.
        g_pfUpdateLog = nullptr;
        fclose(m_pfLog);
        FUNC_SetSystemHook(nullptr);
        g_stCustomPaths = g_stCustomDefaultPaths;
        fs::remove_all(g_strDir);
    }

    // Builds an archive with the zip tool from files laid out under src.
    std::string ZipOf(const std::map<std::string, std::string> &mapFiles, const std::string &strName = "custom.zip",
                      const std::string &strOptions = "")
    {
        // The source folder is emptied first; otherwise files laid out for an earlier archive of
        // the same test would be packed again.
        fs::remove_all(m_strSrc);
        for (const auto &stPair : mapFiles) {
            const fs::path path = fs::path(m_strSrc) / stPair.first;
            fs::create_directories(path.parent_path());
            WriteFile(path.string(), stPair.second);
        }
        const std::string strZip = g_strDir + "/" + strName;
        // The zip tool adds to an archive that already exists, so members of an earlier one would
        // stay in it.
        fs::remove(strZip);
        // This goes straight to system and not through the hook, so building an archive leaves no
        // entry in g_vecCmds. The archive's name is quoted by FUNC_Quote because one test puts a
        // single quote into it, which the plain quotes around the source folder could not hold.
        const std::string strCmd = "cd '" + m_strSrc + "' && zip -q -r -y " + strOptions + " " + FUNC_Quote(strZip) + " .";
        EXPECT_EQ(system(strCmd.c_str()), 0) << strCmd;
        return strZip;
    }
    std::string ZipBytes(const std::vector<MEMBER_S> &vMembers)
    {
        // The name is fixed: a second call overwrites the archive of the first, so a test has to
        // use one before it builds the next.
        const std::string strZip = g_strDir + "/handmade.zip";
        WriteFile(strZip, BuildZip(vMembers));
        return strZip;
    }
    std::string Log() const { return ReadAll(m_pfLog); }

    std::string m_strTmp;
    std::string m_strOem;
    std::string m_strEnv;
    std::string m_strSrc;
    FILE *m_pfLog = nullptr;
};

TEST_F(CustomTest, GoodArchiveUnpacksItsFolderAndLoadsEveryFile)
{
    const std::string strZip = ZipOf({
        {"oem/manuinfo.txt", "MODEL:X1\nMAC_ADDRESS:ff:ff:ff:ff:ff:ff\n"},
        {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
        {"oem/bootlogo_non.gz", "logo"},
        {"oem/res.zip", "resources"},
        {"busybox", "not for /tmp"}, // outside the folder: never unpacked
        {"Program.bin", "not for /tmp either"},
    });
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0);

    const std::string strOemQ = "'" + m_strOem + "'";
    const std::string strTmpQ = "'" + m_strTmp + "'";
    // The whole sequence is compared, so both the order of the loaders and the exact quoting
    // count: manufacturing information, configuration, logo, resources. The adapted copy
    // manuinfoTmp.txt is loaded, not the file from the archive.
    const std::vector<std::string> vExpected = {
        "mkdir -p " + strOemQ + ";unzip '" + strZip + "' 'oem/*' -d " + strTmpQ,
        "rm -rf '" + m_strOem + "/manuinfoTmp.txt'",
        "loadtools '" + m_strOem + "/manuinfoTmp.txt' ManuInfo",
        "loadtools '" + m_strOem + "/cfginfo.txt' CfgInfo",
        "mv '" + m_strOem + "/bootlogo_non.gz' '" + m_strTmp + "/'",
        "flash_tool w '" + m_strTmp + "/bootlogo_non.gz'",
        "cd " + strOemQ + ";tar zcvf '" + m_strTmp + "/res_compress.tar.gz' 'res.zip';cd -",
        "flash_tool w '" + m_strTmp + "/res_compress.tar.gz'",
    };
    EXPECT_EQ(g_vecCmds, vExpected);

    EXPECT_EQ(ReadFile(m_strOem + "/manuinfoTmp.txt"), "MODEL:X1\nMAC_ADDRESS:00:11:22:33:44:55\n");
    EXPECT_EQ(ReadFile(m_strTmp + "/bootlogo_non.gz"), "logo");
    EXPECT_FALSE(fs::exists(m_strOem + "/bootlogo_non.gz"));
    EXPECT_FALSE(fs::exists(m_strTmp + "/busybox"));
    EXPECT_FALSE(fs::exists(m_strTmp + "/Program.bin"));
    // grep -x wants a whole line, so the member must be called res.zip without a folder in front,
    // which is why the packing line changes into oem first. The status of the pipe is that of
    // grep. RunShell is called directly, so the check is not recorded.
    EXPECT_EQ(RunShell("tar tzf '" + m_strTmp + "/res_compress.tar.gz' | grep -qx res.zip", g_strDir), 0);
}

// What stands at the resource archive's name before the run, another user's link or a file that every
// user may write, is neither written through nor reused: tar packs into a file made afresh for the run.
TEST_F(CustomTest, ResourceArchiveIsPackedIntoAFileOfTheRunsOwn)
{
    const std::string strPack = m_strTmp + "/res_compress.tar.gz";
    const std::string strKept = g_strDir + "/kept"; // the planted link's target, or a second name on the file
    for (const bool bLink : {true, false}) {
        SCOPED_TRACE(bLink ? "link" : "file");
        fs::remove(strPack);
        fs::remove(strKept);
        // The planted content is the probe: strKept is the link's target in the first case and a
        // second name of the same file in the other. A write into whatever stood at the archive's
        // name would show in it either way.
        WriteFile(strKept, "planted");
        if (bLink) {
            fs::create_symlink(strKept, strPack);
        } else {
            ASSERT_EQ(chmod(strKept.c_str(), 0666), 0);
            ASSERT_EQ(link(strKept.c_str(), strPack.c_str()), 0);
        }
        fs::create_directories(m_strOem);
        WriteFile(m_strOem + "/res.zip", "resources");
        g_vecCmds.clear();

        EXPECT_EQ(UPDATE_LoadResPackage("res.zip"), 0);
        EXPECT_EQ(ReadFile(strKept), "planted");
        struct stat stPack {};
        // lstat does not follow links, so a link left at the name would be seen as a link and fail
        // the regular file check. The link count of 1 below shows in the same way that the file is
        // no longer shared with strKept.
        ASSERT_EQ(lstat(strPack.c_str(), &stPack), 0);
        EXPECT_TRUE(S_ISREG(stPack.st_mode));
        EXPECT_EQ(stPack.st_mode & 07777, 0600u);
        EXPECT_EQ(stPack.st_nlink, 1u);
        EXPECT_EQ(stPack.st_uid, geteuid());
        EXPECT_EQ(RunShell("tar tzf '" + strPack + "' | grep -qx res.zip", g_strDir), 0);
        ASSERT_FALSE(g_vecCmds.empty());
        EXPECT_EQ(g_vecCmds.back(), "flash_tool w '" + strPack + "'");
    }
}

// An archive name that cannot be made afresh (a folder stands there) runs neither tar nor the flash writer.
TEST_F(CustomTest, ResourceArchiveThatCannotBeMadeIsNotFlashed)
{
    // The folder has something inside, so neither unlink nor rmdir can take it away and the name
    // stays occupied.
    fs::create_directories(m_strTmp + "/res_compress.tar.gz/inside");
    fs::create_directories(m_strOem);
    WriteFile(m_strOem + "/res.zip", "resources");
    EXPECT_EQ(UPDATE_LoadResPackage("res.zip"), -3);
    EXPECT_TRUE(g_vecCmds.empty());
    EXPECT_NE(Log().find("create " + m_strTmp + "/res_compress.tar.gz failed"), std::string::npos) << Log();
}

TEST_F(CustomTest, HostileArchivesAreRefusedBeforeAnythingIsUnpacked)
{
    // A link is refused even when its target stays in the folder, as in "link in". The name with
    // the zero byte is given its length of 14, because a string built from the literal alone would
    // end after "oem/a" and the case would be lost.
    struct {
        const char *pszCase;
        std::vector<MEMBER_S> vMembers;
    } const astCases[] = {
        {"absolute name", {{"oem/manuinfo.txt", "x"}, {"/etc/cron.d/evil", "x"}}},
        {"dot-dot", {{"oem/../../etc/evil", "x"}}},
        {"dot-dot at the end", {{"oem/..", "x"}}},
        {"backslash dot-dot", {{"oem\\..\\..\\evil", "x"}}},
        {"backslash absolute", {{"\\evil", "x"}}},
        {"link out", {{"oem/manuinfo.txt", "/etc/shadow", 0120777}}},
        {"link in", {{"oem/cfginfo.txt", "manuinfo.txt", 0120777}}},
        {"device node", {{"oem/sda", "", 0060644}}},
        {"unicode path out", {{"oem/manuinfo.txt", "x", 0100644, false, "../../etc/evil"}}},
        {"encrypted", {{"oem/manuinfo.txt", "x", 0100644, true}}},
        {"zero byte in a name", {{std::string("oem/a\0/../../x", 14), "x"}}},
        {"empty name", {{"", "x"}}},
    };
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        const std::string strZip = ZipBytes(stCase.vMembers);
        EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), -1) << stCase.pszCase;
        EXPECT_TRUE(g_vecCmds.empty()) << stCase.pszCase;
        EXPECT_FALSE(fs::exists(m_strOem)) << stCase.pszCase;
    }
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("refused: member \"/etc/cron.d/evil\" has an absolute name"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("refused: member \"oem/manuinfo.txt\" is a symbolic link"), std::string::npos) << strLog;
    // The quote before the dots ties this message to the Unicode case: the dot-dot member is
    // called "oem/../../etc/evil" and cannot match. The check therefore reports the name from the
    // extra field, not the harmless looking one in the header.
    EXPECT_NE(strLog.find("refused: member \"../../etc/evil\" leads out of its folder"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("refused: member \"\" has no name"), std::string::npos) << strLog;
}

TEST_F(CustomTest, SymbolicLinkWrittenByTheZipTool)
{
    fs::create_directories(m_strSrc + "/oem");
    fs::create_symlink("/etc/passwd", m_strSrc + "/oem/manuinfo.txt");
    const std::string strZip = g_strDir + "/link.zip";
    // The option -y stores the link as a link. Without it zip would follow it and pack the
    // target's content as a plain file, and the link check would not be reached.
    ASSERT_EQ(system(("cd '" + m_strSrc + "' && zip -q -r -y '" + strZip + "' .").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), -1);
    EXPECT_TRUE(g_vecCmds.empty());
}

TEST_F(CustomTest, UnreadableArchivesAreRefused)
{
    // The archive has 129 bytes: 46 for the member, 61 for the directory, 22 for the end record.
    // "cut short" leaves 12 bytes of the end record. "directory cut" keeps the first 40 bytes and
    // the whole end record, 62 bytes in all, so the directory it places at 46 with a length of 61
    // would run past the end of the file.
    const std::string strGood = BuildZip({{"oem/cfginfo.txt", "x"}});
    struct {
        const char *pszCase;
        std::string strBytes;
    } const astCases[] = {
        {"not a zip", "plain text, no archive at all"},
        {"empty", ""},
        {"cut short", strGood.substr(0, strGood.size() - 10)},
        {"directory cut", strGood.substr(0, 40) + strGood.substr(strGood.size() - 22)},
    };
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        const std::string strZip = g_strDir + "/bad.zip";
        WriteFile(strZip, stCase.strBytes);
        EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), -1) << stCase.pszCase;
        EXPECT_TRUE(g_vecCmds.empty()) << stCase.pszCase;
    }
    EXPECT_EQ(UPDATE_LoadCustom((g_strDir + "/missing.zip").c_str()), -1);
    EXPECT_TRUE(g_vecCmds.empty());
}

TEST_F(CustomTest, HandmadeArchiveOfSafeMembersIsUnpacked)
{
    // The checker and the unpacker agree on an archive written without the zip tool.
    const std::string strZip = ZipBytes({{"oem/", "", 040755}, {"oem/cfginfo.txt", "@@\r\n$$\r\n"}});
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0);
    EXPECT_EQ(ReadFile(m_strOem + "/cfginfo.txt"), "@@\r\n$$\r\n");
    // Unpacking and one loader: without a manuinfo.txt there is no adapted copy to remove or to
    // load.
    ASSERT_EQ(g_vecCmds.size(), 2u);
    EXPECT_EQ(g_vecCmds[1], "loadtools '" + m_strOem + "/cfginfo.txt' CfgInfo");
}

// ---------------------------------------------------------------------------
// Archives that the device's unzip reads otherwise than a reader of the central directory alone.
// ---------------------------------------------------------------------------
constexpr size_t LOCAL_LEN = 30;
constexpr size_t CENTRAL_LEN = 46;
// The length of an end record without a comment. The helpers that count back from the end of the
// file by this number hold only for archives that carry none.
constexpr size_t END_LEN = 22;

// Overwrites two bytes in place and does not check the position, so ulAt + 1 must lie inside the
// string.
void Set16(std::string &str, size_t ulAt, uint32_t ul)
{
    str[ulAt] = static_cast<char>(ul & 0xff);
    str[ulAt + 1] = static_cast<char>((ul >> 8) & 0xff);
}
void Set32(std::string &str, size_t ulAt, uint32_t ul)
{
    Set16(str, ulAt, ul & 0xffff);
    Set16(str, ulAt + 2, ul >> 16);
}
uint32_t Get32(const std::string &str, size_t ulAt)
{
    uint32_t ul = 0;
    for (int i = 3; i >= 0; --i) {
        // Goes from the highest byte down. The cast is needed where char is signed: a byte such as
        // 0xf0 would otherwise widen to a negative number and set all the bits above it.
        ul = (ul << 8) | static_cast<unsigned char>(str[ulAt + static_cast<size_t>(i)]);
    }
    return ul;
}

// Where the parts of a BuildZip archive lie.
struct ZIP_PARTS_S {
    // Offsets from the start of the file: ulDir of the central directory, ulEnd of the end record.
    // What lies between them is the directory.
    size_t ulDir;
    size_t ulEnd;
};
ZIP_PARTS_S PartsOf(const std::string &strZip)
{
    const size_t ulEnd = strZip.size() - END_LEN;
    return {Get32(strZip, ulEnd + 16), ulEnd};
}

// A member inserted right before the central directory, which the directory does not list.
std::string WithHiddenMember(const std::string &strZip, const std::string &strMember)
{
    // The insertion moves the directory back by the length of the member, so the offset in the end
    // record is raised by the same amount. With a directory at 60 and a member of 39 bytes it
    // becomes 99. The directory is still found, and only its list of members is short.
    const ZIP_PARTS_S stParts = PartsOf(strZip);
    std::string strOut = strZip.substr(0, stParts.ulDir) + strMember + strZip.substr(stParts.ulDir);
    Set32(strOut, strOut.size() - END_LEN + 16, static_cast<uint32_t>(stParts.ulDir + strMember.size()));
    return strOut;
}

// The two-end-record archive: the first end record, whose comment runs to the end of the file, names
// a directory where the member is a plain file; the last one names a copy of that directory where it
// is a symbolic link, and its comment does not fit in the file.
std::string TwoEndRecords(const std::string &strZip)
{
    // For an archive of 147 bytes with its directory of 65 bytes at 60, the copy goes to 147 and
    // the second end record to 212. The first record's comment length is 65 + 22 = 87, which
    // reaches exactly to the end at 234.
    const ZIP_PARTS_S stParts = PartsOf(strZip);
    std::string strLinkDir = strZip.substr(stParts.ulDir, stParts.ulEnd - stParts.ulDir);
    // Byte 38 of a central record holds the external attributes. Only the first record of the copy
    // is changed, so the archive passed in should have a single member.
    Set32(strLinkDir, 38, 0120777u << 16);
    std::string strOut = strZip;
    Set16(strOut, stParts.ulEnd + 20, static_cast<uint32_t>(strLinkDir.size() + END_LEN));
    const uint32_t ulLinkDir = static_cast<uint32_t>(strOut.size());
    strOut += strLinkDir;
    std::string strEnd = strZip.substr(stParts.ulEnd);
    Set32(strEnd, 16, ulLinkDir);
    Set16(strEnd, 20, 0xffff);
    return strOut + strEnd;
}

std::string WithComment(std::string strZip, const std::string &strComment)
{
    // Patches the last two bytes, so the archive must not have a comment yet. The string is taken
    // by value, and the caller's archive stays unchanged.
    Set16(strZip, strZip.size() - 2, static_cast<uint32_t>(strComment.size()));
    return strZip + strComment;
}

TEST_F(CustomTest, ArchivesTheUnzipReadsOtherwiseAreRefused)
{
    // The data reads as a path, so the same bytes serve as file content or, under the changed
    // directory of TwoEndRecords, as the target of a link.
    const std::string strGood = BuildZip({{"oem/bootlogo_non.gz", "/tmp/target"}});
    const ZIP_PARTS_S stParts = PartsOf(strGood);
    const std::string strEvil = BuildZip({{"oem/evil", "x"}});
    std::string strRenamed = strGood; // the local header names another file than the directory
    // The first letter behind "oem/" in the local name: it becomes "oem/Xootlogo_non.gz", while
    // the central record keeps the old name of the same length.
    strRenamed[LOCAL_LEN + 4] = 'X';
    std::string strResized = strGood; // the local header's sizes differ from the directory's
    // Byte 18 of the local header is the compressed size. It goes from 11 to 1, and the
    // uncompressed size stays at 11.
    Set32(strResized, 18, 1);
    std::string strGap = strGood.substr(0, stParts.ulDir) + "GAP!" + strGood.substr(stParts.ulDir);
    // The directory now begins four bytes later. With the offset adjusted, the only oddity left is
    // the gap between the last member and the directory.
    Set32(strGap, strGap.size() - END_LEN + 16, static_cast<uint32_t>(stParts.ulDir + 4));
    // End records in the comment: one the unzip takes (its directory lies before it), one it passes by.
    std::string strTakenEnd = strGood.substr(stParts.ulEnd);
    Set32(strTakenEnd, 16, 0);
    std::string strPassedEnd = strTakenEnd;
    // An offset far beyond the end of the file, so no directory can lie there. That is the one
    // difference from strTakenEnd, whose offset is 0.
    Set32(strPassedEnd, 16, 0xfffffff0u);
    struct {
        const char *pszCase;
        std::string strBytes;
        const char *pszWhy;
    } const astCases[] = {
        {"two end records", TwoEndRecords(strGood), "has an end record that is not its end"},
        {"data behind the end record", strGood + "trailing", "has an end record that is not its end"},
        {"an end record in the comment", WithComment(strGood, strTakenEnd),
         "has a central directory that does not end at its end record"},
        {"an end record in the comment, passed by", WithComment(strGood, strPassedEnd), "has more than one end record"},
        {"local name differs", strRenamed, "has a local header that disagrees with its central directory record"},
        {"local sizes differ", strResized, "has a local header that disagrees with its central directory record"},
        {"data prepended", "JUNK" + strGood, "has a central directory that does not end at its end record"},
        {"gap before the directory", strGap, "has something else than a member where the unzip reads the next one"},
        {"member the directory does not list", WithHiddenMember(strGood, strEvil.substr(0, PartsOf(strEvil).ulDir)),
         "holds more members than its central directory lists"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszCase);
        g_vecCmds.clear();
        const std::string strZip = g_strDir + "/odd.zip";
        WriteFile(strZip, stCase.strBytes);
        // The reason is looked for in the standard output here, not in the log file. Capturing
        // anew for each case keeps a message of an earlier case from satisfying a later one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), -1);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(strOut.find(stCase.pszWhy), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("nothing unpacked"), std::string::npos) << strOut;
        EXPECT_TRUE(g_vecCmds.empty());
        EXPECT_FALSE(fs::exists(m_strOem));
    }
}

// What real archives hold stays accepted: an archive stored whole as a member (its end record is
// member data), a comment, members written with data descriptors.
TEST_F(CustomTest, ArchivesTheUnzipReadsAsTheyAreAreUnpacked)
{
    // The inner archive brings its own headers and end record. Stored uncompressed, they appear as
    // they are in the middle of the outer file, where a plain search for signatures would take
    // them for the outer archive's own.
    const std::string strInner = BuildZip({{"res/a.bin", "resource"}});
    struct {
        const char *pszCase;
        std::string strZip;
    } const astCases[] = {
        {"stored archive as a member", ZipBytes({{"oem/res.zip", strInner}})},
        {"comment", ""},
        {"data descriptors", ZipOf({{"oem/res.zip", strInner}}, "dd.zip", "-fd -0")},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszCase);
        std::string strZip = stCase.strZip;
        // The empty path marks the case whose archive is built here. It gets a file name of its
        // own, since ZipBytes already wrote handmade.zip when the table was set up.
        if (strZip.empty()) {
            strZip = g_strDir + "/comment.zip";
            WriteFile(strZip, WithComment(BuildZip({{"oem/res.zip", strInner}}), "made for the device"));
        }
        // Folder and packed file of the previous case are removed, so that what is read below can
        // only come from this one.
        fs::remove_all(m_strOem);
        fs::remove(m_strTmp + "/res_compress.tar.gz");
        g_vecCmds.clear();
        EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0);
        EXPECT_EQ(ReadFile(m_strOem + "/res.zip"), strInner);
        ASSERT_FALSE(g_vecCmds.empty());
        EXPECT_EQ(g_vecCmds.back(), "flash_tool w '" + m_strTmp + "/res_compress.tar.gz'");
    }
}

// Whatever the unzip makes that is no plain file or folder is removed before any loader runs.
int PlantOddEntries(const char *pszCmd)
{
    // The real command runs first, so the planted entries appear beside the unpacked files as if
    // the unzip had made them. Its result is passed on unchanged, and the loader goes on as after
    // a normal unpacking. The pipe lies in a subfolder, so the clearing has to go down into
    // folders to find it.
    const int iRet = Runner(pszCmd);
    if (std::string(pszCmd).find("unzip ") != std::string::npos) {
        const std::string strOem = g_strDir + "/tmp/oem";
        fs::create_directories(strOem + "/sub");
        fs::create_symlink(g_strDir + "/target", strOem + "/bootlogo_non.gz");
        EXPECT_EQ(mkfifo((strOem + "/sub/pipe").c_str(), 0600), 0);
    }
    return iRet;
}

TEST_F(CustomTest, UnpackedLinksAndSpecialFilesAreRemovedBeforeAnyLoader)
{
    WriteFile(g_strDir + "/target", "device file");
    const std::string strZip = ZipBytes({{"oem/cfginfo.txt", "c"}, {"oem/manuinfo.txt", "MODEL:X1\n"}});
    FUNC_SetSystemHook(PlantOddEntries);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("which is no plain file or folder; removed, nothing loaded"), std::string::npos) << strOut;
    ASSERT_EQ(g_vecCmds.size(), 1u); // the unzip alone
    // symlink_status looks at the entry itself. Plain exists would follow a link and answer for
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_strOem + "/bootlogo_non.gz")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_strOem + "/sub/pipe")));
    EXPECT_TRUE(fs::is_regular_file(m_strOem + "/cfginfo.txt"));
    EXPECT_EQ(ReadFile(g_strDir + "/target"), "device file");
}

// The folder oem in a folder every user may write: whatever stood at its name before the unzip (a link
// to another folder, a folder that others may write) is not unpacked into; the run makes its own.
TEST_F(CustomTest, TheFolderIsTheRunsOwnWhateverStoodAtItsName)
{
    const std::string strZip = ZipOf({{"oem/cfginfo.txt", "c"}, {"oem/bootlogo_non.gz", "logo"}});
    const std::string strElsewhere = g_strDir + "/elsewhere";
    for (const bool bLink : {true, false}) {
        // remove_all takes away a link without following it, so the folder it points to is left
        // for the next line.
        fs::remove_all(m_strOem);
        fs::remove_all(strElsewhere);
        fs::create_directories(strElsewhere);
        if (bLink) {
            fs::create_symlink(strElsewhere, m_strOem);
        } else {
            fs::create_directories(m_strOem);
            fs::permissions(m_strOem, fs::perms::all);
            // Had the planted folder been reused, this file would have been adapted and loaded,
            // and manuinfoTmp.txt would exist afterwards.
            WriteFile(m_strOem + "/manuinfo.txt", "MODEL:PLANTED\n");
        }
        g_vecCmds.clear();
        EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0) << bLink;
        EXPECT_TRUE(fs::is_empty(strElsewhere)) << bLink;
        EXPECT_FALSE(fs::is_symlink(m_strOem)) << bLink;
        ASSERT_TRUE(fs::is_directory(m_strOem)) << bLink;
        EXPECT_EQ(fs::status(m_strOem).permissions() & (fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none)
            << bLink;
        EXPECT_TRUE(fs::is_regular_file(m_strOem + "/cfginfo.txt")) << bLink;
        EXPECT_FALSE(fs::exists(m_strOem + "/manuinfoTmp.txt")) << bLink; // the planted file was not loaded
        EXPECT_EQ(ReadFile(m_strTmp + "/bootlogo_non.gz"), "logo") << bLink;
    }
}

TEST_F(CustomTest, ArchiveWithoutTheFolderLoadsNothing)
{
    // The names are ones the loaders know, but they lie outside the folder oem. That counts as
    // success, and not even the unzip is run.
    const std::string strZip = ZipOf({{"manuinfo.txt", "MODEL:X1\n"}, {"other/res.zip", "r"}});
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0);
    EXPECT_TRUE(g_vecCmds.empty());
}

TEST_F(CustomTest, ArchiveWithOnlyResources)
{
    const std::string strZip = ZipOf({{"oem/res.zip", "resources"}});
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0);
    ASSERT_EQ(g_vecCmds.size(), 3u);
    EXPECT_EQ(g_vecCmds[2], "flash_tool w '" + m_strTmp + "/res_compress.tar.gz'");
    EXPECT_TRUE(fs::exists(m_strTmp + "/res_compress.tar.gz"));
}

TEST_F(CustomTest, ArchivePathReachesTheShellAsOneWord)
{
    // The name holds a single quote, a semicolon and a command substitution. If the quote ended
    // the word, the shell would run the touch in the test's folder, its working folder, which is
    // where HACKED is looked for below.
    const std::string strZip = ZipOf({{"oem/cfginfo.txt", "c"}}, "it's; touch HACKED $(id).zip");
    EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 0);
    EXPECT_TRUE(fs::exists(m_strOem + "/cfginfo.txt"));
    EXPECT_FALSE(fs::exists(g_strDir + "/HACKED"));
}

TEST_F(CustomTest, AFailingLoaderStopsTheOnesAfterIt)
{
    // The counts follow the order of commands: the unpacking is 1, the removal of the old copy 2,
    // loading the manufacturing information 3, the configuration 4, moving the logo 5, writing it
    // 6. The failing command's own result, 5, comes back to the caller.
    struct {
        const char *pszFailing;
        size_t ulCmds; // commands run, the failing one included
    } const astCases[] = {
        {"mkdir -p", 1},
        {"loadtools '", 3}, // the manufacturing information: nothing after it
        {"flash_tool w", 6},
    };
    for (const auto &stCase : astCases) {
        fs::remove_all(m_strOem);
        const std::string strZip = ZipOf({{"oem/manuinfo.txt", "MODEL:X1\n"},
                                          {"oem/cfginfo.txt", "c"},
                                          {"oem/bootlogo_non.gz", "logo"},
                                          {"oem/res.zip", "r"}});
        g_vecCmds.clear();
        g_mapResults = {{stCase.pszFailing, 5}};
        EXPECT_EQ(UPDATE_LoadCustom(strZip.c_str()), 5) << stCase.pszFailing;
        EXPECT_EQ(g_vecCmds.size(), stCase.ulCmds) << stCase.pszFailing;
    }
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("tar file " + g_strDir + "/custom.zip failed."), std::string::npos);
    EXPECT_NE(strLog.find("UPDATE_LoadManuInfo failed."), std::string::npos);
    EXPECT_NE(strLog.find("UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
}

TEST_F(CustomTest, IdentityLinesTakeTheDevicesOwnValues)
{
    const std::string strSrc = g_strDir + "/manuinfo.txt";
    const std::string strDst = g_strDir + "/manuinfoTmp.txt";
    WriteFile(strSrc, "MODEL:X1\n"
                      "DEVICE_SERIAL_NUMBER:SN-PACKAGE\n"
                      "MAC_ADDRESS2:aa\n"
                      "::MAC_ADDRESS:bb\n"
                      "XMAC_ADDRESS:cc\n"
                      "\n"
                      "ACTIVE_CODE without a colon\n"
                      "BOARD_SERIAL_NUMBER:BSN-PACKAGE\n"
                      "last line without its end");
    EXPECT_EQ(UPDATE_AdaptManuInfo(strSrc.c_str(), strDst.c_str()), 0);
    EXPECT_EQ(ReadFile(strDst), "MODEL:X1\n"
                                "DEVICE_SERIAL_NUMBER:SN-DEVICE-1\n"
                                "MAC_ADDRESS:00:11:22:33:44:55\n" // a key that begins with the name
                                "MAC_ADDRESS:00:11:22:33:44:55\n" // colons at the start are skipped
                                "XMAC_ADDRESS:cc\n"
                                "\n"
                                "ACTIVE_CODE without a colon\n" // no ACTIVE_CODE line on the device: kept
                                "BOARD_SERIAL_NUMBER:BSN-7\n"
                                "last line without its end");

    // Without the device's values every line stays.
    g_stCustomPaths.pszEnvFile = "/nonexistent-dir/env";
    // The same destination is used again, so the comparison below also shows that the earlier
    // content was replaced and not added to.
    EXPECT_EQ(UPDATE_AdaptManuInfo(strSrc.c_str(), strDst.c_str()), 0);
    EXPECT_EQ(ReadFile(strDst), ReadFile(strSrc));
}

TEST_F(CustomTest, AdaptationFailures)
{
    // A source that cannot be read and a destination that cannot be made give the same -3; only
    // the log messages tell them apart.
    EXPECT_EQ(UPDATE_AdaptManuInfo((g_strDir + "/missing.txt").c_str(), (g_strDir + "/out.txt").c_str()), -3);
    WriteFile(g_strDir + "/in.txt", "MODEL:X1\n");
    EXPECT_EQ(UPDATE_AdaptManuInfo((g_strDir + "/in.txt").c_str(), (g_strDir + "/none/out.txt").c_str()), -3);
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("Read MaunInfoFile: " + g_strDir + "/missing.txt failed\n"), std::string::npos);
    EXPECT_NE(strLog.find("Write MaunInfoFile: " + g_strDir + "/none/out.txt failed\n"), std::string::npos);
}

TEST_F(CustomTest, AWriteThatFailsIsReported)
{
    // A file-size limit of 16 bytes makes the second line's write fail.
    WriteFile(g_strDir + "/in.txt", "MODEL:X1-LONG-NAME\nSECOND:LINE\n");
    const std::string strOut = g_strDir + "/out.txt";
    // The limit holds for the whole process, and a lowered hard limit cannot be raised again
    // without privileges. Setting it in a child leaves the test process and its log as they were.
    pid_t pid = test_util::ForkFlushed();
    if (pid == 0) {
        // By default this signal ends the process on a write past the limit. Ignored, it lets the
        // write return an error, which is what the function has to report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit stLimit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &stLimit);
        // An exit status keeps only eight bits, so -6 would arrive as 250. The comparison is made
        // in the child and only its outcome is handed over.
        _exit(UPDATE_AdaptManuInfo((g_strDir + "/in.txt").c_str(), strOut.c_str()) == -6 ? 0 : 1);
    }
    int iStatus = -1;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
}

TEST_F(CustomTest, MissingFilesAreNoFailure)
{
    // The first two loaders take a path, the other two a bare name that they look for in the
    // folder oem, which does not exist in this test.
    EXPECT_EQ(UPDATE_LoadCfgInfo((g_strDir + "/none.txt").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadManuInfo((g_strDir + "/none.txt").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResPackage("res.zip"), 0);
    EXPECT_TRUE(g_vecCmds.empty());
}

} // namespace
