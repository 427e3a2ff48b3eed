// Package acceptance over a table of heads, model lists and installed versions.
#include "accept.h"
#include "devinfo.h"
#include "update.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Points the device-information paths at files in a private directory. A case writes the device's
// model and versions there with Device, then asks for a verdict with Check, which leaves the
// rewritten head in m_szHead and the printed text in m_strOut.
class AcceptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char szDir[] = "/tmp/accept_test_XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
        m_strBoard = m_strDir + "/board_type";
        m_strVersion = m_strDir + "/version";
        m_stSaved = g_stDevinfoPaths;
        // The global keeps bare pointers into these strings, so the members must not change until
        // TearDown has put the saved paths back.
        g_stDevinfoPaths.pszBoardType = m_strBoard.c_str();
        g_stDevinfoPaths.pszVersionFile = m_strVersion.c_str();
        // Both version paths name one file, so until Device has run there is no version to find by
        // either of them.
        g_stDevinfoPaths.pszVersionAlt = m_strVersion.c_str();
        // Acceptance leaves results in these globals; clearing them keeps one test's marker or key
        // factor from satisfying the next.
        memset(g_szEncryptFlag, 0, sizeof(g_szEncryptFlag));
        memset(g_szKeyFactor, 0, sizeof(g_szKeyFactor));
    }
    void TearDown() override
    {
        g_stDevinfoPaths = m_stSaved;
        std::string strCmd = "rm -rf " + m_strDir;
        (void)system(strCmd.c_str());
    }
    // Mode "w" truncates, so a table can call this once per row. The NEW and BUILD lines stay
    // fixed; the rows vary only the model, PUB and INN.
    void Device(const char *pszModel, const char *pszPub, const char *pszInn)
    {
        FILE *pf = fopen(m_strBoard.c_str(), "w");
        fprintf(pf, "%s\n", pszModel);
        fclose(pf);
        pf = fopen(m_strVersion.c_str(), "w");
        fprintf(pf, "PUB: %s\nNEW: V9\nINN: %s\nBUILD: 2024-01-02 10:11:12\n", pszPub, pszInn);
        fclose(pf);
    }
    // Copies head and list into fixed buffers as raw bytes. Shorter text ends in zeros, while
    // longer text is cut at the buffer's size and has no terminator at all, which is how the two
    // "without terminator" rows get their input.
    int Check(uint16_t usForce, uint16_t usCheck, uint16_t usType, const std::string &strHead, const std::string &strList,
              uint32_t *pulCrc)
    {
        // The call may rewrite the head, and a shorter text would leave the tail of the previous
        // one, so both buffers start from zero each time.
        memset(m_szHead, 0, sizeof(m_szHead));
        memset(m_szList, 0, sizeof(m_szList));
        memcpy(m_szHead, strHead.data(), std::min(strHead.size(), sizeof(m_szHead)));
        memcpy(m_szList, strList.data(), std::min(strList.size(), sizeof(m_szList)));
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CheckUpdateValid(usForce, usCheck, usType, m_szHead, m_szList, pulCrc);
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    std::string m_strDir, m_strBoard, m_strVersion, m_strOut;
    DEVINFO_PATHS_S m_stSaved{};
    // The head row of 329 characters fills the 256 bytes completely, and the list row of 1410
    // characters fills the 1280.
    char m_szHead[256]{};
    char m_szList[1280]{};
};

// Public versions in the version grammar: letter, type head, two digits ("ABC13" is newer than "ABC12").
const char *const HEAD = "MBXQT710P204K01 V5.0.0$f1$ABC13$1234$X86$ECI$";

// Counting the '$' fields from 0, the CRC is field 3, the marker field 5, and the key factor joins
// fields 0, 2 and 4 with nothing between them. The model is second in the list, so the search has
// to go past the first name.
TEST_F(AcceptTest, HeadFieldsGiveCrcMarkerAndKeyFactor)
{
    Device("RCX740-32", "ABC12", "MBXQT710P204K01 V5.0.0");
    uint32_t ulCrc = 7;
    EXPECT_EQ(Check(0, 0, 0x63, HEAD, "RCX740-64$RCX740-32$", &ulCrc), 0);
    EXPECT_EQ(ulCrc, 1234u);
    EXPECT_STREQ(g_szEncryptFlag, "ECI");
    EXPECT_STREQ(g_szKeyFactor, "MBXQT710P204K01 V5.0.0ABC13X86");
    EXPECT_STREQ(m_szHead, "MBXQT710P204K01 V5.0.0"); // the head reads as its inner version afterwards
}

TEST_F(AcceptTest, HeadWithoutSeparatorsKeepsCrcAndMarker)
{
    // Only field 0: the expected CRC and the marker are not written, whatever they held.
    Device("RCX740-32", "ABC12", "MBXQT710P204K01");
    for (const char *pszMarker : {"ECI", "", "old-marker"}) {
        SCOPED_TRACE(pszMarker);
        snprintf(g_szEncryptFlag, sizeof(g_szEncryptFlag), "%s", pszMarker);
        uint32_t ulCrc = 0xDEADBEEF;
        EXPECT_EQ(Check(1, 0, 0x63, "MBXQT710P204K01 V5.0.0 ABC13 1234 X86 ECI", "RCX740-32$", &ulCrc), 0) << m_strOut;
        EXPECT_EQ(ulCrc, 0xDEADBEEFu);
        EXPECT_STREQ(g_szEncryptFlag, pszMarker);
        EXPECT_STREQ(g_szKeyFactor, "MBXQT710P204K01 V5.0.0 ABC13 1234 X86 ECI"); // field 0 alone
        EXPECT_STREQ(m_szHead, "MBXQT710P204K01 V5.0.0 ABC13 1234 X86 ECI");
    }
}

// What the console shows of each refusal. A package is refused with its own message and none of the
// others; an accepted one shows none of them.
const char *const NOT_COMPATIBLE = "Board type is not compatible.";
const char *const NOT_NEWER = "Local version bigger than or equal as update version, not need update!";
const char *const OTHER_LINE = ", but New version is ";

void ExpectRefusalMessage(const std::string &strOut, const std::string &strRefusal)
{
    EXPECT_NE(strOut.find(strRefusal), std::string::npos) << strOut;
    for (const char *pszMessage : {NOT_COMPATIBLE, NOT_NEWER, OTHER_LINE}) {
        if (strRefusal.find(pszMessage) == std::string::npos) {
            EXPECT_EQ(strOut.find(pszMessage), std::string::npos) << strOut;
        }
    }
}

TEST_F(AcceptTest, TableOfDecisions)
{
    struct {
        const char *pszName;
        const char *pszModel;
        const char *pszLocalPub;
        const char *pszLocalInn;
        uint16_t usForce, usCheck, usType;
        std::string strHead;
        std::string strList;
        int iRet;
        std::string strOut; // the refusal message, empty when accepted
    } astCase[] = {
        {"model absent", "RCX740-128", "ABC12", "MBXQT710P204K01", 0, 0, 0x63, HEAD, "RCX740-64$RCX740-32$", -8,
         NOT_COMPATIBLE},
        {"model absent even forced", "RCX740-128", "ABC12", "MBXQT710P204K01", 1, 0, 0x23, HEAD, "RCX740-64$", -8,
         NOT_COMPATIBLE},
        {"first 19 characters match", "ABCDEFGHIJKLMNOPQRS-device-a", "ABC12", "MBXQT710P204K01", 0, 0, 0x63, HEAD,
         "ABCDEFGHIJKLMNOPQRS-other$", 0, ""},
        {"shorter list name matches only itself", "RCX740-3", "ABC12", "MBXQT710P204K01", 0, 0, 0x63, HEAD,
         "RCX740-32$", -8, NOT_COMPATIBLE},
        {"empty list", "RCX740-32", "ABC12", "MBXQT710P204K01", 0, 0, 0x63, HEAD, "", -8, NOT_COMPATIBLE},
        {"product line change", "RCX740-32", "ABC12", "MBXQT710P204K70", 0, 0, 0x63, HEAD, "RCX740-32$", -13,
         "Local version is MBXQT710P204K70, but New version is MBXQT710P204K01 V5.0.0\n"},
        {"product line change in the second pair", "RCX740-32", "ABC12", "MBXQT710P208K01", 0, 0, 0x63,
         "MBXQT710P208K70 V5.0.0$f1$ABC13$1234$X86$ECI$", "RCX740-32$", -13,
         "Local version is MBXQT710P208K01, but New version is MBXQT710P208K70 V5.0.0\n"},
        {"product line change forced", "RCX740-32", "ABC12", "MBXQT710P204K70", 1, 0, 0x23, HEAD, "RCX740-32$", 0, ""},
        {"other pair is allowed", "RCX740-32", "ABC12", "MBXQT710P208K70", 0, 0, 0x63, HEAD, "RCX740-32$", 0, ""},
        {"fresh run compares no versions", "RCX740-32", "ABC14", "MBXQT710P204K01", 0, 0, 0x63, HEAD, "RCX740-32$", 0,
         ""},
        {"fresh run with -check compares", "RCX740-32", "ABC14", "MBXQT710P204K01", 0, 1, 0x63, HEAD, "RCX740-32$", -7,
         NOT_NEWER},
        {"loop run: older", "RCX740-32", "ABC14", "MBXQT710P204K01", 0, 0, 0x23, HEAD, "RCX740-32$", -7, NOT_NEWER},
        {"loop run: equal", "RCX740-32", "ABC13", "MBXQT710P204K01", 0, 0, 0x23, HEAD, "RCX740-32$", -7, NOT_NEWER},
        {"loop run: newer", "RCX740-32", "ABC12", "MBXQT710P204K01", 0, 0, 0x23, HEAD, "RCX740-32$", 0, ""},
        {"loop run: older but forced", "RCX740-32", "ABC14", "MBXQT710P204K01", 1, 0, 0x23, HEAD, "RCX740-32$", 0, ""},
        {"head without terminator", "RCX740-32", "ABC12", "MBXQT710P204K01", 0, 0, 0x63,
         std::string("MBXQT710P204K01$x$V5.0.1$1$$$") + std::string(300, 'h'), "RCX740-32$", 0, ""},
        {"list without terminator", "RCX740-32", "ABC12", "MBXQT710P204K01", 0, 0, 0x63, HEAD,
         std::string("RCX740-32$") + std::string(1400, 'l'), 0, ""},
    };
    for (const auto &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        Device(stCase.pszModel, stCase.pszLocalPub, stCase.pszLocalInn);
        uint32_t ulCrc = 0;
        EXPECT_EQ(Check(stCase.usForce, stCase.usCheck, stCase.usType, stCase.strHead, stCase.strList, &ulCrc), stCase.iRet)
            << m_strOut;
        ExpectRefusalMessage(m_strOut, stCase.strOut);
    }
}

// The list holds M0 to M63, which puts TARGET in place 65, where it is not found.
TEST_F(AcceptTest, SixtyFiveNamesExamineOnlySixtyFour)
{
    Device("TARGET", "ABC12", "MBXQT710P204K01");
    std::string strList;
    for (int i = 0; i < 64; ++i) {
        strList += "M" + std::to_string(i) + "$";
    }
    uint32_t ulCrc = 0;
    EXPECT_EQ(Check(0, 0, 0x63, HEAD, strList + "TARGET$", &ulCrc), -8);
    // The four characters dropped are "M63$". That leaves 63 names, so TARGET is number 64 and is
    // found.
    EXPECT_EQ(Check(0, 0, 0x63, HEAD, strList.substr(0, strList.size() - 4) + "TARGET$", &ulCrc), 0);
}

TEST_F(AcceptTest, ExceptionNeedsAllThreeConditions)
{
    // Either of the two product-line codes of the exception, on a device that fits it, skips the list;
    // a code next to them does not.
    struct {
        const char *pszInner;
        bool bExcepted;
    } const astCode[] = {{"MBXQT710P204K11", true}, {"MBXQT710P204K10", true}, {"MBXQT710P204K12", false}};
    for (const auto &stCode : astCode) {
        SCOPED_TRACE(stCode.pszInner);
        const std::string strHead = std::string(stCode.pszInner) + " V1$f$ABC13$1$f4$$";
        uint32_t ulCrc = 0;
        Device("RCX-Q900-T12", "V5.0.0Q3", stCode.pszInner);
        EXPECT_EQ(Check(0, 0, 0x63, strHead, "OTHER$", &ulCrc), stCode.bExcepted ? 0 : -8);
        ExpectRefusalMessage(m_strOut, stCode.bExcepted ? "" : NOT_COMPATIBLE);
        Device("RCX-Q800", "V5.0.0Q3", stCode.pszInner);
        EXPECT_EQ(Check(0, 0, 0x63, strHead, "OTHER$", &ulCrc), -8);
        ExpectRefusalMessage(m_strOut, NOT_COMPATIBLE);
        Device("RCX-Q900-T12", "ABC12", stCode.pszInner);
        EXPECT_EQ(Check(0, 0, 0x63, strHead, "OTHER$", &ulCrc), -8);
        ExpectRefusalMessage(m_strOut, NOT_COMPATIBLE);
    }
}

// Device is not called, so there is no version file. The CRC keeps its 99 and the head keeps its
// '$' fields, which a successful call would have changed.
TEST_F(AcceptTest, NoVersionFileIsRefusedBeforeTheHeadIsTouched)
{
    uint32_t ulCrc = 99;
    EXPECT_EQ(Check(0, 0, 0x63, HEAD, "RCX740-32$", &ulCrc), -7);
    EXPECT_EQ(ulCrc, 99u);
    EXPECT_STREQ(m_szHead, HEAD);
}

// At most ten characters of the field count, so 12345678901 reads as 1234567890. Text that does
// not start as a number gives 0, " -1" wraps to 0xFFFFFFFF, a missing field gives 0, and the last
// field needs no closing '$'.
TEST(HeadCrc, FieldThreeAsTheHeadHoldsIt)
{
    struct {
        const char *pszHead;
        uint32_t ulCrc;
    } astCase[] = {
        {"a$b$c$4294967295$e$f$", 0xFFFFFFFFu}, {"a$b$c$12345678901$e$$", 1234567890u}, {"a$b$c$x12$e$$", 0u},
        {"a$b$c$ -1$e$$", 0xFFFFFFFFu},         {"a$b$c", 0u},                          {"a$b$c$77", 77u},
    };
    for (const auto &stCase : astCase) {
        EXPECT_EQ(UPDATE_GetHeadCrc(stCase.pszHead), stCase.ulCrc) << stCase.pszHead;
    }
}

// A head that fills its whole area holds 255 bytes of text for both readers of the expected CRC: the
// number of field 3 is not read on into the area's last byte, nor past the area when it has no
// terminator.
TEST_F(AcceptTest, HeadFillingItsAreaGivesBothReadersOneCrc)
{
    std::string strHead = "a$b$" + std::string(247, 'c') + "$4294"; // field 3 at bytes 252..255
    ASSERT_EQ(strHead.size(), sizeof(m_szHead));

    char szTerminated[sizeof(m_szHead) + 1] = {};
    memcpy(szTerminated, strHead.data(), strHead.size());
    EXPECT_EQ(UPDATE_GetHeadCrc(szTerminated), 429u);
    std::unique_ptr<char[]> pszArea(new char[sizeof(m_szHead)]);
    memcpy(pszArea.get(), strHead.data(), strHead.size());
    EXPECT_EQ(UPDATE_GetHeadCrc(pszArea.get()), 429u);

    Device("RCX740-32", "ABC12", "MBXQT710P204K01 V5.0.0");
    uint32_t ulCrc = 0;
    (void)Check(0, 0, 0x63, strHead, "RCX740-32$", &ulCrc);
    EXPECT_EQ(ulCrc, 429u);
}

TEST(InnerLine, Pairs)
{
    // Each pair refuses a move between its two codes, either way; what follows the code does not count.
    const char *const apszPair[3][2] = {
        {"MBXQT710P204K01", "MBXQT710P204K70"},
        {"MBXQT710P208K01", "MBXQT710P208K70"},
        {"LBXQT530P208K13", "LBXQT530P208K70"},
    };
    for (const auto &apszCode : apszPair) {
        for (int iSide = 0; iSide < 2; ++iSide) {
            const std::string strLocal = std::string(apszCode[iSide]) + "x";
            const std::string strImage = std::string(apszCode[1 - iSide]) + " V5.0.0";
            SCOPED_TRACE(strLocal + " -> " + strImage);
            testing::internal::CaptureStdout();
            EXPECT_EQ(UPDATE_CheckInnerLine(strLocal.c_str(), strImage.c_str()), -1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "Local version is " + strLocal + ", but New version is " + strImage + "\n");
        }
    }

    // The same code on both sides, codes of two pairs, codes in no pair: allowed, and nothing is said.
    const char *const apszAllowed[][2] = {
        {"MBXQT710P204K01", "MBXQT710P204K01"}, {"MBXQT710P208K70", "MBXQT710P208K70"},
        {"MBXQT710P204K01", "MBXQT710P208K70"}, {"MBXQT710P208K01", "MBXQT710P204K70"},
        {"LBXQT530P208K13", "MBXQT710P208K70"}, {"MBXQT710P204K11", "MBXQT710P204K70"},
        {"", ""},
    };
    for (const auto &apszCase : apszAllowed) {
        SCOPED_TRACE(std::string(apszCase[0]) + " -> " + apszCase[1]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckInnerLine(apszCase[0], apszCase[1]), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

} // namespace
