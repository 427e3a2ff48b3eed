// Building packages: layout, head, CRC, digest and signature as the tool checks them, the
// enciphered entries, and the faults made on purpose.
#include "pkg_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

// Puts four bytes together low byte first, so the result depends neither on the host's byte order
// nor on alignment: 00 10 00 00 reads as 0x1000. There is no range check; ulPos + 3 has to lie
// inside the vector.
uint32_t PKG_TestLe32(const std::vector<uint8_t> &vuc, size_t ulPos)
{
    // The cast comes before the shift because a uint8_t is promoted to int, and a byte of 0x80 or
    // more shifted left by 24 would not fit a signed int.
    return uint32_t(vuc[ulPos]) | uint32_t(vuc[ulPos + 1]) << 8 | uint32_t(vuc[ulPos + 2]) << 16 |
           uint32_t(vuc[ulPos + 3]) << 24;
}

// Fixture for tests that build a package and look at its raw bytes. The key pair is made once and
// shared by the suite, while bodies and package live in a directory of the single test. Build()
// fills m_stLayout with what the packager reports and m_vucPkg with what is really in the file;
// Body() and DecipherLikeTheTool() work from m_vucPkg, so they need a successful Build() first.
class PkgBuild : public ::testing::Test {
protected:
    // Googletest runs this once before the first test of the suite. A 1024-bit key gives a
    // 128-byte signature, shorter than the 512-byte block in the header, so the zero rest of the
    // block can be checked as well.
    static void SetUpTestSuite()
    {
        // The directory has to exist before KeyPath() and PubPath() are called, since both go
        // through this pointer.
        s_pstKeyDir = new PKG_TEMP_DIR_S();
        ASSERT_EQ(PKG_GenerateKey(KeyPath().c_str(), PubPath().c_str(), 1024), PKG_OK);
    }
    static void TearDownTestSuite()
    {
        delete s_pstKeyDir;
        s_pstKeyDir = nullptr;
    }
    static std::string KeyPath() { return s_pstKeyDir->Path("test.key"); }
    static std::string PubPath() { return s_pstKeyDir->Path("pub_key"); }

    void SetUp() override
    {
        // An empty path counts as a directory that could not be made. A fatal failure in SetUp()
        // keeps the test body from running on files that were never written.
        ASSERT_FALSE(m_stDir.Dir().empty());
        // 100,000 bytes are one whole 65,536-byte unit and 34,464 bytes more. That rest is shorter
        // than 15 strides of 4096, so it gives no tail block and a single sampled block is
        // enciphered.
        m_vucUboot = PKG_TestRandom(100000, 1);
        // 258,065 bytes: three units, then 15 full strides and 17 bytes of a sixteenth. The
        // sixteenth sample sits 45 bytes into its stride, which is behind those 17 bytes.
        m_vucKernel = PKG_TestRandom(3 * 65536 + 15 * 4096 + 17, 3);  // a tail block past the end
        m_vucProgram = PKG_TestRandom(9 * 65536 + 1234, 4);           // 9 units and a plain tail
        m_vucUpdater = PKG_TestRandom(5000, 8);
        PKG_TestWrite(m_stDir.Path("uboot.bin"), m_vucUboot);
        PKG_TestWrite(m_stDir.Path("kernel.bin"), m_vucKernel);
        PKG_TestWrite(m_stDir.Path("program.img"), m_vucProgram);
        PKG_TestWrite(m_stDir.Path("update"), m_vucUpdater);
    }

    // Gives the description the tests start from. "ECI" has entries 1, 3 and 4 enciphered, an
    // empty string leaves them plain. Slots 2, 5, 6 and 7 are left out on purpose, so the table
    // has gaps. The text ends inside [entry 8]; anything appended has to open a section of its
    // own, or its keys would go to that entry.
    std::string Desc(const std::string &strEncrypt = "ECI") const
    {
        return "[package]\n"
               "inner_version = MBXQT710P204K01 V5.0.0 build 240101\n"
               "field1 = one\n"
               "pub_version = V5.0.1\n"
               "field4 = X86\n"
               "encrypt = " +
               strEncrypt +
               "\n"
               "compat = RCX740-32$RCX740-64$\n"
               "[entry 0]\nname = parttable.bin\nsize = 4K\nfill = byte:0x11\n"
               "[entry 1]\nname = u-boot.bin\nfile = uboot.bin\nflash_offset = 0x100000\n"
               "[entry 3]\nname = uImage\nfile = kernel.bin\n"
               "[entry 4]\nname = program.img\nfile = program.img\n"
               "[entry 8]\nname = update\nfile = update\n";
    }

    // Parses the description, applies the overrides in their order, builds with the shared key and
    // reads the file back. A parse or override error is reported with ADD_FAILURE() besides the
    // error code, so a test that expects a refusal still fails when the refusal comes from the
    // description and not from PKG_BuildPackage().
    int Build(const std::string &strDesc, const PKG_DEFECT_S &stDefect = PKG_DEFECT_S(),
              const std::vector<std::string> &vstrSet = {})
    {
        PKG_DESC_S stDesc;
        std::string strError;
        if (PKG_ParseDesc(strDesc, m_stDir.Dir(), &stDesc, &strError) != PKG_OK) {
            ADD_FAILURE() << strError;
            return PKG_ERR_FAIL;
        }
        // Overrides come after the whole text is parsed, so they can replace a described value or
        // add a conflicting one, such as a size for an entry that already has a file.
        for (const std::string &strSet : vstrSet) {
            if (PKG_SetDescValue(&stDesc, strSet, m_stDir.Dir(), &strError) != PKG_OK) {
                ADD_FAILURE() << strError;
                return PKG_ERR_FAIL;
            }
        }
        // Some tests build several times in one fixture; the reset keeps values of an earlier
        // build from passing for results of this one.
        m_stLayout = PKG_LAYOUT_S();
        int iRet = PKG_BuildPackage(stDesc, stDefect, Package().c_str(), KeyPath().c_str(), &m_stLayout);
        // The file is read whatever iRet says, so after a refusal m_vucPkg no longer stands for
        // the package of an earlier build.
        m_vucPkg = PKG_TestRead(Package());
        return iRet;
    }
    std::string Package() const { return m_stDir.Path("Program.bin"); }

    // Cuts the stored bytes of an entry out of the package by its table record. For entry 4 the
    // record starts at 2052 + 576 = 2628, with the length at 2756 and the offset at 2760. Both
    // values are used unchecked, so this suits packages whose table is intact, not those built
    // with made-up offsets or lengths.
    std::vector<uint8_t> Body(uint32_t ulEntry) const
    {
        uint32_t ulOffset = PKG_TestLe32(m_vucPkg, 2052 + 144 * ulEntry + 132);
        uint32_t ulLength = PKG_TestLe32(m_vucPkg, 2052 + 144 * ulEntry + 128);
        return std::vector<uint8_t>(m_vucPkg.begin() + ulOffset, m_vucPkg.begin() + ulOffset + ulLength);
    }

    // Deciphers the package file in place as the tool's six runs do: entries 1 and 3 whole, entry
    // 4 in four parts of whole units with the part records.
    void DecipherLikeTheTool()
    {
        // The values repeat those of Desc(); a package built with other version fields would need
        // another key. Field 3, the CRC, can stay empty because the key factor is made of fields
        // 0, 2 and 4.
        std::string astrField[PKG_HEAD_FIELD_NUM] = {"MBXQT710P204K01 V5.0.0 build 240101", "one", "V5.0.1", "",
                                                     "X86", "ECI"};
        uint8_t aucMaterial[64];
        // The three fields have 35, 6 and 3 characters, so 44 bytes of the material come from the
        // head and the last 20 are filler.
        PKG_KeyMaterial(PKG_KeyFactor(astrField), aucMaterial);
        int iFd = open(Package().c_str(), O_RDWR);
        ASSERT_GE(iFd, 0);
        // Both entries start from the same key material, not from where the other one stopped.
        // Offsets and lengths come from the copy in memory, and the table itself is never
        // enciphered, so they hold while the file changes.
        for (uint32_t ulEntry : {1u, 3u}) {
            uint32_t ulOffset = PKG_TestLe32(m_vucPkg, 2052 + 144 * ulEntry + 132);
            uint32_t ulLength = PKG_TestLe32(m_vucPkg, 2052 + 144 * ulEntry + 128);
            ASSERT_EQ(PKG_CipherRange(iFd, ulOffset, ulLength, 4096, aucMaterial, false, nullptr, nullptr), PKG_OK);
        }
        uint32_t ulOffset = PKG_TestLe32(m_vucPkg, 2052 + 144 * 4 + 132);
        uint32_t ulLength = PKG_TestLe32(m_vucPkg, 2052 + 144 * 4 + 128);
        // The division drops the tail: 591,058 / 65536 gives 9 units, and the last 1234 bytes are
        // left alone.
        uint64_t ulUnits = ulLength / 65536;
        uint8_t aucRecord[64];
        // The first part runs on the original material with both halves. aucState follows the key
        // beside it, to provide the records of the later parts.
        memcpy(aucRecord, aucMaterial, 64);
        uint8_t aucState[32];
        PKG_FoldKeyRecord(aucMaterial, aucState);
        uint64_t ulStart = ulOffset;
        for (uint64_t k = 0; k < 4; k++) {
            // The remainder goes to the first parts, one unit each: 9 units make parts of 3, 2, 2
            // and 2.
            uint64_t ulPart = ulUnits / 4 + (k < ulUnits % 4 ? 1 : 0);
            ASSERT_EQ(PKG_CipherRange(iFd, ulStart, ulPart * 65536, 4096, aucRecord, false, nullptr, nullptr), PKG_OK);
            ulStart += ulPart * 65536;
            // A unit of 16 strides holds one sampled block, and the key advances once per block.
            // After ulPart steps aucState is where the next part has to take over.
            for (uint64_t b = 0; b < ulPart; b++) {
                PKG_AdvanceKey(aucState);
            }
            // With a zero second half the record folds to exactly its first half, so the state
            // passes to the next part unchanged.
            memset(aucRecord, 0, 64);
            memcpy(aucRecord, aucState, 32);
        }
        close(iFd);
        // Body() reads the copy in memory; without this it would still return the enciphered
        // bytes.
        m_vucPkg = PKG_TestRead(Package());
    }

    static PKG_TEMP_DIR_S *s_pstKeyDir;
    PKG_TEMP_DIR_S m_stDir;
    std::vector<uint8_t> m_vucUboot, m_vucKernel, m_vucProgram, m_vucUpdater;
    PKG_LAYOUT_S m_stLayout;
    std::vector<uint8_t> m_vucPkg;
};
PKG_TEMP_DIR_S *PkgBuild::s_pstKeyDir = nullptr;

// Compares the raw header with values worked out from the description. The CRC is computed here
// from the file's own bytes from 4096 on, in their enciphered form. Since the header lies outside
// that region, writing the number into the head does not change it.
TEST_F(PkgBuild, HeadListAndTableAsDescribed)
{
    ASSERT_EQ(Build(Desc()), PKG_OK);
    ASSERT_EQ(m_vucPkg.size(), m_stLayout.ulSize);
    EXPECT_EQ(m_vucPkg.size() % 4096, 0u);
    uint32_t ulCrc = PKG_TestCrc(m_vucPkg.data() + 4096, m_vucPkg.size() - 4096);
    std::string strHead = "MBXQT710P204K01 V5.0.0 build 240101$one$V5.0.1$" + std::to_string(ulCrc) + "$X86$ECI$";
    // The string built from the pointer ends at the first zero byte, so this proves the text and
    // its terminator; the next check covers the zero bytes up to 256.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m_vucPkg.data())), strHead);
    EXPECT_EQ(std::vector<uint8_t>(m_vucPkg.begin() + strHead.size(), m_vucPkg.begin() + 256),
              std::vector<uint8_t>(256 - strHead.size(), 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m_vucPkg.data() + 256)), "RCX740-32$RCX740-64$");
    // The count is the highest described index plus one, 8 + 1, although five entries are
    // described.
    EXPECT_EQ(PKG_TestLe32(m_vucPkg, 2048), 9u);

    // Expected content of one table record. An empty name with length 0 stands for a slot that the
    // description leaves out.
    struct ENTRY_S {
        uint32_t ulEntry;
        const char *pszName;
        size_t ulLength;
        uint32_t ulFlash;
    };
    const ENTRY_S astEntry[] = {
        {0, "parttable.bin", 4096, 0},
        {1, "u-boot.bin", m_vucUboot.size(), 0x100000},
        {2, "", 0, 0},
        {3, "uImage", m_vucKernel.size(), 0},
        {4, "program.img", m_vucProgram.size(), 0},
        {5, "", 0, 0},
        {8, "update", m_vucUpdater.size(), 0},
    };
    // End of the last body seen, starting at the end of the header area. It moves on with stored
    // bodies alone, so the loop shows that bodies follow the table order without overlapping.
    uint32_t ulPrevEnd = 4096;
    for (const ENTRY_S &stEntry : astEntry) {
        SCOPED_TRACE(stEntry.ulEntry);
        size_t ulRec = 2052 + 144 * stEntry.ulEntry;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m_vucPkg[ulRec])), stEntry.pszName);
        EXPECT_EQ(PKG_TestLe32(m_vucPkg, ulRec + 128), stEntry.ulLength);
        EXPECT_EQ(PKG_TestLe32(m_vucPkg, ulRec + 136), stEntry.ulFlash);
        EXPECT_EQ(PKG_TestLe32(m_vucPkg, ulRec + 140), 0u);
        uint32_t ulOffset = PKG_TestLe32(m_vucPkg, ulRec + 132);
        // An empty slot has offset 0, which would fail the order check below, so it is dealt with
        // first.
        if (stEntry.ulLength == 0) {
            EXPECT_EQ(ulOffset, 0u);
            continue;
        }
        EXPECT_EQ(ulOffset % 4096, 0u);
        EXPECT_GE(ulOffset, ulPrevEnd);
        ulPrevEnd = ulOffset + static_cast<uint32_t>(stEntry.ulLength);
    }
    EXPECT_LE(ulPrevEnd, m_vucPkg.size());
    // Undescribed slots are zero records.
    EXPECT_EQ(std::vector<uint8_t>(m_vucPkg.begin() + 2052 + 144 * 6, m_vucPkg.begin() + 2052 + 144 * 8),
              std::vector<uint8_t>(2 * 144, 0));
}

TEST_F(PkgBuild, CrcAndSignatureAsTheToolChecksThem)
{
    ASSERT_EQ(Build(Desc()), PKG_OK);
    ASSERT_GT(m_vucPkg.size(), 262144u);  // several fold chunks
    EXPECT_EQ(m_stLayout.ulCrc, PKG_TestCrc(m_vucPkg.data() + 4096, m_vucPkg.size() - 4096));
    std::vector<uint8_t> vucFold = PKG_TestFold(m_vucPkg);
    EXPECT_EQ(std::vector<uint8_t>(m_stLayout.aucDigest, m_stLayout.aucDigest + 32), vucFold);

    std::vector<uint8_t> vucSigned;
    ASSERT_EQ(PKG_TestToolOpen(PubPath(), &m_vucPkg[1536], &vucSigned), 0);
    EXPECT_EQ(vucSigned, vucFold);
    // The signature fills the modulus' 128 bytes; the rest of the block is zero.
    EXPECT_EQ(std::vector<uint8_t>(m_vucPkg.begin() + 1536 + 128, m_vucPkg.begin() + 2048),
              std::vector<uint8_t>(512 - 128, 0));
    // mbed TLS's own PKCS#1 v1.5 verification with a bare 32-byte message agrees.
    FILE *pstFile = fopen(PubPath().c_str(), "r");
    ASSERT_NE(pstFile, nullptr);
    mbedtls_rsa_context stRsa;
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    ASSERT_EQ(mbedtls_mpi_read_file(&stRsa.N, 16, pstFile), 0);
    ASSERT_EQ(mbedtls_mpi_read_file(&stRsa.E, 16, pstFile), 0);
    fclose(pstFile);
    stRsa.len = mbedtls_mpi_size(&stRsa.N);
    EXPECT_EQ(mbedtls_rsa_pkcs1_verify(&stRsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE, 32,
                                       vucFold.data(), &m_vucPkg[1536]),
              0);
    mbedtls_rsa_free(&stRsa);

    // The binding signature: PKCS#1 v1.5 with SHA-256 over the ordered chunks in the binding area, the
    // rest of the area zero; the fold above, computed as readers of the format compute it, covers it.
    const std::vector<uint8_t> vucBind = PKG_TestBindDigest(m_vucPkg);
    EXPECT_EQ(std::vector<uint8_t>(m_stLayout.aucBindDigest, m_stLayout.aucBindDigest + 32), vucBind);
    EXPECT_EQ(PKG_TestBindVerify(PubPath(), &m_vucPkg[1024], vucBind), 0);
    EXPECT_EQ(std::vector<uint8_t>(m_vucPkg.begin() + 1024 + 128, m_vucPkg.begin() + 1536),
              std::vector<uint8_t>(512 - 128, 0));
    EXPECT_NE(std::vector<uint8_t>(m_vucPkg.begin() + 1024, m_vucPkg.begin() + 1024 + 128),
              std::vector<uint8_t>(128, 0));
    // The list still reads up to its NUL, before the binding area.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m_vucPkg[256])), "RCX740-32$RCX740-64$");

    // The packager's own re-read agrees.
    PKG_READ_S stRead;
    ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
    EXPECT_TRUE(stRead.bCrcOk);
    EXPECT_TRUE(stRead.bSignatureOk);
    EXPECT_TRUE(stRead.bBindingPresent);
    EXPECT_TRUE(stRead.bBindingOk);
    EXPECT_EQ(std::vector<uint8_t>(stRead.aucBindDigest, stRead.aucBindDigest + 32), vucBind);
    EXPECT_EQ(stRead.ulFileNum, 9u);
    ASSERT_EQ(stRead.vstrField.size(), 7u);
    EXPECT_EQ(stRead.vstrField[5], "ECI");
    EXPECT_EQ(stRead.vstrField[6], "");
}

// Pins the text form of the public key: modulus and exponent in upper-case hex, a line each.
TEST_F(PkgBuild, PublicKeyFileIsTwoHexLines)
{
    std::vector<uint8_t> vuc = PKG_TestRead(PubPath());
    std::string strText(vuc.begin(), vuc.end());
    ASSERT_FALSE(strText.empty());
    EXPECT_EQ(strText.back(), '\n');
    size_t ulNl = strText.find('\n');
    std::string strN = strText.substr(0, ulNl);
    // The 2 stands for both newlines: 264 characters with the first newline at 256 leave 264 - 256
    // - 2 = 6 digits. A third line would leave a newline inside strE and fail the comparison
    // below.
    std::string strE = strText.substr(ulNl + 1, strText.size() - ulNl - 2);
    EXPECT_EQ(strN.size(), 256u);  // 1024 bits
    // The exponent 65537 is written in whole bytes, so its leading zero stays.
    EXPECT_EQ(strE, "010001");
    EXPECT_EQ(strN.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Written again from the private key, it is the same file.
    ASSERT_EQ(PKG_WritePubKey(KeyPath().c_str(), m_stDir.Path("again").c_str()), PKG_OK);
    EXPECT_EQ(PKG_TestRead(m_stDir.Path("again")), vuc);
}

// Shows first that the enciphered entries differ from their sources, then that the tool's sequence
// of runs brings them back. The checks on the enciphered state have to come before
// DecipherLikeTheTool(), which replaces both the file and m_vucPkg.
TEST_F(PkgBuild, EncipheredEntriesDecipherLikeTheTool)
{
    ASSERT_EQ(Build(Desc()), PKG_OK);
    ASSERT_EQ(m_stLayout.vstRange.size(), 3u);
    // A difference is all that can be expected here: the cipher touches 16 sampled bytes per block
    // and leaves the rest of the body as it was.
    EXPECT_NE(Body(1), m_vucUboot);
    EXPECT_NE(Body(3), m_vucKernel);
    EXPECT_NE(Body(4), m_vucProgram);
    // Plain entries as given; the program's tail behind its last whole unit is plain.
    EXPECT_EQ(Body(8), m_vucUpdater);
    EXPECT_EQ(Body(0), std::vector<uint8_t>(4096, 0x11));
    std::vector<uint8_t> vucProgram = Body(4);
    EXPECT_TRUE(std::equal(vucProgram.begin() + 9 * 65536, vucProgram.end(), m_vucProgram.begin() + 9 * 65536));
    // The kernel's last block takes its last sample behind the kernel: the byte is inside the
    // package, in the padding.
    uint32_t ulKernelEnd = PKG_TestLe32(m_vucPkg, 2052 + 144 * 3 + 132) + static_cast<uint32_t>(m_vucKernel.size());
    // The reach is one past the last sampled byte: 3 * 65536 + 15 * 4096 + 45 + 1 = 258,094 from
    // the kernel's start, 29 more than its length.
    uint64_t ulReach = PKG_SampledReach(PKG_TestLe32(m_vucPkg, 2052 + 144 * 3 + 132), m_vucKernel.size(), 4096);
    ASSERT_GT(ulReach, ulKernelEnd);
    // If the reach went past the start of entry 4, enciphering the kernel would change bytes of
    // the program.
    ASSERT_LE(ulReach, PKG_TestLe32(m_vucPkg, 2052 + 144 * 4 + 132));

    DecipherLikeTheTool();
    EXPECT_EQ(Body(1), m_vucUboot);
    EXPECT_EQ(Body(3), m_vucKernel);
    EXPECT_EQ(Body(4), m_vucProgram);
    EXPECT_EQ(m_vucPkg[ulReach - 1], 0);  // the padding byte is zero again
}

// With an empty encrypt field no range is enciphered, and the bodies can be compared without any
// key.
TEST_F(PkgBuild, PlainPackageStoresBodiesAsGiven)
{
    ASSERT_EQ(Build(Desc("")), PKG_OK);
    EXPECT_TRUE(m_stLayout.vstRange.empty());
    EXPECT_EQ(Body(1), m_vucUboot);
    EXPECT_EQ(Body(3), m_vucKernel);
    EXPECT_EQ(Body(4), m_vucProgram);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m_vucPkg.data())).substr(0, 16), "MBXQT710P204K01 ");
    std::string strHead(reinterpret_cast<const char *>(m_vucPkg.data()));
    // The first '$' of the closing pair ends field 4, the second one ends the empty encrypt field,
    // which keeps its place in the head.
    EXPECT_EQ(strHead.substr(strHead.size() - 6), "$X86$$");
}

TEST_F(PkgBuild, CipherChoiceByHand)
{
    // Entry 5 enciphered whole, the program left plain, in a package marked "ECI".
    ASSERT_EQ(Build(Desc() + "[entry 5]\nname = activex\nsize = 70000\nfill = random:5\ncipher = whole\n",
                    PKG_DEFECT_S(), {"entry.4.cipher=none"}),
              PKG_OK);
    // The entry numbers are collected in the order of the ranges. The expected 1, 3, 5 also shows
    // that the order is that of the table, as [entry 5] comes last in the text.
    std::vector<uint32_t> vulEntry;
    for (const PKG_RANGE_S &stRange : m_stLayout.vstRange) {
        vulEntry.push_back(stRange.ulEntry);
    }
    EXPECT_EQ(vulEntry, (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(Body(4), m_vucProgram);
}

// The 4096-byte header area has room for 14 records, which end at 4068. A longer table pushes the
// first body to the next page boundary: 2052 + 40 * 144 = 7812, rounded up to 8192.
TEST_F(PkgBuild, LongTableMovesTheBodies)
{
    ASSERT_EQ(Build(Desc(), PKG_DEFECT_S(), {"package.entries=40"}), PKG_OK);
    EXPECT_EQ(PKG_TestLe32(m_vucPkg, 2048), 40u);
    EXPECT_EQ(PKG_TestLe32(m_vucPkg, 2052 + 132), 8192u);  // behind the table's end at 7,812
    PKG_READ_S stRead;
    ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
    EXPECT_EQ(stRead.vstFile.size(), 40u);
    EXPECT_TRUE(stRead.bCrcOk);
    EXPECT_TRUE(stRead.bSignatureOk);
}

// Without entries the package is the header area alone, and the CRC runs over no bytes. It then
// keeps its start value 0xFFFFFFFF, which the head shows in decimal as 4294967295. The signature
// is made and checked as usual.
TEST_F(PkgBuild, EmptyPackage)
{
    ASSERT_EQ(Build("[package]\ninner_version = X\n"), PKG_OK);
    EXPECT_EQ(m_vucPkg.size(), 4096u);
    EXPECT_EQ(PKG_TestLe32(m_vucPkg, 2048), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m_vucPkg.data())), "X$$$4294967295$$$");
    PKG_READ_S stRead;
    ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
    EXPECT_TRUE(stRead.bSignatureOk);
    EXPECT_EQ(stRead.ulHeadCrc, 0xFFFFFFFFu);
}

TEST_F(PkgBuild, Faults)
{
    struct CASE_S {
        const char *pszName;
        std::function<void(PKG_DEFECT_S *)> fnSet;
        std::vector<std::string> vstrSet;
        bool bCrcOk;
        bool bOpened;
        bool bSignatureOk;
        std::function<void(const PKG_READ_S &, const std::vector<uint8_t> &)> fnCheck;
    };
    const CASE_S astCase[] = {
        {"no fault", [](PKG_DEFECT_S *) {}, {}, true, true, true, nullptr},
        {"wrong model", [](PKG_DEFECT_S *) {}, {"package.compat=OTHER-MODEL$"}, true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) { EXPECT_EQ(r.strCompat, "OTHER-MODEL$"); }},
        {"older version, other line", [](PKG_DEFECT_S *) {},
         {"package.pub_version=V4.0.0", "package.inner_version=MBXQT710P204K70 V4"}, true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) {
             EXPECT_EQ(r.vstrField[0], "MBXQT710P204K70 V4");
             EXPECT_EQ(r.vstrField[2], "V4.0.0");
         }},
        {"wrong CRC in the head", [](PKG_DEFECT_S *) {}, {"package.crc=12345"}, false, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) { EXPECT_EQ(r.vstrField[3], "12345"); }},
        {"absurd entry count", [](PKG_DEFECT_S *p) { p->bFileNum = true, p->ulFileNum = 0xFFFFFFFFu; }, {}, true,
         true, true, [](const PKG_READ_S &r, const std::vector<uint8_t> &) { EXPECT_EQ(r.ulFileNum, 0xFFFFFFFFu); }},
        {"entry count 0", [](PKG_DEFECT_S *p) { p->bFileNum = true, p->ulFileNum = 0; }, {}, true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) { EXPECT_EQ(r.ulFileNum, 0u); }},
        {"stored offset and length", [](PKG_DEFECT_S *p) { p->vOffset = {{3, 77}}, p->vLength = {{3, 88}}; }, {},
         true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) {
             EXPECT_EQ(r.vstFile[3].FileOffset, 77u);
             EXPECT_EQ(r.vstFile[3].FileLength, 88u);
         }},
        {"entry beyond the end", [](PKG_DEFECT_S *p) { p->vBeyondEnd = {8, 6}; }, {}, true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) {
             for (int i : {8, 6}) {
                 EXPECT_EQ(uint64_t(r.vstFile[i].FileOffset) + r.vstFile[i].FileLength, r.ulSize + 4096) << i;
             }
             EXPECT_EQ(r.vstFile[6].FileOffset, r.ulSize - 4096);
         }},
        {"names without terminator", [](PKG_DEFECT_S *p) { p->bUntermNames = true; }, {}, true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &v) {
             EXPECT_EQ(memchr(r.vstFile[4].FileName, 0, 128), nullptr);
             EXPECT_EQ(memcmp(r.vstFile[4].FileName, "program.imgXXX", 14), 0);
             EXPECT_EQ(v[2052 + 144 * 2], 0);  // undescribed slot stays zero
         }},
        {"head without terminator", [](PKG_DEFECT_S *p) { p->bUntermHead = true; }, {}, true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) {
             EXPECT_FALSE(r.bHeadTerminated);
             EXPECT_EQ(r.strHead.size(), 256u);
             EXPECT_EQ(r.vstrField[5], "ECI");
             EXPECT_EQ(r.vstrField.back(), std::string(256 - r.strHead.find("ECI$") - 4, 'X'));
         }},
        {"list without terminator", [](PKG_DEFECT_S *p) { p->bUntermCompat = true, p->bNoBinding = true; }, {},
         true, true, true,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) {
             EXPECT_FALSE(r.bCompatTerminated);
             EXPECT_EQ(r.strCompat.size(), 1280u);
             EXPECT_EQ(r.strCompat.substr(0, 21), "RCX740-32$RCX740-64$X");
         }},
        {"no signature", [](PKG_DEFECT_S *p) { p->bNoSignature = true; }, {}, true, false, false,
         [](const PKG_READ_S &, const std::vector<uint8_t> &v) {
             EXPECT_EQ(std::vector<uint8_t>(v.begin() + 1536, v.begin() + 2048), std::vector<uint8_t>(512, 0));
         }},
        {"wrong digest signed", [](PKG_DEFECT_S *p) { p->bWrongDigest = true; }, {}, true, true, false,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &) {
             EXPECT_EQ(r.aucSignedDigest[31] ^ r.aucFileDigest[31], 1);
             EXPECT_EQ(memcmp(r.aucSignedDigest, r.aucFileDigest, 31), 0);
         }},
        {"bad signature", [](PKG_DEFECT_S *p) { p->bBadSignature = true; }, {}, true, false, false, nullptr},
        {"flipped body byte", [](PKG_DEFECT_S *p) { p->vFlip = {4096 + 100}; }, {}, false, true, false, nullptr},
        {"flipped head byte", [](PKG_DEFECT_S *p) { p->vFlip = {300}; }, {}, true, true, false, nullptr},
        {"flipped signature byte", [](PKG_DEFECT_S *p) { p->vFlip = {1536 + 5}; }, {}, true, false, false, nullptr},
        {"truncated by a page", [](PKG_DEFECT_S *p) { p->bTruncate = true, p->lTruncate = -4096; }, {}, false, true,
         false, nullptr},
        {"truncated inside the table", [](PKG_DEFECT_S *p) { p->bTruncate = true, p->lTruncate = 2052 + 144 * 2; },
         {}, false, true, false,
         [](const PKG_READ_S &r, const std::vector<uint8_t> &v) {
             EXPECT_EQ(v.size(), 2052u + 288u);
             EXPECT_EQ(r.vstFile.size(), 2u);
             EXPECT_EQ(r.ulFileNum, 9u);
         }},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        PKG_DEFECT_S stDefect;
        stCase.fnSet(&stDefect);
        ASSERT_EQ(Build(Desc(), stDefect, stCase.vstrSet), PKG_OK);
        PKG_READ_S stRead;
        ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
        EXPECT_EQ(stRead.bCrcOk, stCase.bCrcOk);
        EXPECT_EQ(stRead.bSignatureOpened, stCase.bOpened);
        EXPECT_EQ(stRead.bSignatureOk, stCase.bSignatureOk);
        std::vector<uint8_t> vucSigned;
        EXPECT_EQ(PKG_TestToolOpen(PubPath(), &m_vucPkg[1536], &vucSigned) == 0, stCase.bOpened);
        if (stCase.fnCheck) {
            stCase.fnCheck(stRead, m_vucPkg);
        }
    }
}

// The binding signature left out or spoiled: the fold signature holds all the same, over the area as
// it stands.
TEST_F(PkgBuild, BindingFaults)
{
    struct CASE_S {
        const char *pszName;
        std::function<void(PKG_DEFECT_S *)> fnSet;
        bool bPresent;
        bool bBindingOk;
        bool bSignatureOk;
    };
    const CASE_S astCase[] = {
        {"both", [](PKG_DEFECT_S *) {}, true, true, true},
        {"no binding", [](PKG_DEFECT_S *p) { p->bNoBinding = true; }, false, false, true},
        {"bad binding", [](PKG_DEFECT_S *p) { p->bBadBinding = true; }, true, false, true},
        {"binding, wrong fold digest", [](PKG_DEFECT_S *p) { p->bWrongDigest = true; }, true, true, false},
        {"no signature at all", [](PKG_DEFECT_S *p) { p->bNoSignature = true; }, false, false, false},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        PKG_DEFECT_S stDefect;
        stCase.fnSet(&stDefect);
        ASSERT_EQ(Build(Desc(), stDefect), PKG_OK);
        PKG_READ_S stRead;
        ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
        EXPECT_EQ(stRead.bBindingPresent, stCase.bPresent);
        EXPECT_EQ(stRead.bBindingOk, stCase.bBindingOk);
        EXPECT_EQ(stRead.bSignatureOk, stCase.bSignatureOk);
        EXPECT_EQ(PKG_TestBindVerify(PubPath(), &m_vucPkg[1024], PKG_TestBindDigest(m_vucPkg)) == 0,
                  stCase.bBindingOk);
        std::vector<uint8_t> vucSigned;
        if (PKG_TestToolOpen(PubPath(), &m_vucPkg[1536], &vucSigned) == 0 && !stDefect.bWrongDigest) {
            EXPECT_EQ(vucSigned, PKG_TestFold(m_vucPkg));
        }
        if (!stCase.bPresent) {
            EXPECT_EQ(std::vector<uint8_t>(m_vucPkg.begin() + 1024, m_vucPkg.begin() + 1536),
                      std::vector<uint8_t>(512, 0));
        }
    }
    // The packager leaves the bytes after the signature's 128 bytes zero (see
    // CrcAndSignatureAsTheToolChecksThem); the signature block's are read by neither digest, so the
    // re-read refuses a package where one is not, as the tool does, with the binding signature: the
    // signatures themselves still verify.
    for (uint64_t ulOfs : {uint64_t{1536 + 128}, uint64_t{1800}, uint64_t{2047}}) {
        SCOPED_TRACE(ulOfs);
        PKG_DEFECT_S stDefect;
        stDefect.vFlip = {ulOfs};
        ASSERT_EQ(Build(Desc(), stDefect), PKG_OK);
        PKG_READ_S stRead;
        ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
        EXPECT_TRUE(stRead.bSignatureOk);
        EXPECT_TRUE(stRead.bBindingPresent);
        EXPECT_FALSE(stRead.bBindingOk);
        EXPECT_EQ(PKG_TestBindVerify(PubPath(), &m_vucPkg[1024], PKG_TestBindDigest(m_vucPkg)), 0);
    }

    // A list that ends (text and NUL) just before the binding area carries it; one character more is
    // refused, unless the binding signature is left out.
    const std::string strLongest = "package.compat=" + std::string(766, 'c') + "$";
    ASSERT_EQ(Build(Desc(), PKG_DEFECT_S(), {strLongest}), PKG_OK);
    EXPECT_EQ(m_vucPkg[1023], 0);
    PKG_READ_S stRead;
    ASSERT_EQ(PKG_ReadPackage(Package().c_str(), PubPath().c_str(), &stRead), PKG_OK);
    EXPECT_TRUE(stRead.bBindingOk);
    EXPECT_EQ(stRead.strCompat.size(), 767u);
    PKG_DEFECT_S stNoBinding;
    stNoBinding.bNoBinding = true;
    ASSERT_EQ(Build(Desc(), stNoBinding, {"package.compat=" + std::string(768, 'c')}), PKG_OK);
}

TEST_F(PkgBuild, RefusedLayoutsLeaveNoPackage)
{
    struct CASE_S {
        const char *pszName;
        std::string strDesc;
        std::vector<std::string> vstrSet;
        PKG_DEFECT_S stDefect;
    };
    PKG_DEFECT_S stNone;
    PKG_DEFECT_S stBadIndex;
    stBadIndex.vBeyondEnd = {9};
    PKG_DEFECT_S stUntermCompat;
    stUntermCompat.bUntermCompat = true;
    PKG_DEFECT_S stBadTruncate;
    stBadTruncate.bTruncate = true;
    stBadTruncate.lTruncate = 1 << 30;
    const CASE_S astCase[] = {
        {"bodies overlap", Desc(), {"entry.8.offset=0x2000"}, stNone},
        {"body inside the header area", Desc(), {"entry.8.offset=2048"}, stNone},
        {"whole entries reaching into each other",
         "[entry 1]\nsize = 61441\noffset = 8192\ncipher = whole\n[entry 3]\nsize = 70000\noffset = 69640\n"
         "cipher = whole\n",
         {}, stNone},
        {"name of 128 characters", Desc(), {"entry.1.name=" + std::string(128, 'n')}, stNone},
        {"head longer than 255", Desc(), {"package.field1=" + std::string(200, 'h')}, stNone},
        {"list longer than 1279", Desc(), {"package.compat=" + std::string(1280, 'c')}, stNone},
        {"list reaching the binding area", Desc(), {"package.compat=" + std::string(768, 'c')}, stNone},
        {"list without terminator under a binding signature", Desc(), {}, stUntermCompat},
        {"both file and size", Desc(), {"entry.1.size=10"}, stNone},
        {"missing body file", Desc(), {"entry.1.file=nothere"}, stNone},
        {"entry beyond the count", Desc(), {"package.entries=5"}, stNone},
        {"fault on a missing entry", Desc(), {}, stBadIndex},
        {"truncation beyond the end", Desc(), {}, stBadTruncate},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        ASSERT_NE(Build(stCase.strDesc, stCase.stDefect, stCase.vstrSet), PKG_OK);
        struct stat stSt;
        EXPECT_NE(stat(Package().c_str(), &stSt), 0);
    }
    // The same two whole entries one byte further apart are accepted.
    ASSERT_EQ(Build("[entry 1]\nsize = 61441\noffset = 8192\ncipher = whole\nfill = random:1\n"
                    "[entry 3]\nsize = 70000\noffset = 69679\ncipher = whole\n"),
              PKG_OK);
}

// 4096 bits are 512 bytes, exactly the signature block, so no zero rest follows. 4104 bits would
// need 513 bytes and are refused. The packager is called directly here, because Build() signs with
// the suite's smaller key.
TEST_F(PkgBuild, KeyOf4096BitsFillsTheBlock)
{
    std::string strKey = m_stDir.Path("big.key");
    std::string strPub = m_stDir.Path("big_pub");
    ASSERT_EQ(PKG_GenerateKey(strKey.c_str(), strPub.c_str(), 4096), PKG_OK);
    PKG_DESC_S stDesc;
    std::string strError;
    ASSERT_EQ(PKG_ParseDesc(Desc(), m_stDir.Dir(), &stDesc, &strError), PKG_OK);
    ASSERT_EQ(PKG_BuildPackage(stDesc, PKG_DEFECT_S(), Package().c_str(), strKey.c_str(), &m_stLayout), PKG_OK);
    m_vucPkg = PKG_TestRead(Package());
    std::vector<uint8_t> vucSigned;
    ASSERT_EQ(PKG_TestToolOpen(strPub, &m_vucPkg[1536], &vucSigned), 0);
    EXPECT_EQ(vucSigned, PKG_TestFold(m_vucPkg));
    // A key that does not fit the block is refused.
    EXPECT_NE(PKG_GenerateKey(strKey.c_str(), strPub.c_str(), 4104), PKG_OK);
}

} // namespace
