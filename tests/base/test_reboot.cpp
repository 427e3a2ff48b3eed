// The reboot line: the device's reboot program is named in it only when no other user can have made
// or changed the file.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using namespace test_util;

TEST(RebootLine, TheDevicesLineAsItStands)
{
    EXPECT_STREQ(UPDATE_REBOOT_CMD, "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test");
}

class RebootLineTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/reboot_testXXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_strProgram = m_strDir + "/reboot";
        UPDATE_SetRebootProgram(m_strProgram.c_str());
        m_pfLog = tmpfile();
        ASSERT_NE(m_pfLog, nullptr);
        g_pfUpdateLog = m_pfLog;
    }
    void TearDown() override
    {
        g_pfUpdateLog = nullptr;
        fclose(m_pfLog);
        UPDATE_SetRebootProgram(nullptr);
        std::filesystem::remove_all(m_strDir);
    }
    void PutProgram(mode_t uiMode)
    {
        WriteFile(m_strProgram, "#!/bin/sh\necho rebooting\n");
        ASSERT_EQ(chmod(m_strProgram.c_str(), uiMode), 0);
    }

    std::string m_strDir, m_strProgram;
    FILE *m_pfLog = nullptr;
};

// The program is run first when it is this user's own regular file with one name that nobody else may
// write; in every other case the line goes on without it, with its pauses, the system's reboot and the
// board reset, and the run log says why.
TEST_F(RebootLineTest, TheProgramIsRunOnlyWhenNoOtherUserCanHaveMadeOrChangedIt)
{
    const std::string strWith = "sleep 3;" + m_strProgram + ";sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
    const std::string strWithout = "sleep 3;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
    const std::string strTarget = m_strDir + "/elsewhere";
    struct {
        const char *pszWhat;
        std::function<void()> fnPlant;
        bool bRun;
        const char *pszWhy; // in the run log when not run
        bool bNeedsRoot;
    } const astCases[] = {
        {"own, 0755", [&] { PutProgram(0755); }, true, nullptr, false},
        {"own, 0700", [&] { PutProgram(0700); }, true, nullptr, false},
        {"missing", [] {}, false, "No such file or directory", false},
        {"another user's", [&] { PutProgram(0755); ASSERT_EQ(chown(m_strProgram.c_str(), 1000, 1000), 0); }, false,
         "it belongs to uid 1000", true},
        {"writable by the group", [&] { PutProgram(0775); }, false, "other users may write it (mode 0775)", false},
        {"writable by all", [&] { PutProgram(0777); }, false, "other users may write it (mode 0777)", false},
        {"a second name",
         [&] {
             PutProgram(0755);
             ASSERT_EQ(link(m_strProgram.c_str(), strTarget.c_str()), 0);
         },
         false, "it has 2 names", false},
        {"a link to an own program",
         [&] {
             WriteFile(strTarget, "#!/bin/sh\n");
             ASSERT_EQ(chmod(strTarget.c_str(), 0755), 0);
             ASSERT_EQ(symlink(strTarget.c_str(), m_strProgram.c_str()), 0);
         },
         false, "not a regular file", false},
        {"a folder", [&] { ASSERT_EQ(mkdir(m_strProgram.c_str(), 0755), 0); }, false, "not a regular file", false},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszWhat);
        if (stCase.bNeedsRoot && geteuid() != 0) {
            continue;
        }
        std::filesystem::remove_all(m_strProgram);
        std::filesystem::remove(strTarget);
        stCase.fnPlant();
        rewind(m_pfLog);
        ASSERT_EQ(ftruncate(fileno(m_pfLog), 0), 0);
        EXPECT_EQ(UPDATE_GetRebootCmd(), stCase.bRun ? strWith : strWithout);
        const std::string strLog = ReadLogText(m_pfLog);
        if (stCase.bRun) {
            EXPECT_EQ(strLog, "");
        } else {
            EXPECT_EQ(strLog, "reboot program " + m_strProgram + " not run: " + stCase.pszWhy + "\n");
        }
    }
}

} // namespace
