// Version ordering: the positional grammar and the comparison rules.
#include "update_log.h"
#include "ver_cmp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Checks the version parser and the comparison against two tables of literal texts, with a few
// direct calls to the routines beneath them. The parse table fixes how a text splits into a type,
// a value and an L/C record. The compare table fixes the result and the exact console output for a
// pair of texts. Where a pair gets as far as the version line, the wanted line is built by running
// the parser again, so read a failure in the parse table first. The one piece of shared state is
// the run log pointer, which a single test swaps and puts back.
struct PARSE_CASE_S {
    const char *pszText;
    int iValid;
    int iForm;
    const char *pszType;
    const char *pszValue;
    uint64_t ulKind;
    const char *pszLimit;
};

// The value is one letter digit followed by four pairs: two copied characters, the P digits, the L
// digits and the last two C digits. The first three C digits go to the end of the type.
// B0102P01L75C12345 thus gives type 01 + 123 and value 4 02 01 75 45. In the 6-wide form the type
// takes three leading characters instead of two, so B01020P03L45C12367 gives 010 + 123 and 4 20 03
// 45 67. Parts must come in the order P, L, C, and text after the five C digits is ignored.
const PARSE_CASE_S g_astParse[] = {
    // The letter table: value digit 0.
    {"D0102", 1, 0, "01000", "002000000", VER_KIND_NONE, ""},
    {"A0102", 1, 0, "01000", "102000000", VER_KIND_NONE, ""},
    {"T0102", 1, 0, "01000", "202000000", VER_KIND_NONE, ""},
    {"C0102", 1, 0, "01000", "302000000", VER_KIND_NONE, ""},
    {"B0102", 1, 0, "01000", "402000000", VER_KIND_NONE, ""},
    {"R0102", 1, 0, "01000", "402000000", VER_KIND_NONE, ""},
    {"E0102", 1, 0, "01000", "502000000", VER_KIND_NONE, ""},
    {"F0102", 1, 0, "01000", "502000000", VER_KIND_NONE, ""},
    {"X0102", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
    {"Z0102", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
    {"b0102", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
    {"", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
    // P, L and C parts of the 5-wide form.
    {"B0102P03", 1, 0, "01000", "402030000", VER_KIND_NONE, ""},
    {"B0102P02", 1, 0, "01000", "402020000", VER_KIND_NONE, ""},
    {"B0102P01", 1, 0, "01000", "402010000", VER_KIND_NONE, ""},
    {"B0102L70", 1, 0, "01000", "402007000", VER_KIND_L, "70"},
    {"B0102L69", 1, 0, "01000", "402006900", VER_KIND_L, "69"},
    {"B0102L75", 1, 0, "01000", "402007500", VER_KIND_L, "75"},
    {"B0102C12345", 1, 0, "01123", "402000045", VER_KIND_C, ""},
    {"B0102C12345ZZ", 1, 0, "01123", "402000045", VER_KIND_C, ""},
    {"B0102P01C12345", 1, 0, "01123", "402010045", VER_KIND_C, ""},
    {"B0102L75C12345", 1, 0, "01123", "402007545", VER_KIND_L, "75"},
    {"B0102P01L75C12345", 1, 0, "01123", "402017545", VER_KIND_L, "75"},
    {"B0102P01L75C12344", 1, 0, "01123", "402017544", VER_KIND_L, "75"},
    {"B0102P01X", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
    {"B0102P01P02", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
    {"B0102L75X", 0, 0, nullptr, nullptr, VER_KIND_L, "75"},
    {"B0102L75P01", 0, 0, nullptr, nullptr, VER_KIND_L, "75"},
    // Copied characters are not checked.
    {"Bxy!?P##", 1, 0, "xy000", "4!?##0000", VER_KIND_NONE, ""},
    // The end mark copied from past the text ends the type or the value there.
    {"A12", 1, 0, "12000", "1", VER_KIND_NONE, ""},
    {"A1234", 1, 0, "12000", "134000000", VER_KIND_NONE, ""},
    {"B0102C12", 1, 0, "0112", "4020000", VER_KIND_C, ""},
    {"B0102L", 1, 0, "01000", "40200", VER_KIND_L, ""},
    // The 6-wide form: position 5 is no mark, position 6 is one.
    {"B0102Q", 1, 1, "010000", "42Q000000", VER_KIND_NONE, ""},
    {"B01020", 1, 1, "010000", "420000000", VER_KIND_NONE, ""},
    {"B01020P03L45C12367", 1, 1, "010123", "420034567", VER_KIND_L, "45"},
    {"B01020C12345", 1, 1, "010123", "420000045", VER_KIND_C, ""},
    {"B01020X", 0, 0, nullptr, nullptr, VER_KIND_NONE, ""},
};

TEST(VerParse, GrammarTable)
{
    // ASSERT_EQ on the return value ends the whole test at the first mismatch, while the EXPECT
    // checks let the loop go on to the next row.
    for (const PARSE_CASE_S &c : g_astParse) {
        char szValue[VER_VALUE_SIZE] = {};
        char szType[VER_TYPE_SIZE] = {};
        VER_LC_S stLC;
        // Filled with a non-zero pattern so that the later checks on the kind, the limit and the
        // six pad bytes show that the parser writes them itself and does not rely on a cleared
        // record.
        memset(&stLC, 0x7F, sizeof(stLC));
        int iForm = -1;
        // As the caller holds it: a zero-filled field of 129 bytes.
        char szField[129] = {};
        snprintf(szField, sizeof(szField), "%s", c.pszText);
        ASSERT_EQ(VER_ParseVersion(szField, szValue, szType, &stLC, &iForm), c.iValid) << c.pszText;
        // A refused text has null type and value columns, so its row ends with the return value.
        if (c.iValid == 0) {
            continue;
        }
        EXPECT_EQ(iForm, c.iForm) << c.pszText;
        EXPECT_STREQ(szType, c.pszType) << c.pszText;
        EXPECT_STREQ(szValue, c.pszValue) << c.pszText;
        EXPECT_EQ(stLC.ulKind, c.ulKind) << c.pszText;
        // acLimit holds two characters with no room promised for an end mark, so strnlen bounds
        // the read. For the bare "B0102L" the result is an empty string.
        EXPECT_EQ(std::string(stLC.acLimit, strnlen(stLC.acLimit, 2)), c.pszLimit) << c.pszText;
        EXPECT_EQ(memcmp(stLC.acPad, "\0\0\0\0\0\0", 6), 0) << c.pszText;
    }
}

// A literal of its own length (no zero-filled field behind it) is read only up to its end.
TEST(VerParse, ShortLiteralIsReadToItsEnd)
{
    const char *apszText[] = {"A12", "B0102L", "B0102C1", "B0102P0", "B01020P03L4"};
    for (const char *pszText : apszText) {
        // The heap block is exactly as long as the text with its end mark, so a read past the end
        // can be caught by a memory checker. A larger local buffer would hide it.
        std::unique_ptr<char[]> pcExact(new char[strlen(pszText) + 1]);
        memcpy(pcExact.get(), pszText, strlen(pszText) + 1);
        char szValue[VER_VALUE_SIZE];
        char szType[VER_TYPE_SIZE];
        VER_LC_S stLC {};
        int iForm = 0;
        EXPECT_EQ(VER_ParseVersion(pcExact.get(), szValue, szType, &stLC, &iForm), 1) << pszText;
    }
}

TEST(VerParse, FormRoutines)
{
    char szValue[VER_VALUE_SIZE];
    char szType[VER_TYPE_SIZE];
    // The literal is ten bytes with its end mark, so VER_VALUE_SIZE must not exceed ten for this
    // copy to stay inside it.
    memcpy(szValue, "000000000", VER_VALUE_SIZE);
    memcpy(szType, "00000", 6);
    // Of "12345" the first three digits replace type characters 2 to 4 and the last two replace
    // value characters 7 and 8. The 6-wide routine below differs only in starting at type
    // character 3.
    VER_CopyCPart5("12345", szValue, szType);
    EXPECT_STREQ(szType, "00123");
    EXPECT_STREQ(szValue, "000000045");
    memcpy(szValue, "000000000", VER_VALUE_SIZE);
    memcpy(szType, "000000", 7);
    VER_CopyCPart6("12345", szValue, szType);
    EXPECT_STREQ(szType, "000123");
    EXPECT_STREQ(szValue, "000000045");

    // After an L part the text may end or go on with a C part. Another P is refused, which is why
    // "P01" gives 0 below.
    EXPECT_EQ(VER_ParseAfterL5("", szValue, szType), 1);
    EXPECT_EQ(VER_ParseAfterL6("C98765", szValue, szType), 1);
    EXPECT_STREQ(szType, "000987");
    EXPECT_EQ(VER_ParseAfterL5("P01", szValue, szType), 0);

    // Types are compared first over the given type width, then values over nine characters. The
    // tenth character of the third pair is outside that width, hence 0. With width 5 the types
    // "010000" and "01000" are equal and the value decides. With width 6 the end mark sorts before
    // '0', so the result is -1 although value 9 is above 1.
    EXPECT_EQ(VER_CompareFields("01000", "01000", "402030000", "402020000", 5, 9), 1);
    EXPECT_EQ(VER_CompareFields("01000", "01000", "402020000", "402030000", 5, 9), -1);
    EXPECT_EQ(VER_CompareFields("01000", "01000", "4020200001", "4020200002", 5, 9), 0);
    EXPECT_EQ(VER_CompareFields("010000", "01000", "9", "1", 5, 9), 1);
    EXPECT_EQ(VER_CompareFields("01000", "010000", "9", "1", 6, 9), -1);
}

// One pair of texts with its result, read from the image's side: 1 is newer, -1 is older, and 0 is
// either equal or a refused text, which the printed message tells apart.
struct COMPARE_CASE_S {
    const char *pszImg;
    const char *pszBoard;
    int iResult;
    const char *pszOut; // the whole console output; nullptr: the version line and what follows
    const char *pszAlso; // a further line the output must hold, or nullptr
};

// A board limit from "70" upward, compared as characters, makes a plain image older whatever its
// value: B0103 loses to L7A but beats L6Z. An image with its own L or C part escapes this and is
// compared by fields, so L80 beats L75. A C part on the board alone gives 0. The image B0102C12345
// against B0102 gives -1, although type 01123 sorts after 01000. The image is parsed first, so
// when both texts are bad only the image is reported.
const COMPARE_CASE_S g_astCompare[] = {
    {"B0102P03", "B0102P02", 1, nullptr, nullptr},
    {"B0102", "B0102P01", -1, nullptr, nullptr},
    {"B0102P01", "B0102", 1, nullptr, nullptr},
    {"B0102", "B0102", 0, nullptr, nullptr},
    // 'T' at the end of either text: newer, nothing parsed or written.
    {"B0102P03T", "B0102", 1, "", nullptr},
    {"B0102P03T", "B0102P09", 1, "", nullptr},
    {"ZZZT", "B0102", 1, "", nullptr},
    {"X0102", "B0102T", 1, "", nullptr},
    {"", "T", 1, "", nullptr},
    {"T", "", 1, "", nullptr},
    {"B0102T5", "B0102", 0, "Invalid img version B0102T5\n", nullptr}, // a 'T' not last: no rule
    // Invalid texts.
    {"X0102", "B0102", 0, "Invalid img version X0102\n", nullptr},
    {"B0102", "Z0102", 0, "Invalid board version Z0102\n", nullptr},
    {"", "B0102", 0, "Invalid img version \n", nullptr},
    {"B0102", "", 0, "Invalid board version \n", nullptr},
    {"B0102P01X", "B0102", 0, "Invalid img version B0102P01X\n", nullptr},
    {"X0102", "Z0102", 0, "Invalid img version X0102\n", nullptr},
    // The board's L limit.
    {"B0102", "B0102L70", -1, nullptr, "Board version limit update L70\n"},
    {"B0102", "B0102L69", -1, nullptr, nullptr},
    {"B0103", "B0102L69", 1, nullptr, nullptr},
    {"B0102P01", "B0102L75", -1, nullptr, "Board version limit update L75\n"},
    {"B0103", "B0102L7A", -1, nullptr, "Board version limit update L7A\n"},
    {"B0103", "B0102L6Z", 1, nullptr, nullptr},
    {"B0102L80", "B0102L75", 1, nullptr, nullptr},
    {"B0103L01", "B0102L75", 1, nullptr, nullptr},
    {"B0103C00045", "B0102L75", 1, nullptr, nullptr},
    // C parts.
    {"B0102", "B0102C12345", 0, nullptr, nullptr},
    {"B0102L80", "B0102C12345", 0, nullptr, nullptr},
    {"B0102C12345", "B0102", -1, nullptr, nullptr},
    {"B0102C12345", "B0102C12344", 1, nullptr, nullptr},
    {"B0102C12345ZZ", "B0102C12345", 0, nullptr, nullptr},
    {"B0102P01L75C12345", "B0102P01L75C12344", 1, nullptr, nullptr},
    // The board's form gives the type width.
    {"B0102Q", "B0102", 1, nullptr, nullptr},
    {"B0102", "B01020", -1, nullptr, nullptr},
    {"A12", "A1234", -1, nullptr, nullptr},
};

std::string VersionLine(const char *pszImg, const char *pszBoard)
{
    auto Part = [](const char *pszText) {
        char szValue[VER_VALUE_SIZE];
        char szType[VER_TYPE_SIZE];
        VER_LC_S stLC {};
        int iForm = 0;
        // Both texts have to parse, so a compare row that leaves pszOut null must hold two valid
        // versions. Rows with a refused text or a final 'T' spell out their output instead.
        EXPECT_EQ(VER_ParseVersion(pszText, szValue, szType, &stLC, &iForm), 1) << pszText;
        return std::string(pszText) + " (Type " + szType + ", Value " + szValue + ", L/C " +
               std::to_string(stLC.ulKind) + ")";
    };
    return "Image version " + Part(pszImg) + ", Board version " + Part(pszBoard) + "\n";
}

TEST(VerCompare, RulesTable)
{
    for (const COMPARE_CASE_S &c : g_astCompare) {
        testing::internal::CaptureStdout();
        int iRet = VER_Compare(c.pszImg, c.pszBoard);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iResult) << c.pszImg << " / " << c.pszBoard;
        // An empty string here still means an exact check: nothing at all may be printed. Only a
        // null pointer selects the built line.
        if (c.pszOut != nullptr) {
            EXPECT_EQ(strOut, c.pszOut) << c.pszImg << " / " << c.pszBoard;
            continue;
        }
        std::string strWant = VersionLine(c.pszImg, c.pszBoard) + (c.pszAlso != nullptr ? c.pszAlso : "");
        EXPECT_EQ(strOut, strWant) << c.pszImg << " / " << c.pszBoard;
    }
}

TEST(VerCompare, VersionLineAndLogUnit)
{
    // The pointer is global to the program, so it is kept and put back below. Otherwise a later
    // test would log into a closed stream.
    FILE *pfSaved = g_pfUpdateLog;
    g_pfUpdateLog = tmpfile();
    testing::internal::CaptureStdout();
    EXPECT_EQ(VER_Compare("B0102P03", "B0102P02"), 1);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "Image version B0102P03 (Type 01000, Value 402030000, L/C 0), Board version B0102P02 "
                      "(Type 01000, Value 402020000, L/C 0)\n");
    std::string strLog;
    // The stream was last written to, so it has to be repositioned before it can be read, and the
    // reading has to start at its beginning.
    rewind(g_pfUpdateLog);
    for (int ch; (ch = fgetc(g_pfUpdateLog)) != EOF;) {
        strLog += static_cast<char>(ch);
    }
    fclose(g_pfUpdateLog);
    g_pfUpdateLog = pfSaved;
    EXPECT_NE(strLog.find("[ver_cmp "), std::string::npos) << strLog;
    // The log line carries a bracketed prefix, and the console text must follow the closing
    // bracket directly, its line end included.
    EXPECT_NE(strLog.find("]" + strOut), std::string::npos) << strLog;
}

// A null text gives -1 with no output on either side, even when both are null. This differs from
// an empty text, which is parsed and reported as invalid with result 0.
TEST(VerCompare, MissingTextIsOlder)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(VER_Compare(nullptr, "B0102"), -1);
    EXPECT_EQ(VER_Compare("B0102", nullptr), -1);
    EXPECT_EQ(VER_Compare(nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
} // namespace
