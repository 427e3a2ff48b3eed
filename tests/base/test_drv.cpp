// The driver call: DRV_SysCtl is found in the driver library at run time; without it the call fails
// and leaves the answer as it was.
#include "drv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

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

TEST_F(DrvSysCtlTest, DefaultLibraryIsLookedUpOnTheLibraryPath)
{
    void *pvLib = dlopen(UPDATE_DRV_LIBRARY, RTLD_NOW);
    if (pvLib != nullptr) {
        dlclose(pvLib);
        GTEST_SKIP() << "this host has a " UPDATE_DRV_LIBRARY;
    }
    char cAnswer = '?';
    EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_BOARD_ID, &cAnswer), UPDATE_ERR_FAIL);
    EXPECT_EQ(cAnswer, '?');
    // Once pointed at a library the same call succeeds: the lookup is not remembered as failed.
    FUNC_SetDrvLibrary(UPDATE_TEST_LIBDRIVER);
    EXPECT_EQ(FUNC_DrvSysCtl(UPDATE_DRV_REQ_BOARD_ID, &cAnswer), 0);
    EXPECT_EQ(cAnswer, '1');
}
} // namespace
