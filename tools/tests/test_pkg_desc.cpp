// The description format: numbers, sections and keys, refusals with their line, overrides.
#include "pkg_test_util.h"

#include <gtest/gtest.h>

namespace {

// Shows which spellings of a number are taken. K, M and G multiply by powers of 1024 in either
// case, so "3m" is 3,145,728, and blanks around the number are ignored. A suffix without digits, a
// sign, trailing letters and a value above 64 bits are refused.
TEST(PkgDesc, Numbers)
{
    struct CASE_S {
        const char *pszText;
        bool bOk;
        uint64_t ulValue;
    };
    const CASE_S astCase[] = {
        {"0", true, 0},       {"4096", true, 4096}, {"0x1000", true, 4096},  {"4K", true, 4096},
        {"3m", true, 3 << 20}, {"1G", true, 1u << 30}, {" 12 ", true, 12},   {"", false, 0},
        {"-1", false, 0},     {"12abc", false, 0},  {"K", false, 0},         {"99999999999999999999", false, 0},
    };
    for (const CASE_S &stCase : astCase) {
        // No row expects 77, so a call that reports success without storing a value is noticed.
        uint64_t ulValue = 77;
        int iRet = PKG_ParseNumber(stCase.pszText, &ulValue);
        EXPECT_EQ(iRet == PKG_OK, stCase.bOk) << "'" << stCase.pszText << "'";
        if (stCase.bOk) {
            EXPECT_EQ(ulValue, stCase.ulValue) << stCase.pszText;
        }
    }
}

// Parses one text that uses both comment signs, both spellings of an entry section, and entries
// out of order, then checks where the values end up.
TEST(PkgDesc, ParsesPackageAndEntries)
{
    const char *pszText = "# comment\n"
                          "; another\n"
                          "[package]\n"
                          "inner_version = MBXQT710P204K01 V5 \n"
                          "field1=\n"
                          "pub_version = V5.0.1\n"
                          "crc = 0x10\n"
                          "field4 = F4 = still the value\n"
                          "encrypt = ECI\n"
                          "compat = A$B$\n"
                          "entries = 14\n"
                          "\n"
                          "[entry 4]\n"
                          "name = program.img\n"
                          "size = 8K\n"
                          "fill = random:7\n"
                          "flash_offset = 0x800000\n"
                          "cipher = none\n"
                          "[entry.1]\n"
                          "name = u-boot.bin\n"
                          "file = bodies/uboot.bin\n"
                          "offset = 0x3000\n";
    PKG_DESC_S stDesc;
    std::string strError;
    ASSERT_EQ(PKG_ParseDesc(pszText, "/base", &stDesc, &strError), PKG_OK) << strError;
    EXPECT_EQ(stDesc.astrField[0], "MBXQT710P204K01 V5");
    EXPECT_EQ(stDesc.astrField[1], "");
    EXPECT_EQ(stDesc.astrField[2], "V5.0.1");
    // The CRC is given in hex but kept as decimal text, the form in which it stands in the head.
    EXPECT_EQ(stDesc.astrField[3], "16");
    // The line is split at its first '='; later ones belong to the value.
    EXPECT_EQ(stDesc.astrField[4], "F4 = still the value");
    EXPECT_EQ(stDesc.astrField[5], "ECI");
    EXPECT_EQ(stDesc.strCompat, "A$B$");
    EXPECT_EQ(stDesc.ulEntries, 14u);
    // The list grows to the highest described index plus one, even though entry 4 comes before
    // entry 1. The 14 from "entries" is kept apart in ulEntries and does not lengthen it.
    ASSERT_EQ(stDesc.vstEntry.size(), 5u);
    // Slots in the gaps exist in the list, so bDefined has to be looked at before an entry is
    // used.
    EXPECT_FALSE(stDesc.vstEntry[0].bDefined);
    const PKG_ENTRY_S &stProgram = stDesc.vstEntry[4];
    EXPECT_TRUE(stProgram.bDefined);
    EXPECT_EQ(stProgram.strName, "program.img");
    EXPECT_TRUE(stProgram.bHasSize);
    EXPECT_EQ(stProgram.ulSize, 8192u);
    EXPECT_EQ(stProgram.iFill, PKG_FILL_RANDOM);
    EXPECT_EQ(stProgram.ulFillValue, 7u);
    EXPECT_EQ(stProgram.ulFlashOffset, 0x800000u);
    EXPECT_EQ(stProgram.iCipher, PKG_CIPHER_NONE);
    const PKG_ENTRY_S &stUboot = stDesc.vstEntry[1];
    // A relative file name is joined to the directory given to the parser, not to the current one.
    EXPECT_EQ(stUboot.strFile, "/base/bodies/uboot.bin");
    EXPECT_TRUE(stUboot.bHasOffset);
    EXPECT_EQ(stUboot.ulOffset, 0x3000u);
    // Without a [package] section the CRC is made by the packager.
    ASSERT_EQ(PKG_ParseDesc("[entry 0]\nname=x\n", "", &stDesc, &strError), PKG_OK);
    // stDesc still held "16" from the first text, so this also shows that parsing clears earlier
    // values.
    EXPECT_EQ(stDesc.astrField[3], "auto");
}

// Each text has one mistake, and the message has to give the line it is on, counted from 1. The
// limits are tested right at their edge: 0x100000000 is the first size that does not fit 32 bits,
// and 256 the first value that does not fit a byte.
TEST(PkgDesc, RefusalsNameTheirLine)
{
    struct CASE_S {
        const char *pszText;
        const char *pszError;
    };
    const CASE_S astCase[] = {
        {"[package]\npub_version = V5$1\n", "line 2: a version head field cannot hold '$'"},
        {"[package]\nversion = 1\n", "line 2: unknown key 'version'"},
        {"[packages]\n", "line 1: unknown section"},
        {"[entry x]\n", "line 1: unknown section"},
        {"name = a\n", "line 1: key outside a section"},
        {"[package]\njust words\n", "line 2: expected 'key = value'"},
        {"[package\n", "line 1: section header without ']'"},
        {"[entry 1]\nname=a\nname=b\n", "line 3: key 'name' given twice"},
        {"[entry 1]\n[entry 1]\n", "line 2: entry 1 described twice"},
        {"[entry 1]\nsize = lots\n", "line 2: bad size"},
        {"[entry 1]\nsize = 0x100000000\n", "line 2: bad size"},
        {"[entry 1]\nfill = ones\n", "line 2: bad fill"},
        {"[entry 1]\nfill = byte:256\n", "line 2: bad fill"},
        {"[entry 1]\ncipher = aes\n", "line 2: bad cipher"},
        {"[package]\nentries = many\n", "line 2: bad entry count"},
    };
    for (const CASE_S &stCase : astCase) {
        PKG_DESC_S stDesc;
        std::string strError;
        EXPECT_NE(PKG_ParseDesc(stCase.pszText, "", &stDesc, &strError), PKG_OK) << stCase.pszText;
        // The comparison covers the length of the expected text, so the parser may add details
        // behind it.
        EXPECT_EQ(strError.compare(0, strlen(stCase.pszError), stCase.pszError), 0)
            << "got '" << strError << "' for " << stCase.pszText;
    }
}

// Sets single values in a parsed description, in the form section.key=value. The base directory is
// given with each call and applies to file names in that call.
TEST(PkgDesc, Overrides)
{
    PKG_DESC_S stDesc;
    std::string strError;
    ASSERT_EQ(PKG_ParseDesc("[package]\npub_version = V5\n[entry 3]\nname = uImage\n", "", &stDesc, &strError),
              PKG_OK);
    ASSERT_EQ(PKG_SetDescValue(&stDesc, "package.pub_version=V4.9", ".", &strError), PKG_OK) << strError;
    ASSERT_EQ(PKG_SetDescValue(&stDesc, "entry.3.size=2K", ".", &strError), PKG_OK) << strError;
    // Entry 8 was not described before. The override creates it and lengthens the list from 4
    // slots to 9; the section may also be written with a blank.
    ASSERT_EQ(PKG_SetDescValue(&stDesc, "entry 8.file=upd.bin", "/work", &strError), PKG_OK) << strError;
    // An empty value is valid and clears the field; leaving out the '=' is an error, as the list
    // below shows.
    ASSERT_EQ(PKG_SetDescValue(&stDesc, "package.encrypt=", ".", &strError), PKG_OK) << strError;
    EXPECT_EQ(stDesc.astrField[2], "V4.9");
    EXPECT_EQ(stDesc.astrField[5], "");
    EXPECT_EQ(stDesc.vstEntry[3].ulSize, 2048u);
    EXPECT_EQ(stDesc.vstEntry[3].strName, "uImage");
    ASSERT_EQ(stDesc.vstEntry.size(), 9u);
    EXPECT_TRUE(stDesc.vstEntry[8].bDefined);
    EXPECT_EQ(stDesc.vstEntry[8].strFile, "/work/upd.bin");
    // In order: no section, no '=', an unknown section, an unknown package key and an unknown
    // entry key.
    for (const char *pszBad : {"pub_version=V1", "package.pub_version", "head.crc=1", "package.model=x",
                               "entry.1.colour=red"}) {
        EXPECT_NE(PKG_SetDescValue(&stDesc, pszBad, ".", &strError), PKG_OK) << pszBad;
    }
}

} // namespace
