// Language settings: number lists and bitmaps, the language table, the capability file's reader and the
// settings file handed to the device's loader (recorded, never run).
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "install.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
using namespace test_util;

std::string g_strDir;
std::vector<std::string> g_vecCmds;
std::string g_strLoaded; // the settings file as the loader saw it
int g_iLoaderResult = 0;

// Knows exactly two lines, the loader's and the removal, both with the path quoted. Any other line
// fails the test.
int Runner(const char *pszCmd)
{
    const std::string strCmd = pszCmd;
    g_vecCmds.push_back(strCmd);
    const std::string strCfg = g_strDir + "/cfginfo.txt";
    if (strCmd == "loadtools '" + strCfg + "' CfgInfo") {
        // The content has to be kept at this moment, since the removal line follows and the file
        // is gone when the test looks.
        g_strLoaded = ReadFile(strCfg);
        return g_iLoaderResult;
    }
    if (strCmd == "rm -f '" + strCfg + "'") {
        // The line itself is not run, so the removal is done here; without it the checks for a
        // left-over file would fail.
        fs::remove(strCfg);
        return 0;
    }
    // The non-fatal form is needed, because a fatal assertion cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "unexpected command line: " << strCmd;
    return 0;
}

TEST(LanguageNumbers, ParseNumList)
{
    const uint32_t S = 0xa5a5a5a5u; // words the text does not reach keep this
    struct {
        const char *pszText;
        uint32_t aulWords[4];
    } const astCases[] = {
        {"3", {3, S, S, S}},
        {"1,,2", {1, 2, S, S}}, // an empty field is skipped, not read as 0
        {",,1,", {1, S, S, S}},
        {"1,2,3,4,5,6", {1, 2, 3, 4}},
        {"4294967295,0", {4294967295u, 0, S, S}},
        {"4294967296", {0, S, S, S}}, // the low 32 bits
        {" 7,x9,12abc", {7, 0, 12, S}},
        {"", {S, S, S, S}},
    };
    // In " 7,x9,12abc" the blank before a number is skipped, a field without leading digits gives
    // 0, and "12abc" is read up to the first letter. Six numbers for four words fill the four and
    // drop the rest.
    for (const auto &stCase : astCases) {
        // The parser takes a writable char pointer, so it gets a copy and not the literal. The
        // copy of an empty text still has its terminating zero to point to.
        std::string strText = stCase.pszText;
        uint32_t aulWords[4] = {S, S, S, S};
        FUNC_ParseNumList(&strText[0], 4, aulWords);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(aulWords[i], stCase.aulWords[i]) << '"' << stCase.pszText << "\" word " << i;
        }
    }
    uint32_t aulWords[2] = {S, S};
    std::string strText = "1,2,3";
    // A count of 1 must leave the second word alone although the text has more numbers.
    FUNC_ParseNumList(&strText[0], 1, aulWords);
    EXPECT_EQ(aulWords[1], S);
    // A missing text or target has to be accepted without a crash; there is no result to compare.
    FUNC_ParseNumList(nullptr, 2, aulWords);
    FUNC_ParseNumList(&strText[0], 2, nullptr);
}

TEST(LanguageNumbers, BitmapTests)
{
    // Bit n is bit n % 32 of word n / 32. Code 39 is bit 7 of word 1, which 0x80 sets, and 127 is
    // the top bit of word 3.
    const uint32_t aulWords[4] = {0x80000001u, 0x00000080u, 0, 0x80000000u};
    struct {
        uint8_t ucBit;
        int iSet;
    } const astCases[] = {{0, 1}, {1, 0}, {31, 1}, {32, 0}, {39, 1}, {64, 0}, {127, 1}, {128, 0}, {255, 0}};
    // Codes from 128 up lie behind the four words and must give 0 without a read beyond the array.
    for (const auto &stCase : astCases) {
        EXPECT_EQ(FUNC_TestBit(aulWords, stCase.ucBit), stCase.iSet) << int(stCase.ucBit);
    }
    const uint32_t aulZero[4] = {};
    EXPECT_EQ(FUNC_IsAllZero(aulZero, 4), 1);
    EXPECT_EQ(FUNC_IsAllZero(aulWords, 4), 0);
    EXPECT_EQ(FUNC_IsAllZero(aulWords + 2, 1), 1);
    // With no words to look at the answer is 1.
    EXPECT_EQ(FUNC_IsAllZero(aulWords, 0), 1);
}

TEST(LanguageNumbers, LanguageNames)
{
    struct {
        uint8_t ucCode;
        const char *pszName;
    } const astCases[] = {{0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {30, "SER"}, {31, "VN"}, {35, "PT_BR"}, {36, "FI"},
                          {37, "SV"}, {38, "SW"}, {39, ""},     {40, "ET"},  {41, "LT"}, {42, ""},      {127, ""},
                          {255, ""}};
    for (const auto &stCase : astCases) {
        // Codes without a name give an empty string and not a null pointer; 39 and 42 are such
        // gaps.
        EXPECT_STREQ(UPDATE_GetLanguageName(stCase.ucCode), stCase.pszName) << int(stCase.ucCode);
    }
}

class LanguageTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/language_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        g_strDir = szTemplate;
        m_strXml = g_strDir + "/devcap.xml";
        m_strCfg = g_strDir + "/cfginfo.txt";
        // Both pointers lead into the fixture's strings, which must stay unchanged until TearDown
        // restores the default paths.
        g_stLanguagePaths = UPDATE_LANGUAGE_PATHS_S{m_strXml.c_str(), m_strCfg.c_str()};
        g_vecCmds.clear();
        g_strLoaded.clear();
        g_iLoaderResult = 0;
        FUNC_SetSystemHook(Runner);
        m_pfLog = tmpfile();
        ASSERT_NE(m_pfLog, nullptr);
        g_pfUpdateLog = m_pfLog;
    }
    void TearDown() override
    {
        g_pfUpdateLog = nullptr;
        fclose(m_pfLog);
        FUNC_SetSystemHook(nullptr);
        g_stLanguagePaths = g_stLanguageDefaultPaths;
        fs::remove_all(g_strDir);
    }
    // The run log without its line prefixes, emptied for the next case.
    std::string TakeLog()
    {
        // The text is read before the stream is closed, and the global is then pointed at a new
        // empty file. Each case so sees only its own messages.
        std::string strOut = ReadLogText(m_pfLog);
        fclose(m_pfLog);
        m_pfLog = tmpfile();
        g_pfUpdateLog = m_pfLog;
        return strOut;
    }

    std::string m_strXml;
    std::string m_strCfg;
    FILE *m_pfLog = nullptr;
};

// Puts the body below the root element, behind another element, so that the reader has to search
// for the names it needs.
std::string Devcap(const std::string &strBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <Base Model=\"X\"/>\n" + strBody + "\n</DevCap>\n";
}

TEST_F(LanguageTest, SettingsFileFromTheCapabilityFile)
{
    struct {
        const char *pszBody;
        const char *pszReport;
        const char *pszFile;
    } const astCases[] = {
        {"<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>", "default:1, support:3,0,0,0.",
         "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n"},
        {"<ACustomCfg SupportLanguage=\"4294967295,1\"/><CurLanguage>0</CurLanguage>",
         "default:0, support:4294967295,1,0,0.",
         "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:ffffffff,1,0,0\r\n$$\r\n"},
        // 300 counts as 44 (its low 8 bits); code 44 has no name.
        {"<ACustomCfg SupportLanguage=\"0,4096\"/><CurLanguage>300</CurLanguage>", "default:44, support:0,4096,0,0.",
         "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:0,1000,0,0\r\n$$\r\n"},
        {"<ACustomCfg SupportLanguage=\"0,128\"/><CurLanguage>39</CurLanguage>", "default:39, support:0,128,0,0.",
         "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:0,80,0,0\r\n$$\r\n"},
        // Both elements are found anywhere below the root, the first of each name taking effect.
        {"<Cfg><Lang><ACustomCfg Other=\"x\" SupportLanguage=\"1,,1\"/></Lang></Cfg>"
         "<ACustomCfg SupportLanguage=\"255\"/><X><CurLanguage> 32 tail</CurLanguage></X><CurLanguage>0</CurLanguage>",
         "default:32, support:1,1,0,0.",
         "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:UZ\r\nSUPPORT_LANGUAGE:1,1,0,0\r\n$$\r\n"},
    };
    // The bitmap is written in decimal to the log but in hexadecimal to the settings file: 4096
    // becomes 1000. That is bit 12 of word 1, code 32 + 12 = 44, which is why a default of 44 is
    // accepted there.
    for (const auto &stCase : astCases) {
        g_vecCmds.clear();
        g_strLoaded.clear();
        WriteFile(m_strXml, Devcap(stCase.pszBody));
        UPDATE_LoadLanguageCfg();
        // A default without a name still gives a file; its DEFAULT_LANGUAGE line just ends after
        // the colon.
        EXPECT_EQ(g_strLoaded, stCase.pszFile) << stCase.pszBody;
        // The order matters: the file may be removed only after the loader has read it.
        EXPECT_EQ(g_vecCmds, (std::vector<std::string>{"loadtools '" + m_strCfg + "' CfgInfo", "rm -f '" + m_strCfg + "'"}))
            << stCase.pszBody;
        EXPECT_FALSE(fs::exists(m_strCfg));
        EXPECT_NE(TakeLog().find(std::string("Get xml language ") + stCase.pszReport + "\n"), std::string::npos)
            << stCase.pszBody;
    }
}

TEST_F(LanguageTest, FaultsOfTheCapabilityFileAreOnlyReported)
{
    struct {
        const char *pszXml; // nullptr: no capability file
        std::vector<std::string> vMessages;
    } const astCases[] = {
        {nullptr, {g_strDir + "/devcap.xml inexistence\n"}},
        {"", {"XmlNode is NULL.\n"}},
        {"<DevCap><ACustomCfg SupportLanguage=\"1\"><CurLanguage>0</DevCap>", {"XmlNode is NULL.\n"}},
        {"<DevCap><ACustomCfg SupportLanguage=\"1\"/><CurLanguage>200</CurLanguage></DevCap>",
         {"Default language(200) is not in support language(1/0/0/0).\n"}},
        {"<DevCap><ACustomCfg SupportLanguage=\"6\"/></DevCap>",
         {"Current language node is NULL.\n", "Default language(255) is not in support language(6/0/0/0).\n"}},
        {"<DevCap><ACustomCfg SupportLanguage=\"6\"/><CurLanguage></CurLanguage></DevCap>",
         {"Default language(255) is not in support language(6/0/0/0).\n"}},
        {"<DevCap><Other/></DevCap>",
         {"A custom node is NULL.\n", "Current language node is NULL.\n", "Default and support language are inexistence.\n"}},
        {"<DevCap><CurLanguage>1</CurLanguage></DevCap>",
         {"A custom node is NULL.\n", "Default language(1) is not in support language(0/0/0/0).\n"}},
    };
    // A default that cannot be read counts as 255, which no bitmap of four words contains, so it
    // fails as unsupported. Only when the support words are all zero as well does the message say
    // that both are missing.
    for (const auto &stCase : astCases) {
        fs::remove(m_strXml);
        if (stCase.pszXml != nullptr) {
            WriteFile(m_strXml, stCase.pszXml);
        }
        g_vecCmds.clear();
        UPDATE_LoadLanguageCfg();
        const std::string strLog = TakeLog();
        const char *pszName = stCase.pszXml != nullptr ? stCase.pszXml : "(no file)";
        EXPECT_TRUE(g_vecCmds.empty()) << pszName;
        EXPECT_FALSE(fs::exists(m_strCfg)) << pszName;
        size_t ulPos = 0;
        for (const auto &strMessage : stCase.vMessages) {
            // Each search starts where the last message was found, so the messages must also
            // appear in the listed order.
            ulPos = strLog.find(strMessage, ulPos);
            EXPECT_NE(ulPos, std::string::npos) << pszName << ": " << strMessage << "\nin:\n" << strLog;
        }
        // This report belongs to a successful read and must not appear beside an error.
        EXPECT_EQ(strLog.find("Get xml language"), std::string::npos) << pszName;
    }

    // The reader leaves the caller's values when it fails.
    WriteFile(m_strXml, "<DevCap><ACustomCfg SupportLanguage=\"1\"/><CurLanguage>5</CurLanguage></DevCap>");
    uint32_t aulWords[4] = {9, 9, 9, 9};
    uint8_t ucDefault = 7;
    // Code 5 needs bit 5, but a list of 1 sets only bit 0. The reader must not store what it has
    // parsed before this check has passed.
    EXPECT_EQ(UPDATE_GetDevcapLanguage(aulWords, &ucDefault), -1);
    EXPECT_EQ(aulWords[0], 9u);
    EXPECT_EQ(ucDefault, 7);
}

TEST_F(LanguageTest, LoaderFailureIsReportedAndTheFileRemoved)
{
    WriteFile(m_strXml, Devcap("<ACustomCfg SupportLanguage=\"2\"/><CurLanguage>1</CurLanguage>"));
    g_iLoaderResult = 3;
    UPDATE_LoadLanguageCfg();
    EXPECT_NE(TakeLog().find("Failed to load " + m_strCfg + ", 3.\n"), std::string::npos);
    // The loader's line and the removal: a failed load does not skip the clean-up.
    EXPECT_EQ(g_vecCmds.size(), 2u);
    EXPECT_FALSE(fs::exists(m_strCfg));
}

TEST_F(LanguageTest, SettingsFileThatCannotBeCreated)
{
    WriteFile(m_strXml, Devcap("<ACustomCfg SupportLanguage=\"2\"/><CurLanguage>1</CurLanguage>"));
    // The folder "none" does not exist, so opening the file for writing fails.
    const std::string strCfg = g_strDir + "/none/cfginfo.txt";
    g_stLanguagePaths.pszCfgFile = strCfg.c_str();
    UPDATE_LoadLanguageCfg();
    EXPECT_NE(TakeLog().find("Failed to open " + strCfg + ".\n"), std::string::npos);
    // Without a settings file there is nothing to load or remove, so neither line is issued.
    EXPECT_TRUE(g_vecCmds.empty());
}

} // namespace
