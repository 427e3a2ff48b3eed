// Device-information readers against present, empty and missing sources, and the version printout.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "drv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Commands the hook was handed, in call order. It is a global because the hook is a plain function
// pointer with no context argument, so the tests and the hook can only meet in shared variables.
std::vector<std::string> g_vecCmds;
// The status the hook reports as the command's result. The tests use 0 for success, 127 as the
// shell gives it for a command not found, and -1 as system() gives it when nothing could be run.
int g_iHookResult = 0;
std::string g_strCreateOnRun; // the hook writes this file by its name, as the shell's redirection would
std::string g_strCreateText;  // ... with this text (none: empty)
std::string g_strRemoveOnRun; // the hook removes this file after the command

// Stands in for the shell: it notes the command and then plays the effects on files that the
// command would have had. Creating comes before removing, so with both names set to one file, that
// file ends up absent.
int RecordCmd(const char *pszCmd)
{
    g_vecCmds.emplace_back(pszCmd);
    if (!g_strCreateOnRun.empty()) {
        // The file is opened by its name, so a link still standing there would be followed and its
        // target overwritten; the test with planted files depends on this. The temporary stream
        // closes at the end of the statement, so the text is on disk before the hook returns.
        std::ofstream(g_strCreateOnRun, std::ios::trunc) << g_strCreateText;
    }
    if (!g_strRemoveOnRun.empty()) {
        // Removing a name that does not exist only returns false, so this works whether or not a
        // file was made before.
        std::filesystem::remove(g_strRemoveOnRun);
    }
    return g_iHookResult;
}

// Points every device source at a file in a fresh directory, so a test decides by creating or
// omitting a file whether that source is present, empty or missing. The path table, hook and
// driver library are process-wide settings, which is why SetUp and TearDown must stay in step:
// what one changes the other has to put back.
class DevinfoTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/devinfo_testXXXXXX";
        // mkdtemp writes the chosen name into the array itself, so the template must be a writable
        // array and is copied to m_strDir only afterwards. A failure here ends SetUp, and the test
        // body is not run.
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_strBoardType = m_strDir + "/board_type";
        m_strUboot = m_strDir + "/uboot_rev";
        m_strMainCpld = m_strDir + "/maincpld_rev";
        m_strBackCpld = m_strDir + "/backcpld_rev";
        m_strMcu = m_strDir + "/mcu_version";
        m_strAlarmMcu = m_strDir + "/alarm_mcu_verison";
        m_strBootMode = m_strDir + "/boot_mode";
        m_strVersion = m_strDir + "/program_version";
        m_strVersionAlt = m_strDir + "/.version";
        m_strBiosVer = m_strDir + "/BiosVer";
        m_strDspVer = m_strDir + "/.dsp_version";
        // The table borrows pointers into the member strings, so none of these strings may be
        // reassigned while the table is in use. The values are matched to the fields by position
        // and all have the same type, so two swapped entries would compile and feed a reader from
        // the wrong file.
        g_stDevinfoPaths = DEVINFO_PATHS_S{
            m_strBoardType.c_str(), m_strUboot.c_str(),   m_strMainCpld.c_str(), m_strBackCpld.c_str(),
            m_strMcu.c_str(),       m_strAlarmMcu.c_str(), m_strBootMode.c_str(), m_strVersion.c_str(),
            m_strVersionAlt.c_str(), m_strBiosVer.c_str(), m_strDspVer.c_str(),
        };
        // These globals outlive a test. Without the reset a hook result or a file name set by one
        // test would steer the commands of the next.
        g_vecCmds.clear();
        g_iHookResult = 0;
        g_strCreateOnRun.clear();
        g_strCreateText.clear();
        g_strRemoveOnRun.clear();
        FUNC_SetSystemHook(RecordCmd);
        // A device without its driver library, whatever this machine holds and whatever another test
        // of this process loaded under the library's name: a path is never matched by name.
        m_strNoDriver = m_strDir + "/libdriver.so";
        FUNC_SetDrvLibrary(m_strNoDriver.c_str());
    }

    void TearDown() override
    {
        FUNC_SetDrvLibrary(nullptr);
        FUNC_SetSystemHook(nullptr);
        // The table must leave the member strings before this object is destroyed, or it would
        // keep pointing into freed text.
        g_stDevinfoPaths = g_stDevinfoDefaultPaths;
        std::filesystem::remove_all(m_strDir);
    }

    // Replaces the file's whole content. The binary flag keeps line ends as given, and the stream
    // is closed before return, so a reader called next sees all of it. An empty text still creates
    // the file, which is how the tests tell an empty source from a missing one.
    static void Put(const std::string &strPath, const std::string &strText)
    {
        std::ofstream(strPath, std::ios::trunc | std::ios::binary) << strText;
    }

    std::string m_strDir, m_strBoardType, m_strUboot, m_strMainCpld, m_strBackCpld, m_strMcu, m_strAlarmMcu,
        m_strBootMode, m_strVersion, m_strVersionAlt, m_strBiosVer, m_strDspVer, m_strNoDriver;
};

// A 128-byte field holding "Unknown" and zeros only.
bool IsUnknownField(const char *pszField)
{
    // The initialiser fills the rest of the array with zeros, so the comparison covers the seven
    // letters and the 121 bytes after them. A reader that wrote only "Unknown" and its terminator
    // over old content would fail here, though a string compare would pass it.
    char acExpected[DEVINFO_FIELD_LEN] = "Unknown";
    return memcmp(pszField, acExpected, sizeof(acExpected)) == 0;
}

// Pins the default table itself. The fixture is not needed, since it replaces g_stDevinfoPaths and
// leaves these defaults alone.
TEST(DevinfoPaths, ProductionSources)
{
    const DEVINFO_PATHS_S &st = g_stDevinfoDefaultPaths;
    EXPECT_STREQ(st.pszBoardType, "/proc/board_type");
    EXPECT_STREQ(st.pszUbootRev, "/proc/uboot_rev");
    EXPECT_STREQ(st.pszMainCpldRev, "/proc/maincpld_rev");
    EXPECT_STREQ(st.pszBackCpldRev, "/proc/backcpld_rev");
    EXPECT_STREQ(st.pszMcuRev, "/proc/mcu_version");
    EXPECT_STREQ(st.pszAlarmMcuRev, "/proc/alarm_mcu_verison");
    EXPECT_STREQ(st.pszBootMode, "/proc/boot_mode");
    EXPECT_STREQ(st.pszVersionFile, "/program/version");
    EXPECT_STREQ(st.pszVersionAlt, "/.version");
    EXPECT_STREQ(st.pszBiosVerFile, "/tmp/BiosVer");
    EXPECT_STREQ(st.pszDspVerFile, "/tmp/.dsp_version");
}

// ---------------------------------------------------------------------------
// Pipe readers.
// ---------------------------------------------------------------------------
TEST_F(DevinfoTest, PipeReadersTakeOneLine)
{
    // One row for each reader that shares the signature, so the same cases run over all six. The
    // path is a pointer to the fixture's string, because its value is known only after SetUp.
    struct READER_S {
        const char *pszName;
        int (*pfnRead)(char *);
        std::string *pstrPath;
        // Set for the four readers that take a negative number to mean that there is no revision.
        bool bRevision;
    };
    const READER_S astReaders[] = {
        {"board type", FUNC_GetBoardType, &m_strBoardType, false},
        {"u-boot", FUNC_GetUbootVersion, &m_strUboot, false},
        {"main cpld", FUNC_GetMainCpldVersion, &m_strMainCpld, true},
        {"back cpld", FUNC_GetBackCpldVersion, &m_strBackCpld, true},
        {"mcu", FUNC_GetMcuVersion, &m_strMcu, true},
        {"alarm mcu", FUNC_GetAlarmMcuVersion, &m_strAlarmMcu, true},
    };
    struct CASE_S {
        const char *pszName;
        const char *pszContent; // nullptr: the entry is missing
        const char *pszField;   // nullptr: "Unknown"
        int iResult;
        bool bRevisionUnknown; // a revision reader gives "Unknown" and -1
    };
    // 200 characters do not fit a field of 128 bytes: 127 are kept and the last byte holds the
    // terminator. Both strings are named variables because the table below stores only their
    // c_str() pointers.
    const std::string strLong = std::string(200, 'x') + "\n";
    const std::string strKept(127, 'x');
    // An empty source and an empty line differ: with no bytes at all the reader fails and gives
    // "Unknown", while a lone line end is an answer, the empty string with result 0. Text that is
    // no number passes unchanged, also for the revision readers.
    const CASE_S astCases[] = {
        {"missing", nullptr, nullptr, -1, false},
        {"empty", "", nullptr, -1, false},
        {"line", "12\n", "12", 0, false},
        {"only a line end", "\n", "", 0, false},
        {"no line end keeps the last character", "NVR-X86-16CH-V2", "NVR-X86-16CH-V2", 0, false},
        {"first line only", "3\n4\n", "3", 0, false},
        {"long line is cut", strLong.c_str(), strKept.c_str(), 0, false},
        {"not a number", "abc\n", "abc", 0, false},
        {"negative", "-1\n", "-1", 0, true},
        {"negative after blanks", "  -3\n", "  -3", 0, true},
    };
    for (const READER_S &stReader : astReaders) {
        for (const CASE_S &stCase : astCases) {
            SCOPED_TRACE(std::string(stReader.pszName) + ": " + stCase.pszName);
            // Takes away what the previous case wrote; otherwise the "missing" case could find an
            // entry.
            std::filesystem::remove(*stReader.pstrPath);
            if (stCase.pszContent != nullptr) {
                Put(*stReader.pstrPath, stCase.pszContent);
            }
            char szField[DEVINFO_FIELD_LEN];
            // Filling with '?' leaves no terminator and no zeros in the field, so the reader must
            // write its own terminator, and for "Unknown" must clear the field to its end.
            memset(szField, '?', sizeof(szField));
            const int iRet = stReader.pfnRead(szField);
            // "Unknown" is expected for two reasons: the source gave nothing, which holds for
            // every reader, or it gave a negative number to a revision reader. So "-1\n" yields
            // "-1" and 0 from the board type reader, but "Unknown" and -1 from the main CPLD
            // reader.
            if (stCase.pszField == nullptr || (stCase.bRevisionUnknown && stReader.bRevision)) {
                EXPECT_EQ(iRet, -1);
                EXPECT_TRUE(IsUnknownField(szField)) << std::string(szField, sizeof(szField));
            } else {
                EXPECT_EQ(iRet, stCase.iResult);
                EXPECT_STREQ(szField, stCase.pszField);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Boot mode.
// ---------------------------------------------------------------------------
TEST_F(DevinfoTest, BootModeTakesSevenCharacters)
{
    struct CASE_S {
        const char *pszContent;
        const char *pszField;
        int iResult;
    };
    // "recovery" has eight letters and is cut to "recover", which with its terminator fills eight
    // bytes. Unlike the pipe readers, this one takes an empty source as success with an empty
    // string; only the missing file gives -1.
    const CASE_S astCases[] = {
        {"equip\n", "equip", 0}, {"usb\n", "usb", 0},    {"recovery\n", "recover", 0},
        {"usb", "usb", 0},       {"\nusb\n", "", 0},     {"", "", 0},
        {nullptr, "Unknown", -1},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszContent != nullptr ? stCase.pszContent : "(missing)");
        std::filesystem::remove(m_strBootMode);
        if (stCase.pszContent != nullptr) {
            Put(m_strBootMode, stCase.pszContent);
        }
        char szMode[DEVINFO_BOOTMODE_LEN] = {};
        // The reader reports a missing file on standard output, without a line end. Capturing
        // shows both that this text appears and that the other cases print nothing.
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_GetBootMode(szMode), stCase.iResult);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszContent != nullptr ? "" : "Get BootMode failed");
        EXPECT_STREQ(szMode, stCase.pszField);
        // The array started as zeros, so a nonzero byte behind the terminator would be something
        // the reader wrote there, such as the line end or the rest of a longer text.
        for (size_t i = strlen(szMode); i < sizeof(szMode); ++i) {
            ASSERT_EQ(szMode[i], '\0') << "byte " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Installed version file.
// ---------------------------------------------------------------------------
struct VERSIONS_S {
    // The presets are part of the contract under test: a readable version file changes only the
    // fields whose tags it holds, so an "Unknown" expected for an absent tag comes from here and
    // not from the reader.
    char szPub[DEVINFO_FIELD_LEN] = "Unknown";
    char szNew[DEVINFO_FIELD_LEN] = "Unknown";
    char szInn[DEVINFO_FIELD_LEN] = "Unknown";
    char szDate[DEVINFO_DATE_LEN] = {};
    char szTime[DEVINFO_TIME_LEN] = {};

    // The call passes bare pointers without sizes, so each array must have the length the reader
    // assumes for that position, and the order of the arguments must be kept.
    int Read() { return FUNC_GetVersionInfo(szPub, szNew, szInn, szDate, szTime); }
};

TEST_F(DevinfoTest, VersionFileTags)
{
    struct CASE_S {
        const char *pszName;
        const char *pszText;
        const char *pszPub, *pszNew, *pszInn, *pszDate, *pszTime;
    };
    // A long line is read in pieces of 127 characters, each taken as a line of its own.
    const std::string strLongWord = "PUB: " + std::string(150, 'p') + "\n";
    // The first piece of 127 characters spends 5 on "PUB: ", leaving 122 of the 150 letters. The
    // other 28 arrive as a second piece, which starts with no tag and is therefore ignored.
    const std::string strCutWord(127 - 5, 'p');
    // In the case with cut words the date keeps 10 characters and the time 8. "2019-03-07-extra"
    // has to be consumed as one word, or "-extra" would turn up as the time.
    const CASE_S astCases[] = {
        {"all tags", "PUB: V1.0.3\nNEW:V2.0\nINN: NVR_X86_LINE1_V2\nBUILD: 2019-03-07 18:30:12\n", "V1.0.3", "V2.0",
         "NVR_X86_LINE1_V2", "2019-03-07", "18:30:12"},
        {"no INN line", "PUB: V1\nNEW: V2\n", "V1", "V2", "Unknown", "", ""},
        {"first word only, tabs skipped", "PUB:\t V1 extra words\n", "V1", "Unknown", "Unknown", "", ""},
        {"tag without a word", "PUB:   \nNEW:\n", "Unknown", "Unknown", "Unknown", "", ""},
        {"last occurrence wins", "INN: A\nINN: B\n", "Unknown", "Unknown", "B", "", ""},
        {"tags only at the line start", " PUB: V9\nxPUB: V8\npub: V7\n", "Unknown", "Unknown", "Unknown", "", ""},
        {"words cut to their fields", "BUILD: 2019-03-07-extra 18:30:12.123\n", "Unknown", "Unknown", "Unknown",
         "2019-03-07", "18:30:12"},
        {"date without time", "BUILD: 2020-01-02\n", "Unknown", "Unknown", "Unknown", "2020-01-02", ""},
        {"long line", strLongWord.c_str(), strCutWord.c_str(), "Unknown", "Unknown", "", ""},
        {"no line end at the end", "NEW: V3", "Unknown", "V3", "Unknown", "", ""},
        {"empty file", "", "Unknown", "Unknown", "Unknown", "", ""},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Put(m_strVersion, stCase.pszText);
        // Made anew for each case, so a value read in one case cannot pass for the result of the
        // next.
        VERSIONS_S st;
        EXPECT_EQ(st.Read(), 0);
        EXPECT_STREQ(st.szPub, stCase.pszPub);
        EXPECT_STREQ(st.szNew, stCase.pszNew);
        EXPECT_STREQ(st.szInn, stCase.pszInn);
        EXPECT_STREQ(st.szDate, stCase.pszDate);
        EXPECT_STREQ(st.szTime, stCase.pszTime);
    }
}

// The three steps build on each other's files: first only the second path exists, then both, then
// neither.
TEST_F(DevinfoTest, VersionFileChoice)
{
    // Only the second path: it is read.
    Put(m_strVersionAlt, "PUB: ALT\n");
    VERSIONS_S stAlt;
    EXPECT_EQ(stAlt.Read(), 0);
    EXPECT_STREQ(stAlt.szPub, "ALT");

    // Both: the first wins.
    Put(m_strVersion, "PUB: MAIN\n");
    VERSIONS_S stMain;
    EXPECT_EQ(stMain.Read(), 0);
    EXPECT_STREQ(stMain.szPub, "MAIN");

    // Neither: the three versions become "Unknown", date and time stay.
    std::filesystem::remove(m_strVersion);
    std::filesystem::remove(m_strVersionAlt);
    VERSIONS_S stNone;
    // The other two versions already hold "Unknown", so this text is what proves that the reader
    // overwrites a version when no file can be opened. The date and time get texts of their own to
    // show that they are left alone.
    strcpy(stNone.szPub, "old");
    strcpy(stNone.szDate, "keep");
    strcpy(stNone.szTime, "keep2");
    testing::internal::CaptureStdout();
    EXPECT_EQ(stNone.Read(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    EXPECT_TRUE(IsUnknownField(stNone.szPub));
    EXPECT_TRUE(IsUnknownField(stNone.szNew));
    EXPECT_TRUE(IsUnknownField(stNone.szInn));
    EXPECT_STREQ(stNone.szDate, "keep");
    EXPECT_STREQ(stNone.szTime, "keep2");
}

// ---------------------------------------------------------------------------
// BIOS and DSP version files.
// ---------------------------------------------------------------------------
TEST_F(DevinfoTest, BiosVersionQueriesOnlyWithoutTheFile)
{
    // The command is compared as a whole, with the fixture's path as the target of its
    // redirection.
    const std::string strQuery = "h2offt -SC 2>/dev/NULL | grep -i version | awk '{printf $5}' > " + m_strBiosVer;
    char szField[DEVINFO_FIELD_LEN] = "Unknown";

    // The file is there: no query, its last piece.
    Put(m_strBiosVer, "first\nT1.02");
    // The reader goes through both lines and keeps what it read last, so "first" is replaced by
    // "T1.02".
    EXPECT_EQ(FUNC_GetBiosVersion(szField), 0);
    EXPECT_STREQ(szField, "T1.02");
    EXPECT_TRUE(g_vecCmds.empty());

    // No file, no tool: the query's redirection leaves an empty file, the field keeps its preset, and
    // the next read does not query again.
    std::filesystem::remove(m_strBiosVer);
    // A shell opens the redirection's target before it runs the pipeline, so a missing tool still
    // leaves an empty file. The nonzero status 127 is not a failure for the reader, which goes on
    // to the file and returns 0.
    g_strCreateOnRun = m_strBiosVer;
    g_iHookResult = 127;
    strcpy(szField, "Unknown");
    EXPECT_EQ(FUNC_GetBiosVersion(szField), 0);
    EXPECT_STREQ(szField, "Unknown");
    EXPECT_EQ(g_vecCmds, std::vector<std::string>{strQuery});
    EXPECT_EQ(FUNC_GetBiosVersion(szField), 0);
    // Still one command after the second call: an existing empty file counts as the answer, so a
    // device without the tool is not queried again on each read.
    EXPECT_EQ(g_vecCmds.size(), 1u);

    // The query could not run at all: field untouched.
    std::filesystem::remove(m_strBiosVer);
    g_strCreateOnRun.clear();
    g_iHookResult = -1;
    // A text other than "Unknown" tells an untouched field from one that was reset. The next step
    // starts with it too, and there it must turn into "Unknown".
    strcpy(szField, "preset");
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_GetBiosVersion(szField), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get Bios version failt\n");
    EXPECT_STREQ(szField, "preset");
    EXPECT_FALSE(std::filesystem::exists(m_strBiosVer)) << "a query that did not run left a file to be taken later";

    // The query ran but left no file.
    g_iHookResult = 0;
    // The query writes into a file prepared for it, so the hook has to delete that file to bring
    // about the case where none is left.
    g_strRemoveOnRun = m_strBiosVer;
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_GetBiosVersion(szField), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open bios version file error\n");
    EXPECT_TRUE(IsUnknownField(szField));
}

// Only this user's own file is taken as an earlier query's answer. Anything else at the name (another's
// link to a file, a link to nowhere, a FIFO, a file others may write, another user's file) is not read
// and not written through: the query runs into a file made afresh, and its answer is the version.
TEST_F(DevinfoTest, BiosVersionFileOfAnotherIsNeitherTakenNorWrittenThrough)
{
    const std::string strVictim = m_strDir + "/victim";
    // Nothing is ever created here on purpose. Writing through the dangling link would make this
    // file, and the check after the call would find it.
    const std::string strNowhere = m_strDir + "/made-by-root";
    // Each lambda puts one kind of foreign object at the BIOS file's name. ASSERT macros need a
    // function returning void, and a failure in them ends only the lambda, not the test.
    struct {
        const char *pszWhat;
        std::function<void()> fnPlant;
        bool bNeedsRoot;
    } const astCases[] = {
        {"link", [&] { std::filesystem::create_symlink(strVictim, m_strBiosVer); }, false},
        {"dangling link", [&] { std::filesystem::create_symlink(strNowhere, m_strBiosVer); }, false},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(m_strBiosVer.c_str(), 0666), 0); }, false},
        {"written by all", [&] { Put(m_strBiosVer, "666"); ASSERT_EQ(chmod(m_strBiosVer.c_str(), 0666), 0); }, false},
        {"another user's", [&] { Put(m_strBiosVer, "1000"); ASSERT_EQ(chown(m_strBiosVer.c_str(), 1000, 1000), 0); },
         true},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszWhat);
        // Giving a file to another user takes root rights. The loop moves on instead of skipping
        // the test, so the remaining cases still count.
        if (stCase.bNeedsRoot && geteuid() != 0) {
            continue;
        }
        // This removes the link itself and not its target, and frees the name: making a link or a
        // FIFO fails where something already exists.
        std::filesystem::remove(m_strBiosVer);
        Put(strVictim, "victim");
        stCase.fnPlant();
        g_vecCmds.clear();
        g_strCreateOnRun = m_strBiosVer;
        // The answer differs from every planted content ("victim", "666", "1000"), so the field's
        // value tells which file was read.
        g_strCreateText = "7";
        char szField[DEVINFO_FIELD_LEN] = "Unknown";
        EXPECT_EQ(FUNC_GetBiosVersion(szField), 0);
        EXPECT_STREQ(szField, "7");
        EXPECT_EQ(g_vecCmds.size(), 1u);
        std::ifstream in(strVictim);
        // The hook writes by name, so an unchanged victim means that the link was gone from the
        // name before the query ran.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "victim");
        EXPECT_FALSE(std::filesystem::exists(strNowhere));
        struct stat stFile {};
        // lstat looks at the name itself; stat would follow a remaining link and report its target
        // as a regular file.
        ASSERT_EQ(lstat(m_strBiosVer.c_str(), &stFile), 0);
        EXPECT_TRUE(S_ISREG(stFile.st_mode));
        EXPECT_EQ(stFile.st_uid, geteuid());
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits, so the file must be exactly readable and writable by its owner.
        EXPECT_EQ(stFile.st_mode & 07777, 0600u);
    }
}

TEST_F(DevinfoTest, DspVersionIsTheLastLineWithItsLineEnd)
{
    struct CASE_S {
        const char *pszContent;
        const char *pszField;
        int iResult;
    };
    // The line end stays in the field here, while the pipe readers strip theirs. An empty file
    // succeeds and leaves the preset, so a caller has to fill the field before the call.
    const CASE_S astCases[] = {
        {"a\nDSP_2.1\n", "DSP_2.1\n", 0},
        {"DSP_2.1", "DSP_2.1", 0},
        {"", "preset", 0},
        {nullptr, "Unknown", -1},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszContent != nullptr ? stCase.pszContent : "(missing)");
        std::filesystem::remove(m_strDspVer);
        if (stCase.pszContent != nullptr) {
            Put(m_strDspVer, stCase.pszContent);
        }
        char szField[DEVINFO_FIELD_LEN] = "preset";
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_GetDspVersion(szField), stCase.iResult);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  stCase.pszContent != nullptr ? "" : "open .dsp_version version file error\n");
        EXPECT_STREQ(szField, stCase.pszField);
    }
}

// ---------------------------------------------------------------------------
// Driver readers.
// ---------------------------------------------------------------------------
TEST_F(DevinfoTest, DriverReadersWithoutTheDriverLibrary)
{
    // Arbitrary start values, so that a reader storing anything before it fails would be noticed.
    char cType = 'z';
    char cId = 'y';
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_GetHwType(&cType), FUNC_DRV_FAILED);
    EXPECT_EQ(FUNC_GetBoardId(&cId), FUNC_DRV_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // run log only
    EXPECT_EQ(cType, 'z');
    EXPECT_EQ(cId, 'y');
}

// ---------------------------------------------------------------------------
// Version printout.
// ---------------------------------------------------------------------------
TEST(DevinfoSuffix, DateToVersionSuffix)
{
    struct CASE_S {
        const char *pszDate;
        const char *pszSuffix;
    };
    // The suffix is a dot and two digits each for year, month and day. Only the year's last two
    // digits count, single digits are padded, and absent parts become 00, so "2005-07" gives
    // ".050700". A day of 300 wraps to 300 - 256 = 44.
    const CASE_S astCases[] = {
        {"2019-03-07", ".190307"}, {"2019-3-7", ".190307"}, {"1999-12-31", ".991231"},
        {"", ".000000"},           {"2019", ".190000"},     {"2005-07", ".050700"},
        {"2019-03-300", ".190344"}, // the day is an 8-bit number
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszDate);
        // The function fills this buffer with the suffix alone and also appends it to the text, so
        // both outputs are checked.
        char szScratch[DEVINFO_SUFFIX_LEN] = {};
        char szText[DEVINFO_FIELD_LEN] = "V2.0";
        FUNC_DateToVersionSuffix(stCase.pszDate, szScratch, szText, sizeof(szText));
        EXPECT_STREQ(szScratch, stCase.pszSuffix);
        EXPECT_EQ(std::string(szText), std::string("V2.0") + stCase.pszSuffix);
    }

    // A nearly full field takes what fits and no more.
    char acField[16 + 8];
    // 13 letters in a field of 16 leave two places before the terminator, so of ".190307" only
    // ".1" is appended.
    memset(acField, 'v', 13);
    acField[13] = '\0';
    // Guard bytes behind the 16 that the function is told about; a write past the limit would
    // change one of them.
    memset(acField + 16, 0x5a, 8);
    char szScratch[DEVINFO_SUFFIX_LEN] = {};
    FUNC_DateToVersionSuffix("2019-03-07", szScratch, acField, 16);
    EXPECT_EQ(std::string(acField), std::string(13, 'v') + ".1");
    for (int i = 16; i < 24; ++i) {
        ASSERT_EQ(acField[i], 0x5a) << "byte " << i;
    }
}

TEST_F(DevinfoTest, PrintoutOfAFullDevice)
{
    // The build date serves twice: it is printed at the end and it becomes the suffix of the new
    // version, "V2.0" and ".190307". The current version is printed without a suffix.
    Put(m_strVersion, "PUB: V1.0.3\nNEW: V2.0\nINN: NVR_X86_LINE1_V2\nBUILD: 2019-03-07 18:30:12\n");
    Put(m_strBoardType, "NVR-X86-16CH\n");
    Put(m_strUboot, "2017.01\n");
    // With this file present the reader has no reason to query, which the check for an empty
    // command list relies on.
    Put(m_strBiosVer, "T1.02");
    Put(m_strMainCpld, "12\n");
    Put(m_strBackCpld, "7\n");
    // The DSP version brings its own line end into the printout, which adds another, hence the
    // blank line before the build date.
    Put(m_strDspVer, "DSP_2.1\n");
    Put(m_strMcu, "33\n");
    Put(m_strAlarmMcu, "4\n");

    testing::internal::CaptureStdout();
    UPDATE_PrintVersionInfo(PRINT_MODE_VERSION);
    const std::string strOut = testing::internal::GetCapturedStdout();
    // Without the driver library the PCB type is the character 0.
    const std::string strExpected = std::string("Current version: V1.0.3\n"
                                                "New version: V2.0.190307\n"
                                                "Inerversion: NVR_X86_LINE1_V2\n"
                                                "Board type: NVR-X86-16CH\n"
                                                "PCB type: ") +
                                    '\0' +
                                    "\n"
                                    "u-boot version: 2017.01\n"
                                    "Bios version: T1.02\n"
                                    "Main Cpld version: 12\n"
                                    "Back Cpld version: 7\n"
                                    "Mcu version: 33\n"
                                    "Mcu_alarm version: 4\n"
                                    "Dsp version: DSP_2.1\n"
                                    "\n"
                                    "Build date: 2019-03-07 18:30:12\n";
    // Both sides are std::string, so the comparison uses their lengths and continues past the zero
    // byte after "PCB type: ".
    EXPECT_EQ(strOut, strExpected);
    EXPECT_TRUE(g_vecCmds.empty());

    testing::internal::CaptureStdout();
    UPDATE_PrintVersionInfo(PRINT_MODE_INNER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Inerversion: NVR_X86_LINE1_V2\n");
}

TEST_F(DevinfoTest, PrintoutOfABareDevice)
{
    // This text makes the printout drop the back CPLD line, unlike a missing entry, which is
    // printed as "Unknown".
    Put(m_strBackCpld, "NO_BACK_CPLD\n");
    // A negative revision reads as "Unknown", and the printout then has no MCU line. The alarm
    // MCU, whose entry is missing here, is left out in the same way.
    Put(m_strMcu, "-1\n");
    g_strCreateOnRun = m_strBiosVer; // a device without the BIOS tool: the query leaves an empty file
    g_iHookResult = 127;

    testing::internal::CaptureStdout();
    UPDATE_PrintVersionInfo(PRINT_MODE_VERSION);
    const std::string strOut = testing::internal::GetCapturedStdout();
    // The two error lines stand first because the readers run before anything is printed. The
    // empty date turns into the suffix ".000000", and the last line keeps the space between an
    // empty date and an empty time. No blank line follows the DSP version, since "Unknown" has no
    // line end of its own.
    const std::string strExpected = std::string("open version file error\n"
                                                "open .dsp_version version file error\n"
                                                "Current version: Unknown\n"
                                                "New version: Unknown.000000\n"
                                                "Inerversion: Unknown\n"
                                                "Board type: Unknown\n"
                                                "PCB type: ") +
                                    '\0' +
                                    "\n"
                                    "u-boot version: Unknown\n"
                                    "Bios version: Unknown\n"
                                    "Main Cpld version: Unknown\n"
                                    "Dsp version: Unknown\n"
                                    "Build date:  \n";
    EXPECT_EQ(strOut, strExpected);
    EXPECT_EQ(g_vecCmds.size(), 1u);

    // A missing back CPLD entry is printed with "Unknown"; mode 0 still runs every reader.
    std::filesystem::remove(m_strBackCpld);
    // Without this the empty file left by the first printout would be taken as the answer, and no
    // new query would show that the reader ran.
    std::filesystem::remove(m_strBiosVer);
    g_vecCmds.clear();
    testing::internal::CaptureStdout();
    UPDATE_PrintVersionInfo(PRINT_MODE_INNER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open version file error\nopen .dsp_version version file error\nInerversion: Unknown\n");
    EXPECT_EQ(g_vecCmds.size(), 1u);
    testing::internal::CaptureStdout();
    UPDATE_PrintVersionInfo(PRINT_MODE_VERSION);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Back Cpld version: Unknown\n"), std::string::npos);
}

} // namespace
