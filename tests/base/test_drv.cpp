// The driver call: DRV_SysCtl is found in the driver library at run time; without it the call fails
// and leaves the answer as it was.
#include "drv.h"
#include "test_util.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
class DrvSysCtlTest : public ::testing::Test {
protected:
    void TearDown() override { FUNC_SetDrvLibrary(nullptr); }
};

TEST_F(DrvSysCtlTest, AnswersAreTheReplysFirstByte)
{
    FUNC_SetDrvLibrary(UPDATE_TEST_LIBDRIVER);
    struct {
        unsigned int uiRequest;
        char cAnswer;
    } const astCases[] = {{UPDATE_DRV_REQ_HW_TYPE, 'B'}, {UPDATE_DRV_REQ_BOARD_ID, '1'}};
    for (const auto &stCase : astCases) {
        char cAnswer = '?';
        EXPECT_EQ(FUNC_DrvSysCtl(stCase.uiRequest, &cAnswer), 0) << std::hex << stCase.uiRequest;
        EXPECT_EQ(cAnswer, stCase.cAnswer) << std::hex << stCase.uiRequest;
    }
}

TEST_F(DrvSysCtlTest, DriverRefusalIsPassedOnAndAnswerUntouched)
{
    FUNC_SetDrvLibrary(UPDATE_TEST_LIBDRIVER);
    char cAnswer = '?';
    EXPECT_EQ(FUNC_DrvSysCtl(0x9999, &cAnswer), 7);
    EXPECT_EQ(cAnswer, '?');
}

TEST_F(DrvSysCtlTest, DeviceWithoutUsableLibraryFails)
{
    // No such library file, and a library without the entry.
    for (const char *pszLib : {"/nonexistent/libdriver.so", "libm.so.6"}) {
        FUNC_SetDrvLibrary(pszLib);
        char cAnswer = '?';
        EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_HW_TYPE, &cAnswer), UPDATE_ERR_FAIL) << pszLib;
        EXPECT_EQ(cAnswer, '?') << pszLib;
    }
}

// The default library is looked up by its name alone, which a library already loaded in the process
// answers whatever the library path says: the test driver, loaded by the other tests, is one. So the
// lookup runs in a fresh process, this test binary started again for this test alone, with the mode
// below in its environment and the library path that the mode needs.
const char *const LOOKUP_MODE = "TEST_DRV_LOOKUP_MODE";
const char *const LOOKUP_TEST = "DrvSysCtlTest.DefaultLibraryIsLookedUpOnTheLibraryPath";

// In the fresh process. "found": the library path holds the test driver. "absent": it holds no driver.
void RunDefaultLookup(const std::string &strMode)
{
    char cAnswer = '?';
    if (strMode == "found") {
        EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_BOARD_ID, &cAnswer), 0);
        EXPECT_EQ(cAnswer, '1');
        // Pointed elsewhere and back: the default is what is looked up again.
        FUNC_SetDrvLibrary("/nonexistent/libdriver.so");
        cAnswer = '?';
        EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_HW_TYPE, &cAnswer), UPDATE_ERR_FAIL);
        FUNC_SetDrvLibrary(nullptr);
        EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_HW_TYPE, &cAnswer), 0);
        EXPECT_EQ(cAnswer, 'B');
        return;
    }
    ASSERT_EQ(strMode, "absent");
    void *pvLib = dlopen(UPDATE_DRV_LIBRARY, RTLD_NOW);
    if (pvLib != nullptr) {
        dlclose(pvLib);
        GTEST_SKIP() << "this host has a " UPDATE_DRV_LIBRARY;
    }
    EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_BOARD_ID, &cAnswer), UPDATE_ERR_FAIL);
    EXPECT_EQ(cAnswer, '?');
    // Once pointed at a library the same call succeeds: the lookup is not remembered as failed.
    FUNC_SetDrvLibrary(UPDATE_TEST_LIBDRIVER);
    EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_BOARD_ID, &cAnswer), 0);
    EXPECT_EQ(cAnswer, '1');
}

// Starts this test alone in a fresh process with the mode and the library path; what it printed and
// how it ended. Neither GoogleTest's settings (its report file is this process's) nor the test driver's
// answers are handed on.
test_util::CHILD_RUN_S RunLookupProcess(const std::string &strMode, const std::string &strLibraryPath)
{
    std::vector<std::string> vecEnv = {std::string(LOOKUP_MODE) + "=" + strMode,
                                       "LD_LIBRARY_PATH=" + strLibraryPath};
    for (char **ppszVar = environ; *ppszVar != nullptr; ++ppszVar) {
        const std::string strVar = *ppszVar;
        if (strVar.rfind("GTEST_", 0) != 0 && strVar.rfind("LD_LIBRARY_PATH=", 0) != 0 &&
            strVar.rfind("TEST_DRV_", 0) != 0) {
            vecEnv.push_back(strVar);
        }
    }
    const std::string strFilter = std::string("--gtest_filter=") + LOOKUP_TEST;
    std::vector<char *> vecArgv = {const_cast<char *>("test_base"), const_cast<char *>(strFilter.c_str()), nullptr};
    std::vector<char *> vecEnvp;
    for (std::string &strVar : vecEnv) {
        vecEnvp.push_back(&strVar[0]);
    }
    vecEnvp.push_back(nullptr);
    return test_util::RunInChild([&] {
        execve("/proc/self/exe", vecArgv.data(), vecEnvp.data());
        return 127;
    });
}

TEST_F(DrvSysCtlTest, DefaultLibraryIsLookedUpOnTheLibraryPath)
{
    if (const char *pszMode = getenv(LOOKUP_MODE)) {
        RunDefaultLookup(pszMode);
        return;
    }
    const std::string strDriverDir = std::filesystem::path(UPDATE_TEST_LIBDRIVER).parent_path().string();
    const test_util::CHILD_RUN_S stFound = RunLookupProcess("found", strDriverDir);
    EXPECT_EQ(stFound.iStatus, 0) << stFound.strOut;
    EXPECT_NE(stFound.strOut.find("[  PASSED  ] 1 test."), std::string::npos) << stFound.strOut;

    const test_util::CHILD_RUN_S stAbsent = RunLookupProcess("absent", "/nonexistent");
    EXPECT_EQ(stAbsent.iStatus, 0) << stAbsent.strOut;
    if (stAbsent.strOut.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << "this host has a " UPDATE_DRV_LIBRARY;
    }
    EXPECT_NE(stAbsent.strOut.find("[  PASSED  ] 1 test."), std::string::npos) << stAbsent.strOut;
}
} // namespace
