// Command-line parsing, usage and server-address checks.
#include "engine.h"
#include "update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the parser on word lists as a shell would pass them. Parse owns the words and the argument
// vector, and leaves the outcome in m_stOption and m_szLeftover for the test to inspect.
class ArgsTest : public ::testing::Test {
protected:
    // Selecting a board record first means each Parse runs with g_pstUpdateInfo set.
    void SetUp() override { ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0); }

    // Takes the words without the program name, which it adds as argv[0]. Results of the previous
    // call are wiped, so a test may call it several times.
    int Parse(std::vector<std::string> vecWords)
    {
        vecWords.insert(vecWords.begin(), "update");
        // The store must be complete before pointers are taken from it: adding a word later could
        // move the strings and leave m_vecArgv dangling.
        m_vecStore = vecWords;
        m_vecArgv.clear();
        for (std::string &str : m_vecStore) {
            m_vecArgv.push_back(&str[0]);
        }
        // C promises a null after the last argument. It is not counted, which is why the count
        // passed below comes from m_vecStore and not from this longer vector.
        m_vecArgv.push_back(nullptr);
        // Starting from zeros shows that defaults such as print mode 30 are set by the parser
        // itself.
        m_stOption = UPDATE_OPTION_S{};
        memset(m_szLeftover, 0, sizeof(m_szLeftover));
        return UPDATE_ParseArgs(static_cast<int>(m_vecStore.size()), m_vecArgv.data(), &m_stOption, m_szLeftover);
    }

    std::vector<std::string> m_vecStore;
    std::vector<char *> m_vecArgv;
    UPDATE_OPTION_S m_stOption{};
    char m_szLeftover[UPDATE_LEFTOVER_LEN]{};
};

// One command line without the program name, and the fields expected after it. The fields are
// checked for refused lines too.
struct PARSE_CASE_S {
    const char *pszName;
    std::vector<std::string> vecWords;
    int iRet;
    uint16_t usUpdateType;
    uint16_t usPrintMode;
    uint16_t usTransType;
    uint16_t usRebootFlag;
    const char *pszRemote;
    const char *pszPath;
};

// "all" stands for 0x23 and a run starts with 0x40 set, giving 0x63; -loop takes 0x40 away. Order
// counts: -v clears the type, so "-v all" ends at 0x23 and "all -v" at 0. A wrong word count or a
// missing value leaves the defaults, with type 0, while a leftover word keeps what was parsed, as
// in 0x42 for "program junk". After -ftp, 13 words pass and 14 are refused. -w clears the reboot
// flag, but a later -local sets it again.
TEST_F(ArgsTest, TableOfCommandLines)
{
    const PARSE_CASE_S astCase[] = {
        {"tftp all", {"-tftp", "10.0.0.1", "all"}, 0, 0x63, 30, 0, 1, "10.0.0.1", ""},
        {"tftp all loop", {"-tftp", "10.0.0.1", "all", "-loop"}, 0, 0x23, 30, 0, 1, "10.0.0.1", ""},
        {"version alone", {"-v"}, 0, 0, 20, 0, 1, "", ""},
        {"version then all", {"-v", "all"}, 0, 0x23, 20, 0, 1, "", ""},
        {"all then version", {"all", "-v"}, 0, 0, 20, 0, 1, "", ""},
        {"inner version", {"-innerversion"}, 0, 0, 0, 0, 1, "", ""},
        {"help", {"-h"}, 0, 0, 30, 0, 1, "", ""},
        {"tftp too few", {"-tftp", "10.0.0.1"}, -1, 0, 30, 0, 1, "", ""},
        {"tftp too many",
         {"-tftp", "1.1.1.1", "all", "-f", "-f", "-f", "-f", "-f", "-f", "-f"}, -1, 0, 30, 0, 1, "", ""},
        {"ftp most", {"-ftp", "1.1.1.1", "all", "-u", "a", "-p", "b", "-f", "-f", "-f", "-f", "-f", "-f"}, 0, 0x63,
         30, 1, 1, "1.1.1.1", ""},
        {"ftp too many",
         {"-ftp", "1.1.1.1", "all", "-u", "a", "-p", "b", "-f", "-f", "-f", "-f", "-f", "-f", "-f"}, -1, 0, 30, 0, 1,
         "", ""},
        {"local too few", {"-local"}, -1, 0, 30, 0, 1, "", ""},
        {"skarvel too few", {"-skarvel", "http://x/"}, -1, 0, 30, 0, 1, "", ""},
        {"local wait after", {"-local", "/mnt/usb", "all", "-w"}, 0, 0x63, 30, 3, 0, "", "/mnt/usb"},
        {"wait before local", {"-w", "-local", "/mnt/usb", "all"}, 0, 0x63, 30, 3, 1, "", "/mnt/usb"},
        {"leftover word", {"-tftp", "1.2.3.4", "program", "junk"}, -1, 0x42, 30, 0, 1, "1.2.3.4", ""},
        {"web is leftover in the walk", {"-web", "x"}, -1, 0x40, 30, 0, 1, "", ""},
        {"bootlogo allowed by board", {"-tftp", "1.2.3.4", "bootlogo", "-loop"}, 0, 0x10, 30, 0, 1, "1.2.3.4", ""},
        {"image words accumulate",
         {"-tftp", "1.2.3.4", "uImage", "program.img", "u-boot.bin", "config", "activex.img", "-loop"}, 0, 0x2f, 30,
         0, 1, "1.2.3.4", ""},
        {"value missing at the end", {"-local", "/x", "all", "-p"}, -1, 0, 30, 0, 1, "", ""},
        {"path value missing", {"-tftp", "1.2.3.4", "all", "-path"}, -1, 0, 30, 0, 1, "", ""},
        {"reboot flag", {"-tftp", "1.2.3.4", "all", "-w", "-r"}, 0, 0x63, 30, 0, 1, "1.2.3.4", ""},
    };
    for (const PARSE_CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        // Parse has to come first, since it refills the m_stOption that the checks below read.
        EXPECT_EQ(Parse(stCase.vecWords), stCase.iRet);
        EXPECT_EQ(m_stOption.usUpdateType, stCase.usUpdateType);
        EXPECT_EQ(m_stOption.usPrintMode, stCase.usPrintMode);
        EXPECT_EQ(m_stOption.usTransType, stCase.usTransType);
        EXPECT_EQ(m_stOption.usRebootFlag, stCase.usRebootFlag);
        EXPECT_STREQ(m_stOption.szRemote, stCase.pszRemote);
        EXPECT_STREQ(m_stOption.szPath, stCase.pszPath);
    }
}

// The long names fill the same fields as -u and -p. Case matters: -p is the password, -P the path.
TEST_F(ArgsTest, FlagsAndValues)
{
    EXPECT_EQ(Parse({"-ftp", "1.2.3.4", "all", "-c", "-f", "-d", "-username", "bob", "-password", "s3cret", "-P",
                     "/pkg"}),
              0);
    EXPECT_EQ(m_stOption.usCheckFlag, 1);
    EXPECT_EQ(m_stOption.usForceFlag, 1);
    EXPECT_EQ(m_stOption.usDebugFlag, 1);
    EXPECT_EQ(m_stOption.usPathFlag, 1);
    EXPECT_STREQ(m_stOption.szUser, "bob");
    EXPECT_STREQ(m_stOption.szPassword, "s3cret");
    EXPECT_STREQ(m_stOption.szPath, "/pkg");

    // Parse clears the option first, so nothing seen here is left from the FTP line above.
    EXPECT_EQ(Parse({"-skarvel", "http://h/p.bin", "all"}), 0);
    EXPECT_EQ(m_stOption.usTransType, TRANS_TYPE_CLOUD);
    EXPECT_EQ(m_stOption.usCloudFlag, 1);
    EXPECT_STREQ(m_stOption.szCloudUrl, "http://h/p.bin");
}

// -m takes the next word as its value whatever it looks like. Here -w becomes the URL, so the
// reboot flag stays 1, and the transfer changes from local to cloud while the path /tmp remains.
TEST_F(ArgsTest, RelaunchCommandLineTakesTheFlagAfterMinusMAsUrl)
{
    EXPECT_EQ(Parse({"-local", "/tmp", "all", "-m", "-w", "-loop"}), 0);
    EXPECT_EQ(m_stOption.usTransType, TRANS_TYPE_CLOUD);
    EXPECT_STREQ(m_stOption.szCloudUrl, "-w");
    EXPECT_EQ(m_stOption.usCloudFlag, 1);
    EXPECT_EQ(m_stOption.usRebootFlag, 1);
    EXPECT_STREQ(m_stOption.szPath, "/tmp");
    EXPECT_EQ(m_stOption.usUpdateType, 0x23);
}

TEST_F(ArgsTest, LongPathIsCutToItsField)
{
    const std::string strPath(600, 'p');
    EXPECT_EQ(Parse({"-ftp", "1.2.3.4", "all", "-P", strPath}), 0);
    EXPECT_EQ(std::string(m_stOption.szPath), strPath.substr(0, 511));
}

// A URL, user name or password that does not fit its field is a usage error naming the option (never
// the value); one that fits exactly is kept whole.
TEST_F(ArgsTest, LongUrlUserOrPasswordIsRefusedNamingTheOption)
{
    const std::string strUrl = "http://h/" + std::string(300, 'u');
    struct {
        std::vector<std::string> vecWords;
        const char *pszOption;
        size_t ulLimit;
    } astCase[] = {
        {{"-skarvel", strUrl.substr(0, 256), "all"}, "-skarvel", 255},
        {{"-local", "/x", "all", "-m", strUrl}, "-m", 255},
        {{"-ftp", "1.2.3.4", "all", "-u", std::string(32, 'n')}, "-u", 31},
        {{"-ftp", "1.2.3.4", "all", "-username", std::string(40, 'n')}, "-username", 31},
        {{"-ftp", "1.2.3.4", "all", "-p", std::string(32, 's')}, "-p", 31},
        {{"-ftp", "1.2.3.4", "all", "-password", std::string(100, 's'), "-f"}, "-password", 31},
    };
    for (const auto &stCase : astCase) {
        SCOPED_TRACE(stCase.pszOption);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Parse(stCase.vecWords), -1);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(strOut, std::string("value of ") + stCase.pszOption + " too long (at most " +
                              std::to_string(stCase.ulLimit) + " characters)\n");
        // The record holds the defaults only, so the run ends with the usage.
        EXPECT_EQ(m_stOption.usTransType, TRANS_TYPE_TFTP);
        EXPECT_STREQ(m_stOption.szRemote, "");
        EXPECT_STREQ(m_stOption.szCloudUrl, "");
        EXPECT_STREQ(m_stOption.szUser, UPDATE_FTP_DEFAULT_USER_FOR_TEST);
        EXPECT_STREQ(m_szLeftover, "");
        EXPECT_EQ(m_stOption.usForceFlag, 0);
    }

    EXPECT_EQ(Parse({"-skarvel", strUrl.substr(0, 255), "all"}), 0);
    EXPECT_EQ(std::string(m_stOption.szCloudUrl), strUrl.substr(0, 255));
    EXPECT_EQ(Parse({"-ftp", "1.2.3.4", "all", "-u", std::string(31, 'n'), "-p", std::string(31, 's')}), 0);
    EXPECT_EQ(std::string(m_stOption.szUser), std::string(31, 'n'));
    EXPECT_EQ(std::string(m_stOption.szPassword), std::string(31, 's'));
}

// The server address keeps its cut: what is left is never a valid address, and the check says so.
TEST_F(ArgsTest, LongServerAddressIsCutAndFailsItsCheck)
{
    const std::string strAddr = "192.168.100.200" + std::string(25, '0');
    EXPECT_EQ(Parse({"-tftp", strAddr, "all"}), 0);
    EXPECT_EQ(std::string(m_stOption.szRemote), strAddr.substr(0, 31));
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&m_stOption), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ip address  error(i)\ninvalid remote address: " + strAddr.substr(0, 31) + "\n");
}

TEST_F(ArgsTest, LeftoverWordsAreCollectedAndCut)
{
    EXPECT_EQ(Parse({"-tftp", "1.2.3.4", "foo", "bar"}), -1);
    EXPECT_STREQ(m_szLeftover, "'foo' 'bar' ");
    EXPECT_FALSE(UPDATE_LeftoverArgsCut());

    // Each word stays one quoted shell word, whatever it holds.
    EXPECT_EQ(Parse({"-local", "/x", "a b", "it's", ";reboot"}), -1);
    // A quote inside a word closes the quoting, adds an escaped quote and opens it again, so it's
    // becomes 'it'\''s'.
    EXPECT_STREQ(m_szLeftover, "'a b' 'it'\\''s' ';reboot' ");

    // Words that do not fit are left out whole, never cut, and the loss is known.
    std::vector<std::string> vecWords = {"-local", "/x"};
    // With quotes and a space these words need 1890 characters, far more than the leftover text
    // can hold.
    for (int i = 0; i < 200; ++i) {
        vecWords.push_back("word" + std::to_string(i));
    }
    EXPECT_EQ(Parse(vecWords), -1);
    EXPECT_LT(strlen(m_szLeftover), 512u);
    // Ending in a quote and a space means that the last word was stored whole.
    EXPECT_EQ(m_szLeftover[strlen(m_szLeftover) - 1], ' ');
    EXPECT_EQ(m_szLeftover[strlen(m_szLeftover) - 2], '\'');
    EXPECT_TRUE(UPDATE_LeftoverArgsCut());
}

// Two words are too few for -tftp. The refused line still yields the defaults, and the address
// given is not kept.
TEST_F(ArgsTest, DefaultsBeforeAnyWord)
{
    EXPECT_EQ(Parse({"-tftp", "1.2.3.4"}), -1);
    EXPECT_EQ(m_stOption.usPrintMode, 30);
    EXPECT_EQ(m_stOption.usRebootFlag, 1);
    EXPECT_STREQ(m_stOption.szRemote, "");
    EXPECT_STREQ(m_stOption.szUser, UPDATE_FTP_DEFAULT_USER_FOR_TEST);
}

TEST(IpCheck, GoodAndBadAddresses)
{
    struct {
        const char *pszAddr;
        int iRet;
    } astCase[] = {
        {"127.0.0.1", 0},   {"1.2.3.4", 0},  {"999.999.999.999", 0}, {"1.2.3", -1},      {"1.2.3.4.5", -1},
        {"1..3.4", -1},     {"1234.1.1.1", -1}, {"a.b.c.d", -1},      {"1.2.3.4 ", -1},   {"", -1},
        {"1.2.3.", -1},     {"1.2.3.1234", -1}, {"1.2.3.4;reboot", -1}, {"$(id)", -1},
    };
    for (const auto &stCase : astCase) {
        EXPECT_EQ(FUNC_CheckIpAddr(stCase.pszAddr), stCase.iRet) << stCase.pszAddr;
    }
}

// Three refusals give two lines of text, so one of these rules fails without a message.
TEST(IpCheck, MessagesNameTheFailedRule)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_CheckIpAddr("1.2.3"), -1);
    EXPECT_EQ(FUNC_CheckIpAddr("1..2.3"), -1);
    EXPECT_EQ(FUNC_CheckIpAddr("x.2.3.4"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ip address  error(i)\nip address  error(j)\n");
}

// The address matters for TFTP and FTP only. The same "garbage" that cloud accepts is refused once
// the transfer is TFTP, so the order of the steps carries the test.
TEST(RemoteAddr, ByTransfer)
{
    UPDATE_OPTION_S stOption{};
    stOption.usTransType = TRANS_TYPE_LOCAL;
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), 0);
    stOption.usTransType = TRANS_TYPE_CLOUD;
    snprintf(stOption.szRemote, sizeof(stOption.szRemote), "garbage");
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), 0);

    stOption.usTransType = TRANS_TYPE_TFTP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), -1);
    stOption.szRemote[0] = '\0';
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), -1);
    // Both refusals are in one capture; the "garbage" line can only come from the first, before
    // the address was emptied.
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("invalid remote address: garbage\n"), std::string::npos);
    EXPECT_NE(strOut.find("Usage: update PROTOCOL"), std::string::npos);

    snprintf(stOption.szRemote, sizeof(stOption.szRemote), "192.168.1.10");
    stOption.usTransType = TRANS_TYPE_FTP;
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), 0);
}

} // namespace
