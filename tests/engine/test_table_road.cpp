// The -table road: the partition-table entry chosen by device model is copied out of the package, and
// the command-line word "-table" ends the process with status 0 after it.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "engine.h"
#include "roads.h"
#include "package.h"

#include <gtest/gtest.h>

#include "test_util.h"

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

// Stores ulValue in place, lowest byte first: 14 becomes 0E 00 00 00. The string must already hold
// ulPos + 4 bytes, since operator[] does not grow it.
void PutLe32(std::string &str, size_t ulPos, uint32_t ulValue)
{
    for (int i = 0; i < 4; ++i) {
        str[ulPos + i] = static_cast<char>(ulValue >> (8 * i));
    }
}

// A package of ulCount entries; entry i holds "entry i" (entry 0 and 12 are the two partition tables).
std::string BuildPackage(size_t ulCount)
{
    // The head area is laid down at full length and zero, so the first body appended begins
    // exactly at UPDATE_HEAD_AREA_LEN; ReplaceTableGivesTheExtractionsCode relies on that.
    std::string strPkg(UPDATE_HEAD_AREA_LEN, '\0');
    PutLe32(strPkg, UPDATE_HEAD_FILENUM_OFS, static_cast<uint32_t>(ulCount));
    for (size_t i = 0; i < ulCount; ++i) {
        // Each body differs from the others, so copying the wrong entry shows up in the text
        // compared.
        const std::string strBody = i == 0 ? "default partition table" : i == 12 ? "alternative partition table"
                                                                                 : "entry " + std::to_string(i);
        UPDATE_FILE_S stFile{};
        snprintf(stFile.FileName, sizeof(stFile.FileName), "entry%zu.bin", i);
        stFile.FileLength = static_cast<uint32_t>(strBody.size());
        // Taken before the body is appended, so the present size is where this body will start:
        // entry 0 at UPDATE_HEAD_AREA_LEN, entry 1 another 23 bytes on, the length of "default
        // partition table".
        stFile.FileOffset = static_cast<uint32_t>(strPkg.size());
        // The address is worked out anew for each entry because appending a body may move the
        // string's storage.
        memcpy(&strPkg[UPDATE_HEAD_TABLE_OFS + i * sizeof(stFile)], &stFile, sizeof(stFile));
        strPkg += strBody;
    }
    return strPkg;
}

// Points the engine's global paths at a fresh temporary folder, so that each test has its own
// package, model file and output, and puts the defaults back afterwards.
class TableRoadTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a literal.
        char szTemplate[] = "/tmp/table_road_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_strPkg = m_strDir + "/Program.bin";
        m_strOut = m_strDir + "/partition.img";
        m_strModel = m_strDir + "/board_type";
        // The globals keep bare pointers into the member strings, so these strings must not be
        // reassigned before TearDown restores the defaults.
        g_stTablePaths = UPDATE_TABLE_PATHS_S{m_strPkg.c_str(), m_strOut.c_str()};
        g_stDevinfoPaths.pszBoardType = m_strModel.c_str();
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
        // Fourteen entries give indexes 0 to 13, so both tables, 0 and 12, are present.
        WriteFile(m_strPkg, BuildPackage(14));
    }
    void TearDown() override
    {
        g_stTablePaths = g_stTableDefaultPaths;
        g_stDevinfoPaths = g_stDevinfoDefaultPaths;
        fs::remove_all(m_strDir);
    }
    // With nullptr the model file is removed; removing one that is already absent is no error.
    void SetModel(const char *pszModel)
    {
        if (pszModel == nullptr) {
            fs::remove(m_strModel);
        } else {
            WriteFile(m_strModel, std::string(pszModel) + "\n");
        }
    }

    std::string m_strDir;
    std::string m_strPkg;
    std::string m_strOut;
    std::string m_strModel;
};

TEST_F(TableRoadTest, TheEntryOfEachModel)
{
    // The near misses matter here: "@12" is only the beginning of "@128" and "@64X" goes on after
    // "@64", and both must get the default table, so a comparison by prefix would fail.
    struct {
        const char *pszModel; // nullptr: the model cannot be read ("Unknown")
        const char *pszTable;
    } const astCases[] = {
        {"RCX-Q900-T12@128", "alternative partition table"},
        {"RCX-Q900-T12@64", "alternative partition table"},
        {"RCX-Q900-T12@64X", "default partition table"},
        {"RCX-Q900-T12@12", "default partition table"},
        {"RCX740-32", "default partition table"},
        {nullptr, "default partition table"},
    };
    for (const auto &stCase : astCases) {
        SetModel(stCase.pszModel);
        // Several cases in a row expect the same text, so a file left by the case before could
        // pass for this one's output.
        fs::remove(m_strOut);
        EXPECT_EQ(UPDATE_HandleTable(), 0) << (stCase.pszModel ? stCase.pszModel : "(unknown)");
        EXPECT_EQ(ReadFile(m_strOut), stCase.pszTable) << (stCase.pszModel ? stCase.pszModel : "(unknown)");
    }
}

TEST_F(TableRoadTest, AnEntryThePackageDoesNotHoldIsNeverRead)
{
    // Twelve entries: index 12 lies past the end of the table.
    WriteFile(m_strPkg, BuildPackage(12));
    SetModel("RCX-Q900-T12@64");
    EXPECT_EQ(UPDATE_HandleTable(), -1);
    // A refused entry must not leave even an empty output file behind.
    EXPECT_FALSE(fs::exists(m_strOut));

    // The default entry of the same package is there.
    SetModel("RCX740-64");
    EXPECT_EQ(UPDATE_HandleTable(), 0);
    EXPECT_EQ(ReadFile(m_strOut), "default partition table");
}

TEST_F(TableRoadTest, NoPackage)
{
    fs::remove(m_strPkg);
    SetModel("RCX740-64");
    EXPECT_EQ(UPDATE_HandleTable(), -1);
    EXPECT_FALSE(fs::exists(m_strOut));
}

// The package is read only when nobody else can change or replace it between the reads: the running
// user's own file, writable by nobody else, with no name but its own and the step links that the image
// loop makes in its folder.
TEST_F(TableRoadTest, OnlyAPackageNobodyElseCanChangeIsRead)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to give the package to another user";
    // The set-up lines vary the owner, the mode, the number and names of hard links, and the file
    // type. The symbolic link is refused although its target is the run's own file.
    struct {
        const char *pszWhat;
        const char *pszSetup; // shell lines run in the package's folder
        int iResult;
    } const astCases[] = {
        {"own file", "chmod 600 Program.bin", 0},
        {"with the step link of all", "ln Program.bin lnAll.bin", 0},
        {"with the step link of one image", "ln Program.bin lnuImage.bin", 0},
        {"another user's file", "chown 1000 Program.bin", -1},
        {"writable by the group", "chmod 664 Program.bin", -1},
        {"with a name of another kind", "ln Program.bin copy.bin", -1},
        {"with a step link and one more name", "ln Program.bin lnAll.bin; ln Program.bin copy.bin", -1},
        {"a link to the package", "mv Program.bin real.bin; ln -s real.bin Program.bin", -1},
        {"a fifo", "rm Program.bin; mkfifo Program.bin", -1},
    };
    for (const auto &stCase : astCases) {
        // Links, owners and modes from the case before would spoil the next one. The folder is
        // made again under the same name, so the global paths stay valid.
        fs::remove_all(m_strDir);
        fs::create_directory(m_strDir);
        WriteFile(m_strPkg, BuildPackage(14));
        SetModel("RCX740-64");
        // The braces put all the set-up lines behind the cd: without them, a line after a
        // semicolon would run in the test's current folder if cd failed. The status checked is
        // that of the last line in the group.
        ASSERT_EQ(system(("cd '" + m_strDir + "' && { " + stCase.pszSetup + "; }").c_str()), 0) << stCase.pszWhat;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_HandleTable(), stCase.iResult) << stCase.pszWhat;
        // Fetched in the accepted cases too, since a capture must end before the next round starts
        // another.
        const std::string strOut = testing::internal::GetCapturedStdout();
        if (stCase.iResult == 0) {
            EXPECT_EQ(ReadFile(m_strOut), "default partition table") << stCase.pszWhat;
        } else {
            EXPECT_FALSE(fs::exists(m_strOut)) << stCase.pszWhat;
            EXPECT_EQ(strOut, m_strPkg + " is not a file of this run's own that nobody else can change, no partition "
                                         "table extracted\n")
                << stCase.pszWhat;
        }
    }
}

TEST_F(TableRoadTest, ReplaceTableGivesTheExtractionsCode)
{
    // A hand-made entry covering the first 7 of the 23 bytes of entry 0's body, so the output
    // "default" shows that the length given bounds the copy.
    UPDATE_FILE_S stFile{};
    stFile.FileOffset = UPDATE_HEAD_AREA_LEN;
    stFile.FileLength = 7;
    EXPECT_EQ(UPDATE_ReplaceTable(&stFile, m_strPkg.c_str()), 0);
    EXPECT_EQ(ReadFile(m_strOut), "default");
    EXPECT_EQ(UPDATE_ReplaceTable(&stFile, (m_strDir + "/missing.bin").c_str()), UPDATE_ERR_OPEN);
}

TEST_F(TableRoadTest, TheParserEndsTheProcessWithZero)
{
    SetModel("RCX-Q900-T12@128");
    const char *apszArgs[] = {"update", "-table", "-tftp", "no-address", "garbage"};
    // The statement runs in a child process, so the exit ends only the child, and the file it
    // wrote is still on disk for the check below. If UPDATE_ParseArgs returned instead, the test
    // would fail.
    EXPECT_EXIT(
        {
            UPDATE_OPTION_S stOption{};
            char szLeftover[UPDATE_LEFTOVER_LEN] = {};
            (void)UPDATE_ParseArgs(5, const_cast<char **>(apszArgs), &stOption, szLeftover);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(m_strOut), "alternative partition table");

    // Also when nothing can be extracted.
    fs::remove(m_strOut);
    fs::remove(m_strPkg);
    // With a count of 2 the parser gets only "update" and "-table". UPDATE_HandleTable gives -1
    // without a package, as NoPackage shows, yet the process status expected is still 0.
    EXPECT_EXIT(
        {
            UPDATE_OPTION_S stOption{};
            char szLeftover[UPDATE_LEFTOVER_LEN] = {};
            (void)UPDATE_ParseArgs(2, const_cast<char **>(apszArgs), &stOption, szLeftover);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(m_strOut));
}

} // namespace
