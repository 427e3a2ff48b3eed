// The pieces of the decryption scheme: key fold and advance, sample positions, and the part records
// of the key-factor file.
#include "test_dec_scheme.h"
#include "test_util.h"

#include "dec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dectest;

namespace {

TEST(DecScheme, RotlByte)
{
    struct {
        uint8_t ucIn;
        uint32_t ulCount;
        uint8_t ucOut;
    } const astCases[] = {
        {0x81, 0, 0x81}, {0x81, 1, 0x03}, {0xA5, 3, 0x2D}, {0xA5, 5, 0xB4}, {0x80, 7, 0x40}, {0x01, 7, 0x80},
    };
    for (const auto &st : astCases) {
        EXPECT_EQ(DEC_RotlByte(st.ucIn, st.ulCount), st.ucOut) << int(st.ucIn) << " by " << st.ulCount;
    }
}

TEST(DecScheme, FoldPairsEachFirstHalfByteWithItsPartner)
{
    // One set bit in the second half changes exactly the key byte it is paired with.
    for (uint32_t i = 0; i < 32; i++) {
        uint8_t aucRec[64] = {};
        aucRec[32 + (7 * i + 3) % 32] = 0x5A;
        uint8_t aucState[32];
        EXPECT_EQ(DEC_FoldKeyFactor(aucRec, aucState), 0);
        for (uint32_t j = 0; j < 32; j++) {
            EXPECT_EQ(aucState[j], j == i ? 0x5A : 0x00) << "pair of " << i;
        }
    }
    // A zero second half folds to the first half.
    const Record stRec = RandomRecord(3);
    uint8_t aucRec[64];
    memcpy(aucRec, stRec.data(), 32);
    memset(aucRec + 32, 0, 32);
    uint8_t aucState[32];
    (void)DEC_FoldKeyFactor(aucRec, aucState);
    EXPECT_EQ(0, memcmp(aucState, stRec.data(), 32));
}

TEST(DecScheme, AdvanceChainsThroughTheBytesChangedBefore)
{
    // Only byte 31 set: byte 0 takes the old byte 31 rotated by 3, every later byte the new byte before
    // it; byte 31 finally meets its own old value again and clears.
    uint8_t aucState[32] = {};
    aucState[31] = 0x01;
    DEC_AdvanceKey(aucState);
    const uint8_t aucCycle[8] = {0x08, 0x40, 0x02, 0x10, 0x80, 0x04, 0x20, 0x01};
    for (int j = 0; j < 31; j++) {
        EXPECT_EQ(aucState[j], aucCycle[j % 8]) << "byte " << j;
    }
    EXPECT_EQ(aucState[31], 0x00);

    // Agrees with the enciphering side over many steps.
    const Record stRec = RandomRecord(11);
    std::array<uint8_t, 32> stRef = Fold(stRec);
    uint8_t aucMine[32];
    (void)DEC_FoldKeyFactor(stRec.data(), aucMine);
    for (int n = 0; n < 100; n++) {
        Advance(stRef);
        DEC_AdvanceKey(aucMine);
        ASSERT_EQ(0, memcmp(aucMine, stRef.data(), 32)) << "advance " << n;
    }
}

TEST(DecScheme, SampleOffsetsOfTheSystemStride)
{
    const uint64_t aulExpected[16] = {0, 180, 150, 210, 90, 75, 105, 45, 165, 180, 150, 210, 90, 75, 105, 45};
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(DEC_SampleOffset(i, DEC_SAMPLE_STRIDE), aulExpected[i]) << "sample " << i;
    }
    for (uint64_t ulStride : {1ull, 7ull, 100ull, 181ull}) {
        const auto stRef = SampleOffsets(ulStride);
        for (uint32_t i = 0; i < 16; i++) {
            EXPECT_EQ(DEC_SampleOffset(i, ulStride), stRef[i]) << "stride " << ulStride << " sample " << i;
        }
    }
}

class DecSampleIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strFile = m_stDir.Path("f");
        WriteFile(m_strFile, Bytes(m_ulSize, 0));
        m_iFd = open(m_strFile.c_str(), O_RDWR);
        ASSERT_GE(m_iFd, 0);
    }
    void TearDown() override { close(m_iFd); }

    TmpDir m_stDir;
    std::string m_strFile;
    const uint64_t m_ulSize = 20 * 4096;
    int m_iFd = -1;
};

TEST_F(DecSampleIo, WriteAndReadHitExactlyTheSamplePositions)
{
    const uint64_t ulPos = 1000;
    uint8_t aucOut[16];
    for (int i = 0; i < 16; i++) {
        aucOut[i] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_EQ(DEC_SampleWrite(m_iFd, ulPos, 4096, aucOut, 16), 16);
    const Bytes aucFile = ReadFile(m_strFile);
    const auto stOfs = SampleOffsets(4096);
    Bytes aucExpected(m_ulSize, 0);
    for (int i = 0; i < 16; i++) {
        aucExpected[ulPos + i * 4096 + stOfs[i]] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_EQ(aucFile, aucExpected);

    uint8_t aucBuf[1 << 16];
    DEC_WINDOW_S stWin = {m_iFd, aucBuf, sizeof(aucBuf), 0, 0, m_ulSize};
    uint8_t aucIn[16] = {};
    EXPECT_EQ(DEC_SampleRead(&stWin, ulPos, 4096, aucIn, 16, m_ulSize - ulPos), 16);
    EXPECT_EQ(0, memcmp(aucIn, aucOut, 16));
}

TEST_F(DecSampleIo, ReadTakesTheSamplesWhoseStridesBeginInsideTheRange)
{
    // Sample offsets within their strides at stride 4096: 0, 180, 150, 210, 90, 75, 105, 45, ...
    const uint64_t S = 4096;
    struct {
        uint64_t ulLeft;
        uint32_t ulWant;
        int iExpected;
    } const astCases[] = {
        {16 * S, 16, 16},      // a whole unit
        {16 * S, 5, 5},        // fewer wanted
        {15 * S + 46, 16, 16}, // last stride begins inside, sample 15 (45 bytes in) too
        {15 * S + 45, 16, 16}, // sample 15 lies at the range end: its stride begins inside
        {15 * S + 1, 16, 16},  // sample 15 lies 44 bytes past the range end
        {15 * S, 16, 15},      // the last stride begins at the range end
        {3 * S + 10, 16, 4},   // sample 3 lies 200 bytes past the range end
        {2 * S + 151, 16, 3},
        {2 * S, 16, 2},
        {1, 16, 1},            // sample 0 only
        {0, 16, 0},            // nothing left
        {100 * S, 16, 16},     // the range runs past this block
    };
    uint8_t aucBuf[1 << 16];
    for (const auto &st : astCases) {
        // The window as the positioned way sets it: up to one stride minus one byte past the range end.
        const uint64_t ulLimit = st.ulLeft + S - 1;
        DEC_WINDOW_S stWin = {m_iFd, aucBuf, sizeof(aucBuf), 0, 0, ulLimit};
        uint8_t aucIn[16];
        EXPECT_EQ(DEC_SampleRead(&stWin, 0, S, aucIn, st.ulWant, st.ulLeft), st.iExpected) << "left " << st.ulLeft;
        EXPECT_LE(stWin.ulBase + stWin.ulLen, ulLimit) << "read past the window's limit, left " << st.ulLeft;
    }
    // The file ends inside the unit: the samples behind its end are not there.
    uint8_t aucIn[16];
    DEC_WINDOW_S stWin = {m_iFd, aucBuf, sizeof(aucBuf), 0, 0, UINT64_MAX};
    EXPECT_EQ(DEC_SampleRead(&stWin, m_ulSize - 3 * S, S, aucIn, 16, 1000 * S), 3);
    EXPECT_EQ(DEC_SampleRead(&stWin, m_ulSize - 15 * S - 45, S, aucIn, 16, 1000 * S), 15); // sample 15 at the end
    EXPECT_EQ(DEC_SampleRead(&stWin, m_ulSize - 15 * S - 46, S, aucIn, 16, 1000 * S), 16);
    EXPECT_EQ(DEC_SampleRead(&stWin, m_ulSize, S, aucIn, 16, 1000 * S), 0);
}

TEST_F(DecSampleIo, WindowServesLargeAndSmallStridesAlike)
{
    // A window smaller than a unit, and strides that are not powers of two.
    Bytes aucData = RandomBytes(m_ulSize, 5);
    WriteFile(m_strFile, aucData);
    for (uint64_t ulStride : {1ull, 3ull, 1000ull, 5000ull}) {
        uint8_t aucBuf[777];
        DEC_WINDOW_S stWin = {m_iFd, aucBuf, sizeof(aucBuf), 0, 0, m_ulSize};
        const auto stOfs = SampleOffsets(ulStride);
        for (uint64_t ulPos = 0; ulPos + 16 * ulStride <= m_ulSize; ulPos += 16 * ulStride) {
            uint8_t aucIn[16];
            ASSERT_EQ(DEC_SampleRead(&stWin, ulPos, ulStride, aucIn, 16, m_ulSize - ulPos), 16);
            for (int i = 0; i < 16; i++) {
                ASSERT_EQ(aucIn[i], aucData[ulPos + i * ulStride + stOfs[i]]) << "stride " << ulStride;
            }
        }
    }
}

// ----- part records -------------------------------------------------------------------------------

struct PartTasks {
    UPDATE_FILE_S astFile[4] = {};
    DEC_TASK_S astTask[4] = {};
    PartTasks(const char *pszName, const uint32_t aulUnits[4])
    {
        uint32_t ulOfs = 4096;
        for (int k = 0; k < 4; k++) {
            strncpy(astFile[k].FileName, pszName, sizeof(astFile[k].FileName));
            astFile[k].FileOffset = ulOfs;
            astFile[k].FileLength = aulUnits[k] * DEC_UNIT_LEN;
            ulOfs += astFile[k].FileLength;
            astTask[k] = {"/tmp/Program.bin", &astFile[k], DEC_KEYFAC_FILE, KeyPos(2 + k)};
        }
    }
};

TEST(DecKeyFacParts, RecordsCarryTheKeyStateAtEachPartStart)
{
    TmpDir stDir;
    const std::string strKey = stDir.Path("keyfac");
    const int iFd = open(strKey.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(iFd, 0);
    const Bytes aucBefore(2 * 192, 0x11); // two whole-entry records written before
    ASSERT_EQ(write(iFd, aucBefore.data(), aucBefore.size()), 384);
    const Record stMaterial = RandomRecord(42);
    const uint32_t aulUnits[4] = {3, 3, 2, 2};
    PartTasks stTasks("program.img", aulUnits);
    EXPECT_EQ(UPDATE_WriteKeyFacParts(iFd, stMaterial.data(), stTasks.astTask), 0);
    close(iFd);

    const Bytes aucFile = ReadFile(strKey);
    ASSERT_EQ(aucFile.size(), 6u * 192);
    EXPECT_TRUE(std::equal(aucBefore.begin(), aucBefore.end(), aucFile.begin()));
    std::array<uint8_t, 32> stState = Fold(stMaterial);
    for (int k = 0; k < 4; k++) {
        KEYFAC_REC_S stRec;
        memcpy(&stRec, &aucFile[192 * (2 + k)], sizeof(stRec));
        char szName[128] = {};
        snprintf(szName, sizeof(szName), "program.img-part%d", k);
        EXPECT_EQ(0, memcmp(stRec.szEntryName, szName, 128)) << "name of part " << k << " and its zero padding";
        if (k == 0) {
            EXPECT_EQ(0, memcmp(stRec.aucKeyMaterial, stMaterial.data(), 64));
        } else {
            EXPECT_EQ(0, memcmp(stRec.aucKeyMaterial, stState.data(), 32)) << "part " << k;
            const uint8_t aucZero[32] = {};
            EXPECT_EQ(0, memcmp(stRec.aucKeyMaterial + 32, aucZero, 32)) << "part " << k;
        }
        for (uint32_t b = 0; b < aulUnits[k]; b++) {
            Advance(stState);
        }
    }
}

TEST(DecKeyFacParts, LongEntryNameIsCutTo127Characters)
{
    TmpDir stDir;
    const std::string strKey = stDir.Path("keyfac");
    const int iFd = open(strKey.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(iFd, 0);
    const uint32_t aulUnits[4] = {1, 1, 1, 0};
    PartTasks stTasks("", aulUnits);
    for (auto &stFile : stTasks.astFile) {
        memset(stFile.FileName, 'n', sizeof(stFile.FileName)); // no terminating zero at all
    }
    EXPECT_EQ(UPDATE_WriteKeyFacParts(iFd, RandomRecord(1).data(), stTasks.astTask), 0);
    close(iFd);
    const Bytes aucFile = ReadFile(strKey);
    ASSERT_EQ(aucFile.size(), 4u * 192);
    for (int k = 0; k < 4; k++) {
        for (int i = 0; i < 127; i++) {
            ASSERT_EQ(aucFile[192 * k + i], 'n');
        }
        EXPECT_EQ(aucFile[192 * k + 127], 0);
    }
}

TEST(DecKeyFacParts, FailedWriteNamesTheKeyFactorFile)
{
    const int iFd = open("/dev/full", O_WRONLY);
    ASSERT_GE(iFd, 0);
    const uint32_t aulUnits[4] = {1, 1, 1, 1};
    PartTasks stTasks("program.img", aulUnits);
    testing::internal::CaptureStdout();
    const int iRet = UPDATE_WriteKeyFacParts(iFd, RandomRecord(1).data(), stTasks.astTask);
    const std::string strOut = testing::internal::GetCapturedStdout();
    close(iFd);
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(strOut, "write file /var/tmp/update_keyfac failed! ulWriteLen = 4294967295 \n");
}

TEST(DecKeyFacParts, ShortWriteStopsAndKeepsTheRecordsBefore)
{
    // The file may grow to 392 bytes: parts 0 and 1 fit, part 2's name field is cut after 8 bytes.
    TmpDir stDir;
    const std::string strKey = stDir.Path("keyfac");
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    const pid_t iPid = test_util::ForkFlushed();
    if (iPid == 0) {
        close(aiPipe[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit stLim = {392, 392};
        setrlimit(RLIMIT_FSIZE, &stLim);
        const int iFd = open(strKey.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        const uint32_t aulUnits[4] = {1, 1, 1, 1};
        PartTasks stTasks("program.img", aulUnits);
        dup2(aiPipe[1], 1);
        const int iRet = UPDATE_WriteKeyFacParts(iFd, RandomRecord(1).data(), stTasks.astTask);
        _exit(iRet == -1 ? 0 : 1);
    }
    close(aiPipe[1]);
    int iWait = 0;
    const std::string strOut = DrainChild(aiPipe[0], iPid, &iWait);
    EXPECT_TRUE(WIFEXITED(iWait) && WEXITSTATUS(iWait) == 0);
    EXPECT_EQ(strOut, "write file /var/tmp/update_keyfac failed! ulWriteLen = 8 \n");
    EXPECT_EQ(ReadFile(strKey).size(), 392u);
}

} // namespace
