// The image loop with a stand-in driver, the step's hard link, and the success report.
#define UPDATE_LOG_UNIT "update_comm"
#include "update_log.h"
#include "accept.h"
#include "engine.h"
#include "image_loop.h"
#include "update.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using STEP_S = std::pair<std::string, uint64_t>; // step name, step mask as the driver saw it

// FakeDriver receives just the task and the link record, so what it saw has to be kept outside the
// fixture. SetUp clears the list, and the table tests clear it again for each case; otherwise the
// steps of one case would show up in the comparison of the next.
std::vector<STEP_S> g_vecSteps;
std::map<std::string, int> g_mapResults; // result by step name; 0 when not listed

int FakeDriver(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink)
{
    // Every step has to start with an unset link record. A mark or name left over from the step
    // before would look like a link that this step had made.
    EXPECT_EQ(pstLink->iLinked, 0);
    EXPECT_EQ(pstLink->szLinkName[0], '\0');
    // The pair takes the name as a std::string, so the record keeps its text when the task is
    // changed for the next step.
    g_vecSteps.emplace_back(pstTask->pszImageName, pstTask->ulTaskMask);
    auto it = g_mapResults.find(pstTask->pszImageName);
    return it != g_mapResults.end() ? it->second : 0;
}

class ImageLoopTest : public testing::Test {
protected:
    void SetUp() override
    {
        // While this hook is set, FUNC_System passes commands to the lambda and no shell is
        // started, so every command issued that way seems to succeed.
        FUNC_SetSystemHook([](const char *) { return 0; });
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
        UPDATE_SetImagesHook(FakeDriver);
        g_vecSteps.clear();
        g_mapResults.clear();
        // The task holds a pointer to the option member. Changing stOption.usUpdateType is
        // therefore enough to give the loop a new request, and the task need not be set up again.
        stTask.pstOption = &stOption;
        stTask.pszBinFile = "/tmp/Program.bin";
    }
    void TearDown() override
    {
        // Both hooks outlive the fixture, so they are taken out here; a later test in the same
        // program would otherwise still run against them.
        UPDATE_SetImagesHook(nullptr);
        FUNC_SetSystemHook(nullptr);
    }

    UPDATE_OPTION_S stOption{};
    UPDATE_TASK_S stTask{};
};

struct LOOP_CASE_S {
    const char *pszName;
    uint16_t usUpdateType;
    std::vector<STEP_S> vecSteps;
};

TEST_F(ImageLoopTest, StepsOfARequest)
{
    // The bits 0x20, 0x2 and 0x1 together make one All.bin step, and what remains gets steps of
    // its own in ascending bit order: 0x27 gives All.bin with 0x23, then Uboot.bin with 0x4. Bit
    // 0x40 is no step but is added to the mask of each one, so 0x43 gives 0x41 and 0x42, and 0x40
    // alone gives an empty list.
    const LOOP_CASE_S astCases[] = {
        {"all", 0x23, {{"All.bin", 0x23}}},
        {"all, fresh run", 0x63, {{"All.bin", 0x63}}},
        {"all and u-boot", 0x27, {{"All.bin", 0x23}, {"Uboot.bin", 0x4}}},
        {"uImage and program", 0x3, {{"uImage.bin", 0x1}, {"Program.bin", 0x2}}},
        {"uImage and program, fresh run", 0x43, {{"uImage.bin", 0x41}, {"Program.bin", 0x42}}},
        {"u-boot, config, boot logo", 0x1c, {{"Uboot.bin", 0x4}, {"Config.bin", 0x8}, {"Bootlog.bin", 0x10}}},
        {"slave program and uImage", 0x401, {{"uImage.bin", 0x1}, {"SlaveProgram.bin", 0x400}}},
        {"oem, slave u-boot, slave kernel", 0x380,
         {{"Oem.bin", 0x80}, {"SlaveUboot.bin", 0x100}, {"SlaveKernel.bin", 0x200}}},
        {"only the fresh-run bit", 0x40, {}},
        {"TV configuration is never a step", 0x800, {}},
        {"nothing", 0x0, {}},
    };
    for (const LOOP_CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_vecSteps.clear();
        stOption.usUpdateType = stCase.usUpdateType;
        EXPECT_EQ(UPDATE_UpdateByMask(&stTask), 0);
        // The vectors are compared element by element, so a wrong order fails just like a wrong
        // name or mask.
        EXPECT_EQ(g_vecSteps, stCase.vecSteps);
    }
}

TEST_F(ImageLoopTest, StopsAtTheFirstFailedStep)
{
    // The request 0xd is 0x1 + 0x4 + 0x8. The failure of 0x4 must keep 0x8 from being reached, so
    // two steps are expected. The result 255 shows that a positive value counts as a failure just
    // as a negative one does.
    struct {
        const char *pszName;
        uint16_t usUpdateType;
        const char *pszFailing;
        int iResult;
        std::vector<STEP_S> vecSteps;
    } astCases[] = {
        {"u-boot fails between uImage and config", 0xd, "Uboot.bin", -6, {{"uImage.bin", 0x1}, {"Uboot.bin", 0x4}}},
        {"all fails before u-boot", 0x27, "All.bin", -9, {{"All.bin", 0x23}}},
        {"first single step fails", 0x3, "uImage.bin", 255, {{"uImage.bin", 0x1}}},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_vecSteps.clear();
        // Assigning the whole map drops the failure set by the case before, so exactly one image
        // fails per case.
        g_mapResults = {{stCase.pszFailing, stCase.iResult}};
        stOption.usUpdateType = stCase.usUpdateType;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_UpdateByMask(&stTask), stCase.iResult);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "update " + std::string(stCase.pszFailing) + " failed! ulRet=" + std::to_string(stCase.iResult));
        EXPECT_EQ(g_vecSteps, stCase.vecSteps);
    }
}

// A fresh run of an enciphered package in several steps: the packaged updater of the first step has
// deciphered the package in place, so a later step's check fails; that failure says why, on a line
// of its own ahead of the step's failure message.
TEST_F(ImageLoopTest, ALaterStepOfAnEncipheredFreshRunSaysWhyItsCheckFails)
{
    const std::string strWhy = "update Uboot.bin failed: the packaged updater of the step before deciphered the "
                               "package in place, so it no longer passes its check; update these images with a run "
                               "of their own\nupdate Uboot.bin failed! ulRet=";
    struct {
        const char *pszName;
        uint16_t usUpdateType;
        const char *pszFlag;
        const char *pszFailing;
        int iResult;
        bool bWhy;
    } astCases[] = {
        {"all u-boot, fresh, CRC", 0x67, "ECI", "Uboot.bin", -9, true},
        {"all u-boot, fresh, signature (forced)", 0x67, "ECI", "Uboot.bin", -12, true},
        {"plain package", 0x67, "", "Uboot.bin", -9, false},
        {"not fresh: the package was verified once", 0x27, "ECI", "Uboot.bin", -9, false},
        {"another failure", 0x67, "ECI", "Uboot.bin", -6, false},
        {"the first step's own check", 0x67, "ECI", "All.bin", -9, false},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_mapResults = {{stCase.pszFailing, stCase.iResult}};
        stOption.usUpdateType = stCase.usUpdateType;
        snprintf(g_szEncryptFlag, sizeof(g_szEncryptFlag), "%s", stCase.pszFlag);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_UpdateByMask(&stTask), stCase.iResult);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(strOut.find(strWhy) != std::string::npos, stCase.bWhy) << strOut;
    }
    g_szEncryptFlag[0] = '\0';
}

// A scratch directory holding a package, for the hard link of a step.
class LinkTest : public ImageLoopTest {
protected:
    void SetUp() override
    {
        // The base part installs the hooks and fills the task before the scratch directory is
        // made.
        ImageLoopTest::SetUp();
        // mkdtemp writes the final name into szDir, so both paths can be built only after this
        // call.
        ASSERT_NE(mkdtemp(szDir), nullptr);
        strBin = std::string(szDir) + "/Program.bin";
        strLink = std::string(szDir) + "/lnAll.bin";
        FILE *pf = fopen(strBin.c_str(), "w");
        ASSERT_NE(pf, nullptr);
        fputs("package", pf);
        fclose(pf);
    }
    void TearDown() override
    {
        // rmdir removes an empty directory only, so both names have to go first. Either may be
        // missing by now, in which case its unlink simply fails.
        unlink(strBin.c_str());
        unlink(strLink.c_str());
        rmdir(szDir);
        ImageLoopTest::TearDown();
    }

    static std::string ReadFile(const std::string &strPath)
    {
        FILE *pf = fopen(strPath.c_str(), "r");
        if (pf == nullptr) {
            // A marker text keeps a missing file apart from an empty one, which would give an
            // empty string.
            return "<missing>";
        }
        char acBuf[64] = {};
        size_t ulRead = fread(acBuf, 1, sizeof(acBuf) - 1, pf);
        fclose(pf);
        return std::string(acBuf, ulRead);
    }

    char szDir[32] = "/tmp/image_loop_XXXXXX";
    std::string strBin;
    std::string strLink;
};

// The driver gets no argument for the directory or for whether to remove the package, so the test
// passes both through these globals and sets them before each run.
std::string g_strLinkDir;
bool g_bRemovePackage = false;

// Stands in for the relaunch road: links the package, then the packaged updater removes its name.
int LinkingDriver(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink)
{
    // For All.bin this gives the path lnAll.bin in the scratch directory, the same one the fixture
    // keeps in strLink.
    snprintf(pstLink->szLinkName, sizeof(pstLink->szLinkName), "%s/ln%s", g_strLinkDir.c_str(), pstTask->pszImageName);
    snprintf(pstLink->szBinName, sizeof(pstLink->szBinName), "%s/%s", g_strLinkDir.c_str(), "Program.bin");
    if (UPDATE_CreateLink(pstLink) != 0) {
        return -1;
    }
    // The mark is set only once the link exists. It tells UPDATE_UpdateOne that there is a name to
    // move back after the step.
    pstLink->iLinked = 1;
    if (g_bRemovePackage) {
        // The content survives this, because a file lives as long as one name still refers to it,
        // here the link.
        unlink(pstLink->szBinName);
    }
    // A nonzero result shows that the rename takes place after a failed step too and that the
    // result is passed on unchanged.
    return 7;
}

TEST_F(LinkTest, LinkIsRenamedBackAfterTheStepWhateverItsResult)
{
    g_strLinkDir = szDir;
    // The second round needs the package that the first one removed, so it also depends on the
    // rename having brought Program.bin back.
    for (bool bRemove : {true, false}) {
        SCOPED_TRACE(bRemove ? "package name removed meanwhile" : "package name kept");
        g_bRemovePackage = bRemove;
        UPDATE_SetImagesHook(LinkingDriver);
        stTask.ulTaskMask = UPDATE_TYPE_ALL;
        stTask.pszImageName = "All.bin";
        EXPECT_EQ(UPDATE_UpdateOne(&stTask), 7);
        EXPECT_EQ(ReadFile(strBin), "package");
        // A rename onto a name that is still a link to the same file leaves both names in place.
        EXPECT_EQ(access(strLink.c_str(), F_OK) == 0, !bRemove);
        // UPDATE_CreateLink refuses a name that exists, so a link still in place has to go before
        // another round could make it again.
        unlink(strLink.c_str());
    }
}

TEST_F(LinkTest, CreateLink)
{
    UPDATE_LINK_S stLink{};
    snprintf(stLink.szLinkName, sizeof(stLink.szLinkName), "%s", strLink.c_str());
    snprintf(stLink.szBinName, sizeof(stLink.szBinName), "%s", strBin.c_str());
    EXPECT_EQ(UPDATE_CreateLink(&stLink), 0);
    struct stat stBin {};
    struct stat stLinked {};
    ASSERT_EQ(stat(strBin.c_str(), &stBin), 0);
    ASSERT_EQ(stat(strLink.c_str(), &stLinked), 0);
    // The same inode number means two names for one file, which a copy would not give.
    EXPECT_EQ(stBin.st_ino, stLinked.st_ino);

    // The name exists already.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CreateLink(&stLink), -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    // rfind with position 0 succeeds only for a match at the very start, so this is a prefix test
    // that leaves the error text after it open.
    EXPECT_EQ(strOut.rfind("failed to create hard link " + strLink + " for " + strBin + ", error ", 0), 0u) << strOut;
}

TEST_F(LinkTest, FailedRenameKeepsTheStepsResult)
{
    // This driver reports a link it never made, in a directory that does not exist, so the rename
    // afterwards must fail. The step's own 0 has to be returned all the same, with the failure
    // showing up in the printed message alone.
    UPDATE_SetImagesHook([](UPDATE_TASK_S *, UPDATE_LINK_S *pstLink) {
        snprintf(pstLink->szLinkName, sizeof(pstLink->szLinkName), "%s", "/nonexistent/dir/lnUboot.bin");
        snprintf(pstLink->szBinName, sizeof(pstLink->szBinName), "%s", "/nonexistent/dir/Program.bin");
        pstLink->iLinked = 1;
        return 0;
    });
    stTask.ulTaskMask = UPDATE_TYPE_UBOOT;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_UpdateOne(&stTask), 0);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut.rfind("failed to rename /nonexistent/dir/lnUboot.bin to /nonexistent/dir/Program.bin, error: ", 0),
              0u)
        << strOut;
}

TEST_F(ImageLoopTest, SuccessReport)
{
    // The single "all" line needs 0x20, 0x2 and 0x1 together. With 0x22 the 0x1 is missing, so
    // program and activex are reported one by one. The messages carry no line end, so several of
    // them run together in the captured text.
    const struct {
        uint16_t usUpdateType;
        const char *pszExpected;
    } astCases[] = {
        {0x63, ""}, // a fresh run: its packaged updater reports
        {0x41, ""},
        {0x23, "update all success!"},
        {0x27, "update all success!"}, // "all" and more: only the one line
        {0x5, "update uImage success!update uboot success!"},
        {0x18, "update config success!update bootlogo success!"},
        {0x22, "update program success!update activex success!"},
        {0x780, "update oem success!update slave_uboot success!update slave_kernel success!update slave_program "
                "success!"},
        {0x800, ""},
    };
    for (const auto &stCase : astCases) {
        // The trace shows the mask in decimal, so a failure of the 0x63 case is listed as 99.
        SCOPED_TRACE(stCase.usUpdateType);
        stOption.usUpdateType = stCase.usUpdateType;
        testing::internal::CaptureStdout();
        UPDATE_ReportSuccess(&stOption);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszExpected);
    }
}

} // namespace
