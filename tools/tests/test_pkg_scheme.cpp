// The packager's cipher scheme and checks: CRC, fold pairing, key advance, sample positions,
// AES direction, the range cipher in both modes, and a cross-check with the tool's aes_decrypt.
#include "pkg_test_util.h"
#include "update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

// The packager's record layout is the tool's.
static_assert(sizeof(PKG_FILE_S) == sizeof(UPDATE_FILE_S), "entry record size");
// Equal sizes alone would not notice two 32-bit fields that changed places, so the offsets are
// compared one by one.
static_assert(offsetof(PKG_FILE_S, FileLength) == offsetof(UPDATE_FILE_S, FileLength) &&
                  offsetof(PKG_FILE_S, FileOffset) == offsetof(UPDATE_FILE_S, FileOffset) &&
                  offsetof(PKG_FILE_S, FlashOffset) == offsetof(UPDATE_FILE_S, FlashOffset),
              "entry record fields");
static_assert(uint32_t(PKG_HEAD_VERSION_LEN) == UPDATE_HEAD_VERSION_LEN &&
                  uint32_t(PKG_HEAD_COMPAT_OFS) == UPDATE_HEAD_COMPAT_OFS &&
                  uint32_t(PKG_HEAD_COMPAT_LEN) == UPDATE_HEAD_COMPAT_LEN &&
                  uint32_t(PKG_HEAD_SIGN_OFS) == UPDATE_HEAD_SIGN_OFS &&
                  uint32_t(PKG_HEAD_SIGN_LEN) == UPDATE_HEAD_SIGN_LEN &&
                  uint32_t(PKG_HEAD_FILENUM_OFS) == UPDATE_HEAD_FILENUM_OFS &&
                  uint32_t(PKG_HEAD_TABLE_OFS) == UPDATE_HEAD_TABLE_OFS &&
                  uint32_t(PKG_HEAD_AREA_LEN) == UPDATE_HEAD_AREA_LEN,
              "package layout");

namespace {

// Compares the packager's CRC with a known value and with the plain bitwise one. Lengths from 0 to
// 77 leave every possible remainder behind the eight-byte steps.
TEST(PkgCrc, CheckValueEmptyRegionAndPiecewise)
{
    const char szCheck[] = "123456789";
    // This is the usual check value, over the digits 1 to 9, of the CRC-32 that takes the high bit
    // first and has no final inversion.
    EXPECT_EQ(PKG_CrcUpdate(reinterpret_cast<const uint8_t *>(szCheck), 9, 0xFFFFFFFFu), 0x0376E6E7u);
    // With length 0 the start value comes back and the null pointer is not read; a package without
    // bodies depends on this.
    EXPECT_EQ(PKG_CrcUpdate(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    // The eight-byte steps agree with the bitwise CRC for every length and every split.
    std::vector<uint8_t> vuc = PKG_TestRandom(77, 5);
    for (size_t ulLen = 0; ulLen <= vuc.size(); ulLen++) {
        ASSERT_EQ(PKG_CrcUpdate(vuc.data(), ulLen, 0xFFFFFFFFu), PKG_TestCrc(vuc.data(), ulLen)) << ulLen;
    }
    for (size_t ulSplit = 0; ulSplit <= vuc.size(); ulSplit++) {
        // The result of the first piece is the start value of the second. This works because the
        // function returns the bare register; a final inversion inside it would break the chain.
        uint32_t ulCrc = PKG_CrcUpdate(vuc.data(), ulSplit, 0xFFFFFFFFu);
        ASSERT_EQ(PKG_CrcUpdate(vuc.data() + ulSplit, vuc.size() - ulSplit, ulCrc), PKG_TestCrc(vuc.data(), vuc.size()));
    }
}

// The key factor joins fields 0, 2 and 4 and skips the others, the CRC among them. So the key is
// known before the CRC of the enciphered bodies has been worked out.
TEST(PkgKey, KeyFactorAndMaterial)
{
    std::string astrField[PKG_HEAD_FIELD_NUM] = {"INNER", "one", "PUB", "123", "F4", "ECI"};
    EXPECT_EQ(PKG_KeyFactor(astrField), "INNERPUBF4");
    uint8_t aucMaterial[64];
    PKG_KeyMaterial("INNERPUBF4", aucMaterial);
    EXPECT_EQ(memcmp(aucMaterial, "INNERPUBF4", 10), 0);
    // The material is always 64 bytes long; what the ten characters do not fill is 0x5C.
    for (int i = 10; i < 64; i++) {
        ASSERT_EQ(aucMaterial[i], 0x5C) << i;
    }
    // Three fields of 60 characters: all of field 0 and the first 4 of field 2; no filler.
    std::string astrLong[PKG_HEAD_FIELD_NUM] = {std::string(60, 'a'), "", std::string(60, 'b'), "",
                                                std::string(60, 'c'), ""};
    std::string strFactor = PKG_KeyFactor(astrLong);
    // The factor is cut at 64 characters: 60 from field 0 leave room for 4 from field 2, and field
    // 4 no longer counts.
    EXPECT_EQ(strFactor, std::string(60, 'a') + "bbbb");
    PKG_KeyMaterial(strFactor, aucMaterial);
    // The material has no terminator when the factor fills it, so the length is passed.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(aucMaterial), 64), strFactor);
    // An empty key factor gives 64 filler bytes.
    PKG_KeyMaterial("", aucMaterial);
    EXPECT_EQ(std::vector<uint8_t>(aucMaterial, aucMaterial + 64), std::vector<uint8_t>(64, 0x5C));
}

// Sets one byte of the second half at a time and looks at which state byte it arrives. Pair 0 uses
// record byte 35, pair 1 byte 42, pair 31 byte 60.
TEST(PkgKey, FoldPairsEachSecondHalfByteWithOneStateByte)
{
    uint8_t aucRecord[64];
    uint8_t aucState[32];
    // A record whose second half is zero folds to its first half.
    std::vector<uint8_t> vuc = PKG_TestRandom(32, 9);
    memset(aucRecord, 0, sizeof aucRecord);
    memcpy(aucRecord, vuc.data(), 32);
    PKG_FoldKeyRecord(aucRecord, aucState);
    EXPECT_EQ(std::vector<uint8_t>(aucState, aucState + 32), vuc);
    // Second-half byte 32 + ((7 i + 3) mod 32) lands on state byte i, and on no other.
    std::set<int> setHit;
    for (int i = 0; i < 32; i++) {
        // The record is cleared for each pair, so a value in the state can come from no other
        // byte.
        memset(aucRecord, 0, sizeof aucRecord);
        aucRecord[32 + (7 * i + 3) % 32] = 0xC3;
        PKG_FoldKeyRecord(aucRecord, aucState);
        for (int j = 0; j < 32; j++) {
            ASSERT_EQ(aucState[j], j == i ? 0xC3 : 0x00) << "pair " << i << " state byte " << j;
        }
        setHit.insert((7 * i + 3) % 32);
    }
    // 7 and 32 have no common factor, so the formula gives each number from 0 to 31 once. The set
    // confirms that no second-half byte went untested.
    EXPECT_EQ(setHit.size(), 32u);
}

TEST(PkgKey, AdvanceChainsThroughTheChangedPredecessor)
{
    // Only byte 31 set: byte 0 takes rotl(1, 3) = 8, and each next byte the rotated new
    // predecessor, a cycle of eight values; byte 31 then meets its own bit again and clears.
    uint8_t aucState[32] = {};
    aucState[31] = 0x01;
    PKG_AdvanceKey(aucState);
    // Each value is the one before it rotated left by three bits: 0x08 gives 0x40, and 0x40 wraps
    // around to 0x02. After eight steps the cycle is back at its start.
    const uint8_t aucCycle[8] = {0x08, 0x40, 0x02, 0x10, 0x80, 0x04, 0x20, 0x01};
    // The loop leaves out byte 31, the one byte that was not zero before and so does not simply
    // take the rotated value.
    for (int j = 0; j < 31; j++) {
        ASSERT_EQ(aucState[j], aucCycle[j % 8]) << j;
    }
    EXPECT_EQ(aucState[31], 0x00);
    uint8_t aucZero[32] = {};
    // A state of zeros stays zero: the advance brings in no constant that would move it on.
    PKG_AdvanceKey(aucZero);
    EXPECT_EQ(std::vector<uint8_t>(aucZero, aucZero + 32), std::vector<uint8_t>(32, 0));
}

// The offsets say how far into its stride each of the 16 samples of a block lies. The last one,
// 45, decides how far a tail block reaches.
TEST(PkgSample, OffsetsAtTheSystemStride)
{
    uint64_t aulOffset[16];
    PKG_SampleOffsets(4096, aulOffset);
    const uint64_t aulWant[16] = {0, 180, 150, 210, 90, 75, 105, 45, 165, 180, 150, 210, 90, 75, 105, 45};
    EXPECT_EQ(std::vector<uint64_t>(aulOffset, aulOffset + 16), std::vector<uint64_t>(aulWant, aulWant + 16));
    // A short stride takes the generator value modulo the stride.
    PKG_SampleOffsets(100, aulOffset);
    // 180 modulo 100 is 80, and 210 modulo 100 is 10 two lines below. The reduction keeps a sample
    // inside its own stride.
    EXPECT_EQ(aulOffset[1], 80u);
    EXPECT_EQ(aulOffset[3], 10u);
}

// The published example fixes the direction: true enciphers and false deciphers. The block is
// changed in place, so the second call starts from the result of the first.
TEST(PkgAes, Fips197Aes256Example)
{
    uint8_t aucKey[32];
    for (int i = 0; i < 32; i++) {
        aucKey[i] = static_cast<uint8_t>(i);
    }
    const uint8_t aucPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t aucCipher[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                   0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    uint8_t aucBlock[16];
    memcpy(aucBlock, aucPlain, 16);
    ASSERT_EQ(PKG_AesBlock(aucKey, aucBlock, true), PKG_OK);
    EXPECT_EQ(memcmp(aucBlock, aucCipher, 16), 0);
    ASSERT_EQ(PKG_AesBlock(aucKey, aucBlock, false), PKG_OK);
    EXPECT_EQ(memcmp(aucBlock, aucPlain, 16), 0);
}

// A file of known bytes in a temp dir, enciphered through PKG_CipherRange.
class PkgCipherFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_stDir.Dir().empty());
        for (int i = 0; i < 64; i++) {
            // The bytes run from 0x30 to 0x6F, so the second half is not zero and the fold really
            // changes the key.
            m_aucRecord[i] = static_cast<uint8_t>(0x30 + i);
        }
    }
    // Writes a new plain file and keeps a copy for Changed(). Calling it again drops what earlier
    // runs did to the file.
    void Make(size_t ulSize)
    {
        m_vucPlain = PKG_TestRandom(ulSize, 42);
        PKG_TestWrite(Path(), m_vucPlain);
    }
    std::string Path() const { return m_stDir.Path("data.bin"); }
    // Runs the cipher over a range of the file in place. Stride 0 selects contiguous blocks, any
    // other value the sampled mode, and without a record of its own the call uses m_aucRecord. The
    // file is opened anew each time, so no file position carries over. A failed open gives -1.
    int Cipher(uint64_t ulStart, uint64_t ulLength, uint32_t ulStride, bool bEncrypt, uint64_t *pulBlocks = nullptr,
               const uint8_t *pucRecord = nullptr)
    {
        int iFd = open(Path().c_str(), O_RDWR);
        if (iFd < 0) {
            return -1;
        }
        uint64_t ulLast = 0;
        int iRet = PKG_CipherRange(iFd, ulStart, ulLength, ulStride, pucRecord ? pucRecord : m_aucRecord, bEncrypt,
                                   pulBlocks, &ulLast);
        close(iFd);
        return iRet;
    }
    // Positions at which the file differs from the copy made by Make(). An enciphered byte can
    // happen to keep its value, so the set may be smaller than the set of bytes processed; an
    // empty set means the file is restored.
    std::set<size_t> Changed() const
    {
        std::vector<uint8_t> vuc = PKG_TestRead(Path());
        std::set<size_t> set;
        for (size_t i = 0; i < vuc.size(); i++) {
            if (vuc[i] != m_vucPlain[i]) {
                set.insert(i);
            }
        }
        return set;
    }
    // Sample positions of ulBlocks whole sampled blocks from ulStart.
    static std::set<size_t> SamplePositions(size_t ulStart, size_t ulBlocks, uint32_t ulStride)
    {
        uint64_t aulOffset[16];
        PKG_SampleOffsets(ulStride, aulOffset);
        std::set<size_t> set;
        for (size_t b = 0; b < ulBlocks; b++) {
            for (size_t i = 0; i < 16; i++) {
                // Positions count from the start of the range, not of the file. With start 50 and
                // stride 100, sample 2 of block 1 lies at 50 + 18 * 100 + 50 = 1900.
                set.insert(ulStart + (b * 16 + i) * ulStride + aulOffset[i]);
            }
        }
        return set;
    }

    PKG_TEMP_DIR_S m_stDir;
    uint8_t m_aucRecord[64];
    std::vector<uint8_t> m_vucPlain;
};

// Works on three whole units at a start that is no multiple of the stride. It checks the positions
// first, then recomputes the first block by hand from fold, advance and AES.
TEST_F(PkgCipherFile, SampledWholeUnitsTouchOnlyTheirSamples)
{
    const uint32_t ulStride = 4096;
    const size_t ulStart = 1000;
    Make(ulStart + 3 * 16 * ulStride + 10);
    uint64_t ulBlocks = 0;
    ASSERT_EQ(Cipher(ulStart, 3 * 16 * ulStride, ulStride, true, &ulBlocks), PKG_OK);
    EXPECT_EQ(ulBlocks, 3u);
    std::set<size_t> setChanged = Changed();
    std::set<size_t> setSamples = SamplePositions(ulStart, 3, ulStride);
    for (size_t ulPos : setChanged) {
        ASSERT_TRUE(setSamples.count(ulPos)) << "byte " << ulPos << " is no sample";
    }
    // There are 48 samples. About one byte in 256 comes out equal to its plain value, so the bound
    // leaves room for a few of those.
    EXPECT_GE(setChanged.size(), 44u);
    // Block 0 is the AES-256 encipherment of its samples under the key state advanced once.
    std::vector<uint8_t> vuc = PKG_TestRead(Path());
    uint8_t aucState[32];
    PKG_FoldKeyRecord(m_aucRecord, aucState);
    // The key advances before the first block as well; the folded state itself enciphers nothing.
    PKG_AdvanceKey(aucState);
    uint64_t aulOffset[16];
    PKG_SampleOffsets(ulStride, aulOffset);
    uint8_t aucBlock[16];
    uint8_t aucWant[16];
    for (size_t i = 0; i < 16; i++) {
        // The plain samples come from the copy in memory, the enciphered ones from the file, both
        // at the same positions.
        aucBlock[i] = m_vucPlain[ulStart + i * ulStride + aulOffset[i]];
        aucWant[i] = vuc[ulStart + i * ulStride + aulOffset[i]];
    }
    ASSERT_EQ(PKG_AesBlock(aucState, aucBlock, true), PKG_OK);
    EXPECT_EQ(memcmp(aucBlock, aucWant, 16), 0);
    // Deciphering restores the file.
    ASSERT_EQ(Cipher(ulStart, 3 * 16 * ulStride, ulStride, false), PKG_OK);
    EXPECT_TRUE(Changed().empty());
}

// A unit is 16 strides, here 1600 bytes. A tail gives one more block as soon as it enters its
// sixteenth stride: 1500 bytes give none, 1501 give one.
TEST_F(PkgCipherFile, SampledTailsAndReach)
{
    struct CASE_S {
        const char *pszName;
        uint64_t ulLength;   // in strides of 100 bytes, plus extra bytes
        uint64_t ulBlocks;
    };
    const uint32_t ulStride = 100;
    const CASE_S astCase[] = {
        {"two units", 2 * 1600, 2},
        {"tail of 15 strides stays plain", 2 * 1600 + 15 * 100, 2},
        {"tail of 15 strides and one byte makes a block", 2 * 1600 + 15 * 100 + 1, 3},
        {"shorter than one block", 1500, 0},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        Make(8000);
        // The count starts at a value no case expects, so a range without blocks still has to
        // store its 0.
        uint64_t ulBlocks = 99;
        ASSERT_EQ(Cipher(50, stCase.ulLength, ulStride, true, &ulBlocks), PKG_OK);
        EXPECT_EQ(ulBlocks, stCase.ulBlocks);
        std::set<size_t> setChanged = Changed();
        std::set<size_t> setSamples = SamplePositions(50, stCase.ulBlocks, ulStride);
        for (size_t ulPos : setChanged) {
            ASSERT_TRUE(setSamples.count(ulPos)) << ulPos;
        }
        uint64_t ulReach = PKG_SampledReach(50, stCase.ulLength, ulStride);
        // The set is sorted, so its last element is the highest sample. Two units from 50 reach to
        // 50 + 31 * 100 + 45 + 1 = 3196; without a block the reach is the start itself.
        EXPECT_EQ(ulReach, setSamples.empty() ? 50u : *setSamples.rbegin() + 1);
    }
    // The reach of the tail block lies behind the range end: the last sample sits 45 bytes into
    // the last stride (45 modulo the stride).
    EXPECT_EQ(PKG_SampledReach(0, 15 * 100 + 1, 100), 15 * 100 + 45 + 1u);
    EXPECT_EQ(PKG_SampledReach(0, 15 * 40 + 1, 40), 15 * 40 + 5 + 1u);
    EXPECT_EQ(PKG_SampledReach(0, 15 * 4096 + 1, 4096), 15 * 4096 + 45 + 1u);
}

// A range enciphered in four parts has to give the same bytes as one run, which is what lets
// separate runs share the program entry.
TEST_F(PkgCipherFile, FourPartRecordsEqualOneRun)
{
    // The program entry's parts: part k starts from the key state after the blocks before it,
    // stored as a record with a zero second half.
    const uint32_t ulStride = 256;
    const uint64_t ulUnit = 16 * ulStride;
    // Six units are shared out like those of the program entry: 6 / 4 is 1, and the remainder of 2
    // goes to the first two parts.
    const uint64_t aulUnits[4] = {2, 2, 1, 1};
    Make(10 * ulUnit);
    ASSERT_EQ(Cipher(0, 6 * ulUnit, ulStride, true), PKG_OK);
    std::vector<uint8_t> vucOneRun = PKG_TestRead(Path());

    // The plain file is put back, as the parts would otherwise encipher the result of the single
    // run once more.
    PKG_TestWrite(Path(), m_vucPlain);
    uint8_t aucRecord[64];
    memcpy(aucRecord, m_aucRecord, 64);
    uint8_t aucState[32];
    PKG_FoldKeyRecord(m_aucRecord, aucState);
    uint64_t ulStart = 0;
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(Cipher(ulStart, aulUnits[k] * ulUnit, ulStride, true, nullptr, aucRecord), PKG_OK);
        ulStart += aulUnits[k] * ulUnit;
        for (uint64_t b = 0; b < aulUnits[k]; b++) {
            PKG_AdvanceKey(aucState);
        }
        memset(aucRecord, 0, 64);
        memcpy(aucRecord, aucState, 32);
    }
    // The whole file is compared, so the four units behind the range have to be untouched too.
    EXPECT_EQ(PKG_TestRead(Path()), vucOneRun);
}

// In contiguous mode a short last block stays plain. 40 bytes from 10 make two blocks, up to 42.
// Length 0 means up to the end of the file: 60 - 10 = 50 bytes make three blocks and leave two
// bytes.
TEST_F(PkgCipherFile, ContiguousWholeBlocksOnly)
{
    struct CASE_S {
        const char *pszName;
        size_t ulFile;
        uint64_t ulStart;
        uint64_t ulLength;
        uint64_t ulBlocks;
        size_t ulChangedEnd; // bytes from ulStart up to here are the processed blocks
    };
    const CASE_S astCase[] = {
        {"range not a multiple of 16", 200, 10, 40, 2, 42},
        {"length 0 runs to a short end of file", 58, 10, 0, 3, 58},
        {"length 0 with a short last block", 60, 10, 0, 3, 58},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        Make(stCase.ulFile);
        uint64_t ulBlocks = 0;
        ASSERT_EQ(Cipher(stCase.ulStart, stCase.ulLength, 0, true, &ulBlocks), PKG_OK);
        EXPECT_EQ(ulBlocks, stCase.ulBlocks);
        std::set<size_t> setChanged = Changed();
        ASSERT_FALSE(setChanged.empty());
        EXPECT_GE(*setChanged.begin(), stCase.ulStart);
        EXPECT_LT(*setChanged.rbegin(), stCase.ulChangedEnd);
        // Deciphering with length 0 finds the same end as before, because the cipher never changes
        // the file's size.
        ASSERT_EQ(Cipher(stCase.ulStart, stCase.ulLength, 0, false), PKG_OK);
        EXPECT_TRUE(Changed().empty());
    }
}

// The tool's aes_decrypt applet deciphers what the packager enciphered (skipped while the
// applet is not part of the build).
TEST_F(PkgCipherFile, ToolDecryptorUndoesThePackager)
{
    // ulRecord picks one of the two records in the key-factor file, so that both kinds of key
    // record are tried against the tool.
    struct CASE_S {
        const char *pszName;
        uint64_t ulStart;
        uint64_t ulLength;
        uint32_t ulStride;
        uint32_t ulRecord;
    };
    const CASE_S astCase[] = {
        {"sampled, system stride, whole units", 4096, 5 * 65536, 4096, 0},
        {"sampled, system stride, tail block", 4096, 2 * 65536 + 15 * 4096 + 7, 4096, 1},
        {"sampled, stride 100", 13, 3 * 1600 + 99, 100, 1},
        {"contiguous", 5, 1000, 0, 0},
    };
    // Key-factor file of two records: the key material of a head, and a part record.
    std::vector<uint8_t> vucKeyFac(2 * 192, 0);
    std::string astrField[PKG_HEAD_FIELD_NUM] = {"MBXQT710P204K01 V5", "", "V5.0.1", "0", "X86", "ECI"};
    // A record takes 192 bytes and its 64 key bytes start at 128, so the keys lie at 128 and 320
    // in the file.
    PKG_KeyMaterial(PKG_KeyFactor(astrField), &vucKeyFac[128]);
    for (int i = 0; i < 32; i++) {
        // 32 bytes are set and the 32 behind them stay zero, the form in which a part record
        // carries a key state.
        vucKeyFac[192 + 128 + i] = static_cast<uint8_t>(0xE0 ^ i);
    }
    std::string strKeyFac = m_stDir.Path("update_keyfac");
    PKG_TestWrite(strKeyFac, vucKeyFac);
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        Make(8 * 65536);
        // The packager gets the very bytes that the tool will find in the key-factor file at the
        // position given with -p.
        ASSERT_EQ(Cipher(stCase.ulStart, stCase.ulLength, stCase.ulStride, true, nullptr,
                         &vucKeyFac[192 * stCase.ulRecord + 128]),
                  PKG_OK);
        // If nothing had been enciphered, the final comparison would pass without the tool having
        // done anything.
        ASSERT_FALSE(Changed().empty());
        std::string strOut;
        int iStatus = PKG_TestRun(std::string(UPDATE_BINARY) + " aes_decrypt -f " + Path() + " -s " +
                                      std::to_string(stCase.ulStart) + " -L " + std::to_string(stCase.ulLength) +
                                      " -S " + std::to_string(stCase.ulStride) + " -K " + strKeyFac + " -p " +
                                      std::to_string(192 * stCase.ulRecord + 128),
                                  &strOut);
        // The output is looked at before the exit status, so that an applet left out of the build
        // skips the test instead of failing it. The skip leaves the whole test, not just this
        // case.
        if (strOut.find("not available in this build") != std::string::npos) {
            GTEST_SKIP() << "aes_decrypt is not part of this build";
        }
        ASSERT_EQ(iStatus, 0) << strOut;
        EXPECT_TRUE(Changed().empty()) << Changed().size() << " bytes differ";
    }
}

} // namespace
