// The aes_decrypt applet end to end: round trips of both modes against the enciphering side of the
// scheme, parallel part runs, command-line errors and write failures. Runs the real executable
// (build/update aes_decrypt ...) as well as the applet's entry in this process.
#include "test_dec_scheme.h"
#include "test_util.h"

#include "applets.h"
#include "dec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace dectest;

namespace {

// Short forms for the case tables below: a unit spans 16 strides and holds one block, made of one
// sampled byte from each stride.
constexpr uint64_t S = DEC_SAMPLE_STRIDE;
constexpr uint64_t U = DEC_UNIT_LEN;

// Calls the applet's entry as a shell would start it and returns the same kind of result as
// RunExecutable, so one set of checks fits both.
RunResult RunInProcess(const std::vector<std::string> &astrArgs)
{
    // argv needs writable strings, so the words are copied. apszArgv points into astrCopy, which
    // therefore must not change or go away before the call returns.
    std::vector<std::string> astrCopy = astrArgs;
    std::vector<char *> apszArgv;
    for (auto &str : astrCopy) {
        apszArgv.push_back(str.data());
    }
    // argv ends with a null pointer by convention; the count passed below comes from astrCopy and
    // leaves it out.
    apszArgv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int iRet = DEC_AesDecryptMain(static_cast<int>(astrCopy.size()), apszArgv.data());
    RunResult stRes;
    stRes.strOut = testing::internal::GetCapturedStdout();
    // A process reports only the low eight bits of its return value, so -1 becomes 255 here just
    // as it does for the executable.
    stRes.iStatus = iRet & 0xff;
    return stRes;
}

// Builds the exact line printed on success, including the blank before the line break. ulLen is
// the length of the range, not the number of bytes changed: a sampled run prints its whole range
// too.
std::string Completed(const std::string &strFile, uint64_t ulLen)
{
    return "File " + strFile + " dec completed. Total of " + std::to_string(ulLen) + " bytes were processed! \n";
}

// One range to encipher and decipher again. A ulStride of 0 selects the contiguous mode, any other
// value the sampled mode; ulBlocks is the count that Encrypt has to return for the range.
struct RoundTripCase {
    const char *pszName;
    uint64_t ulSize;
    uint64_t ulStart;
    uint64_t ulLen; // 0: to the end of the file
    uint64_t ulStride;
    uint64_t ulBlocks; // blocks the range holds
};

// gtest finds this overload through the argument's type and shows the case name instead of a dump
// of the struct's bytes.
void PrintTo(const RoundTripCase &stCase, std::ostream *pstOut) { *pstOut << stCase.pszName; }

// The range is cut at the end of the file and only whole 16-byte blocks count. 333 bytes give 20
// blocks and leave 13 bytes as they are; 5000 bytes from offset 100 of a 1000-byte file come down
// to 900, which is 56 blocks.
const RoundTripCase g_astContiguous[] = {
    {"contiguous whole blocks", 2000, 37, 320, 0, 20},
    {"contiguous cut last block", 2000, 5, 333, 0, 20},
    {"contiguous to end, short last block", 1000, 3, 0, 0, 62},
    {"contiguous to end, whole blocks", 1003, 3, 0, 0, 62},
    {"contiguous past end of file", 1000, 100, 5000, 0, 56},
    {"contiguous range below one block", 1000, 100, 15, 0, 0},
    {"contiguous range over more than one buffer", 1024 * 1024 + 77, 11, 0, 0, (1024 * 1024 + 66) / 16},
};

// A tail behind the whole units counts as one more block if it is longer than 15 strides and its
// last sample lies inside the file; that sample may lie past the range end. With a tail of 15 * S
// + 1 and the sample at 15 * S + 45, a file ending 46 bytes into that stride gives 3 blocks, and
// one ending 45 bytes into it gives 2. At stride 7 a unit is 112 bytes: 4000 bytes hold 35 units,
// and the remaining 80 bytes are below 15 * 7 = 105.
const RoundTripCase g_astSampled[] = {
    {"sampled whole units ending the file", 4096 + 3 * U, 4096, 3 * U, S, 3},
    {"sampled whole units, bytes behind", 4096 + 3 * U + 5000, 4096, 3 * U, S, 3},
    // The last sample of a block lies 15 strides and 45 bytes into its unit (at stride 4096).
    {"sampled tail of 15 strides", 10 * U, 1, 2 * U + 15 * S, S, 2},
    {"sampled tail past 15 strides, last sample inside", 10 * U, 777, 2 * U + 15 * S + 46, S, 3},
    {"sampled tail past 15 strides, last sample at the range end", 10 * U, 777, 2 * U + 15 * S + 45, S, 3},
    {"sampled tail of 15 strides and one byte, last sample past the range end", 10 * U, 777, 2 * U + 15 * S + 1,
     S, 3},
    {"sampled tail block reaching the end of the file", 777 + 2 * U + 15 * S + 46, 777, 2 * U + 15 * S + 1, S, 3},
    {"sampled tail block whose last sample lies past the end of the file", 777 + 2 * U + 15 * S + 45, 777,
     2 * U + 15 * S + 1, S, 2},
    {"sampled to end of file", 12345 + 5 * U + 7 * S, 12345, 0, S, 5},
    {"sampled to end of file, last sample just inside", 12345 + 5 * U + 15 * S + 46, 12345, 0, S, 6},
    {"sampled to end of file, last sample at the end", 12345 + 5 * U + 15 * S + 45, 12345, 0, S, 5},
    {"sampled past end of file", 3 * U + 100, 50, 10 * U, S, 3},
    {"sampled range below one stride", 3 * U, 50, 100, S, 0},
    {"sampled range of 15 strides", 3 * U, 50, 15 * S, S, 0},
    {"sampled range of 15 strides and one byte", 3 * U, 50, 15 * S + 1, S, 1},
    {"sampled many units", 40 * U + 3, 3, 0, S, 40},
    {"sampled over several mapped pieces", 4096 + 17 + 2 * 256 * U + 3 * U + 1000, 4096 + 17, 0, S, 2 * 256 + 3},
    {"stride 1", 5000, 9, 4000, 1, 250},
    {"stride 7", 5000, 9, 4000, 7, 35},
    {"stride 100, cut tail", 50000, 1234, 16 * 100 * 20 + 1500 + 30, 100, 21}, // last sample 15 bytes past the end
    {"stride 100, tail of 15 strides", 50000, 1234, 16 * 100 * 20 + 1500, 100, 20},
    {"unit larger than the read buffer", 3 * 16 * 70000 + 10, 5, 0, 70000, 3},
    {"unit larger than a mapped piece", 2 * 16 * 1048579ull + 15 * 1048579ull + 100, 0, 0, 1048579, 3},
};

class DecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Enciphers only the given range, lets the applet decipher it and compares the whole file with the
// plain bytes, so a change outside the range fails the test just as a wrong block does.
TEST_P(DecRoundTrip, DeciphersWhatTheSchemeEnciphersAndNothingElse)
{
    const RoundTripCase &stCase = GetParam();
    TmpDir stDir;
    const std::string strFile = stDir.Path("Program.bin");
    const std::string strKey = stDir.Path("keyfac");
    const Record stMaterial = RandomRecord(77);
    // The right record stands between two others, so a run that ignores the key position or misses
    // it by a record picks up the wrong material.
    WriteKeyFile(strKey, {RandomRecord(1), stMaterial, RandomRecord(2)});
    const Bytes aucPlain = RandomBytes(stCase.ulSize, 1234);
    Bytes aucCipher = aucPlain;
    // Checks the table's block count against the enciphering side first; a wrong expectation stops
    // the test before the applet is run.
    ASSERT_EQ(Encrypt(aucCipher, stCase.ulStart, stCase.ulLen, stCase.ulStride, stMaterial), stCase.ulBlocks);
    // A given length is printed as given, even past the end of the file: 5000 for the 1000-byte
    // file. Length 0 is printed as what remains behind the start, for example 1000 - 3 = 997.
    const uint64_t ulShownLen = stCase.ulLen ? stCase.ulLen : stCase.ulSize - stCase.ulStart;
    const auto astrArgs = DecArgs(strFile, stCase.ulStart, stCase.ulLen, stCase.ulStride, strKey, KeyPos(1));

    for (bool bExecutable : {false, true}) {
        SCOPED_TRACE(bExecutable ? "executable" : "in process");
        // The applet deciphers in place, so the second run needs the enciphered bytes written
        // afresh.
        WriteFile(strFile, aucCipher);
        const RunResult stRes = bExecutable ? RunExecutable(astrArgs) : RunInProcess(astrArgs);
        EXPECT_EQ(stRes.iStatus, 0);
        EXPECT_EQ(stRes.strOut, Completed(strFile, ulShownLen));
        const Bytes aucResult = ReadFile(strFile);
        // This form of std::mismatch takes no end for the second range, so the sizes must be known
        // to agree before it runs.
        ASSERT_EQ(aucResult.size(), aucPlain.size());
        const auto stDiff = std::mismatch(aucResult.begin(), aucResult.end(), aucPlain.begin());
        EXPECT_TRUE(stDiff.first == aucResult.end())
            << "first difference at byte " << (stDiff.first - aucResult.begin());
    }
}

class DecSampledWays : public ::testing::TestWithParam<RoundTripCase> {};

// Calls the two sampled functions directly, without the command line, and expects the same file
// and the same final position from each of them and from a handover between the two.
TEST_P(DecSampledWays, MappedAndPositionedWaysAgree)
{
    const RoundTripCase &stCase = GetParam();
    TmpDir stDir;
    const std::string strFile = stDir.Path("Program.bin");
    const Record stMaterial = RandomRecord(77);
    const Bytes aucPlain = RandomBytes(stCase.ulSize, 1234);
    Bytes aucCipher = aucPlain;
    const uint64_t ulBlocks = Encrypt(aucCipher, stCase.ulStart, stCase.ulLen, stCase.ulStride, stMaterial);
    const uint64_t ulUnit = 16 * stCase.ulStride;
    // The end is deliberately not cut to the file size: in the case past the end of the file it is
    // 50 + 10 * U while the file has 3 * U + 100 bytes, so both functions have to find the limit
    // themselves.
    const uint64_t ulEnd = stCase.ulStart + (stCase.ulLen ? stCase.ulLen : stCase.ulSize - stCase.ulStart);

    // 0: mapping only, 1: positioned only, 2: mapping over the first half of the blocks, then the
    // positioned way from where it stopped.
    for (int iWay = 0; iWay < 3; iWay++) {
        SCOPED_TRACE("way " + std::to_string(iWay));
        WriteFile(strFile, aucCipher);
        const int iFd = open(strFile.c_str(), O_RDWR);
        ASSERT_GE(iFd, 0);
        DEC_KEY_S stKey = {};
        (void)DEC_FoldKeyFactor(stMaterial.data(), stKey.aucKeyState);
        // Goes in as the place to start and comes back as the place where the function stopped.
        uint64_t ulPos = stCase.ulStart;
        if (iWay == 0) {
            EXPECT_EQ(DEC_DecryptSampledMap(iFd, &ulPos, ulEnd, stCase.ulStride, &stKey), 0);
        } else if (iWay == 1) {
            EXPECT_EQ(DEC_DecryptSampledIo(iFd, strFile.c_str(), &ulPos, ulEnd, stCase.ulStride, &stKey), 0);
        } else {
            // The integer division comes first, so the half lies on a unit boundary: 5 blocks give
            // 2 units. With 0 or 1 block it equals the start, and the positioned way does all the
            // work.
            const uint64_t ulHalf = stCase.ulStart + ulBlocks / 2 * ulUnit;
            EXPECT_EQ(DEC_DecryptSampledMap(iFd, &ulPos, ulHalf, stCase.ulStride, &stKey), 0);
            EXPECT_EQ(ulPos, ulHalf);
            // Continues with the ulPos and stKey that the mapped call left behind, so neither may
            // be reset between the two calls.
            EXPECT_EQ(DEC_DecryptSampledIo(iFd, strFile.c_str(), &ulPos, ulEnd, stCase.ulStride, &stKey), 0);
        }
        close(iFd);
        // The position advances by whole units even for a tail block. A range of 2 * U + 15 * S +
        // 1 with three blocks ends at start + 3 * U, which is past ulEnd.
        EXPECT_EQ(ulPos, stCase.ulStart + ulBlocks * ulUnit) << "stops at the first unit not deciphered";
        EXPECT_TRUE(ReadFile(strFile) == aucPlain);
    }
}

// A range that holds no block to decipher is not written at all: the file keeps its modification
// time on both ways.
TEST(DecSampledNoBlock, NothingIsWritten)
{
    // Each range misses its block at a different limit. In the third case the last sample would be
    // byte 50 + 15 * S + 45, which equals the file size and so lies one past the last byte.
    struct {
        const char *pszName;
        uint64_t ulSize, ulStart, ulLen;
    } const astCases[] = {
        {"range below one stride", 3 * U, 50, 100},
        {"range of 15 strides", 3 * U, 50, 15 * S},
        {"last sample past the end of the file", 50 + 15 * S + 45, 50, 15 * S + 1},
        {"range starting at the end of the file", 3 * U, 3 * U, U},
    };
    TmpDir stDir;
    const std::string strFile = stDir.Path("Program.bin");
    for (const auto &st : astCases) {
        for (int iWay = 0; iWay < 2; iWay++) {
            SCOPED_TRACE(std::string(st.pszName) + (iWay == 0 ? ", mapping" : ", positioned"));
            const Bytes aucData = RandomBytes(st.ulSize, 3);
            WriteFile(strFile, aucData);
            const int iFd = open(strFile.c_str(), O_RDWR);
            ASSERT_GE(iFd, 0);
            // An access and modification time far in the past. A write would move the modification
            // time to the present even if it stored the same bytes, which a comparison of the
            // contents could not show.
            const struct timespec astOld[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(futimens(iFd, astOld), 0);
            DEC_KEY_S stKey = {};
            uint64_t ulPos = st.ulStart;
            const uint64_t ulEnd = st.ulStart + st.ulLen;
            if (iWay == 0) {
                EXPECT_EQ(DEC_DecryptSampledMap(iFd, &ulPos, ulEnd, S, &stKey), 0);
            } else {
                EXPECT_EQ(DEC_DecryptSampledIo(iFd, strFile.c_str(), &ulPos, ulEnd, S, &stKey), 0);
            }
            // No unit was deciphered, so the position must still be the start, also where the
            // start is the end of the file.
            EXPECT_EQ(ulPos, st.ulStart);
            struct stat stStat = {};
            ASSERT_EQ(fstat(iFd, &stStat), 0);
            close(iFd);
            EXPECT_EQ(stStat.st_mtim.tv_sec, 1000000000) << "the file was written";
            EXPECT_EQ(static_cast<uint64_t>(stStat.st_size), st.ulSize);
            EXPECT_TRUE(ReadFile(strFile) == aucData);
        }
    }
}

// gtest allows only letters, digits and underscores in these names, so "stride 100, cut tail"
// becomes "stride_100__cut_tail". Case names must differ in more than punctuation or blanks, since
// equal results are rejected as duplicates.
std::string CaseName(const testing::TestParamInfo<RoundTripCase> &stInfo)
{
    std::string str = stInfo.param.pszName;
    for (auto &c : str) {
        // isalnum is undefined for negative values other than EOF, which a plain char can hold;
        // hence the cast.
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return str;
}

INSTANTIATE_TEST_SUITE_P(Contiguous, DecRoundTrip, ::testing::ValuesIn(g_astContiguous), CaseName);
INSTANTIATE_TEST_SUITE_P(Sampled, DecRoundTrip, ::testing::ValuesIn(g_astSampled), CaseName);
// Only the sampled cases go to this suite: a stride of 0 would make its unit length 0.
INSTANTIATE_TEST_SUITE_P(Sampled, DecSampledWays, ::testing::ValuesIn(g_astSampled), CaseName);

// A package with the three enciphered entries laid out end to end, deciphered by six runs at once as
// the orchestration starts them: boot loader and kernel whole, the program in four parts.
TEST(DecParallel, SixRunsAtOnceGiveWhatOneRunOverTheEntryGives)
{
    TmpDir stDir;
    const std::string strFile = stDir.Path("Program.bin");
    const std::string strKey = stDir.Path("update_keyfac");

    // The boot loader's tail (one stride and 368 bytes) holds no block. The kernel's tail is 15
    // strides and 20 bytes: its fourth block takes its last sample 45 bytes into its last stride, 25
    // bytes past the kernel's range end. The program entry begins right behind that byte, so the
    // ranges with their reach stay disjoint and the reach is exactly one byte wider than it should be
    // to meet the neighbour.
    const uint64_t ulBootOfs = 4096, ulBootLen = U + 4464;
    // With S = 4096 and U = 65536 the kernel starts at 74096 and is 258068 bytes long, so its
    // range ends at 332164. Its last sample is byte 332189 and the program starts at 332190.
    const uint64_t ulKernelOfs = ulBootOfs + ulBootLen, ulKernelLen = 3 * U + 15 * S + 20;
    const uint64_t ulKernelReach = ulKernelOfs + ulKernelLen + 25; // last byte the kernel's run deciphers
    const uint64_t ulProgOfs = ulKernelReach + 1, ulProgUnits = 11, ulProgLen = ulProgUnits * U + 1234;
    // The 5000 bytes behind the program belong to no run and are there to expose a write past the
    // last range.
    const uint64_t ulSize = ulProgOfs + ulProgLen + 5000;

    const Record stMaterial = RandomRecord(99);
    const Bytes aucPlain = RandomBytes(ulSize, 4321);
    Bytes aucCipher = aucPlain;
    EXPECT_EQ(Encrypt(aucCipher, ulBootOfs, ulBootLen, S, stMaterial), 1u);
    EXPECT_EQ(Encrypt(aucCipher, ulKernelOfs, ulKernelLen, S, stMaterial), 4u);
    // Only the whole units are enciphered; the 1234 bytes behind them stay plain and have to come
    // through unchanged.
    EXPECT_EQ(Encrypt(aucCipher, ulProgOfs, ulProgUnits * U, S, stMaterial), ulProgUnits);
    // If enciphering happened to leave this byte as it was, the later checks could not tell
    // whether the kernel's run had reached it.
    ASSERT_NE(aucCipher[ulKernelReach], aucPlain[ulKernelReach]) << "the kernel's last sample is enciphered";

    // Key-factor file: two whole-entry records, then the four part records (3, 3, 3 and 2 units).
    {
        WriteKeyFile(strKey, {stMaterial, stMaterial});
        // Appending keeps the two whole-entry records in front, so the part records become records
        // 2 to 5, matching KeyPos(2 + k).
        const int iFd = open(strKey.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(iFd, 0);
        UPDATE_FILE_S astPart[4] = {};
        DEC_TASK_S astTask[4] = {};
        // Units per part, 11 in all as in ulProgUnits. The same split is repeated below for the
        // command lines, and the two must stay equal.
        const uint64_t aulUnits[4] = {3, 3, 3, 2};
        uint64_t ulOfs = ulProgOfs;
        for (int k = 0; k < 4; k++) {
            strcpy(astPart[k].FileName, "program.img");
            astPart[k].FileOffset = static_cast<uint32_t>(ulOfs);
            astPart[k].FileLength = static_cast<uint32_t>(aulUnits[k] * U);
            ulOfs += astPart[k].FileLength;
            // The task keeps pointers to the part and to the path strings, so these have to stay
            // alive until UPDATE_WriteKeyFacParts has returned.
            astTask[k] = {strFile.c_str(), &astPart[k], strKey.c_str(), KeyPos(2 + k)};
        }
        ASSERT_EQ(UPDATE_WriteKeyFacParts(iFd, stMaterial.data(), astTask), 0);
        close(iFd);
    }
    std::vector<std::vector<std::string>> aastrRuns = {
        DecArgs(strFile, ulBootOfs, ulBootLen, S, strKey, KeyPos(0)),
        DecArgs(strFile, ulKernelOfs, ulKernelLen, S, strKey, KeyPos(1)),
    };
    uint64_t ulOfs = ulProgOfs;
    // Parts start 0, 3, 6 and 9 units into the program. They are added behind the boot loader and
    // the kernel, so the kernel's run keeps index 1, which is used further down.
    for (uint64_t k = 0, aulUnits[4] = {3, 3, 3, 2}; k < 4; k++) {
        aastrRuns.push_back(DecArgs(strFile, ulOfs, aulUnits[k] * U, S, strKey, KeyPos(2 + k)));
        ulOfs += aulUnits[k] * U;
    }

    // Damage between runs that touch each other's bytes depends on timing, so the start is
    // repeated, each round on a freshly enciphered file.
    for (int iRound = 0; iRound < 5; iRound++) {
        WriteFile(strFile, aucCipher);
        // Sized before the threads start: each thread stores into its own element, so no lock is
        // needed and no element moves.
        std::vector<RunResult> astRes(aastrRuns.size());
        std::vector<std::thread> astThreads;
        for (size_t t = 0; t < aastrRuns.size(); t++) {
            // t is captured by value because the loop goes on changing it while the thread runs;
            // the vectors taken by reference outlive the joins below.
            astThreads.emplace_back([&, t] { astRes[t] = RunExecutable(aastrRuns[t]); });
        }
        // Results and file may be read only after all six runs have ended.
        for (auto &stThread : astThreads) {
            stThread.join();
        }
        for (size_t t = 0; t < astRes.size(); t++) {
            EXPECT_EQ(astRes[t].iStatus, 0) << "run " << t << ": " << astRes[t].strOut;
        }
        ASSERT_TRUE(ReadFile(strFile) == aucPlain) << "round " << iRound;
    }

    // The kernel's run alone deciphers its range and its last block's sample behind it, and changes
    // nothing else.
    WriteFile(strFile, aucCipher);
    const RunResult stKernel = RunExecutable(aastrRuns[1]);
    EXPECT_EQ(stKernel.iStatus, 0) << stKernel.strOut;
    {
        Bytes aucExpected = aucCipher;
        // Copying the whole stretch of plain bytes is right although only samples were enciphered,
        // since the bytes between them are equal in both buffers. The end is ulKernelReach + 1
        // because iterator ranges leave out their last position.
        std::copy(aucPlain.begin() + static_cast<long>(ulKernelOfs),
                  aucPlain.begin() + static_cast<long>(ulKernelReach + 1),
                  aucExpected.begin() + static_cast<long>(ulKernelOfs));
        EXPECT_TRUE(ReadFile(strFile) == aucExpected);
    }

    // One run over the program entry's whole units with part 0's record gives the same bytes.
    WriteFile(strFile, aucCipher);
    const RunResult stRes = RunExecutable(DecArgs(strFile, ulProgOfs, ulProgUnits * U, S, strKey, KeyPos(2)));
    EXPECT_EQ(stRes.iStatus, 0);
    const Bytes aucSingle = ReadFile(strFile);
    // Only the program entry is compared, because this run leaves the boot loader and the kernel
    // enciphered. The stretch includes the plain tail of 1234 bytes.
    EXPECT_TRUE(std::equal(aucSingle.begin() + static_cast<long>(ulProgOfs),
                           aucSingle.begin() + static_cast<long>(ulProgOfs + ulProgLen),
                           aucPlain.begin() + static_cast<long>(ulProgOfs)));
}

// ----- command line -------------------------------------------------------------------------------

class DecCommandLine : public ::testing::Test {
protected:
    // Makes the paths, a key-factor file with a single record and 1000 plain bytes. Program.bin
    // itself is not written here: a test has to call Prepare first.
    void SetUp() override
    {
        m_strFile = m_stDir.Path("Program.bin");
        m_strKey = m_stDir.Path("keyfac");
        m_stMaterial = RandomRecord(5);
        WriteKeyFile(m_strKey, {m_stMaterial});
        m_aucPlain = RandomBytes(1000, 6);
    }
    // Writes the file enciphered over the given range and returns the plain bytes it should become.
    void Prepare(uint64_t ulStart, uint64_t ulLen, uint64_t ulStride)
    {
        // Works on a copy, so m_aucPlain stays the expected result for every case in a test's
        // loop.
        Bytes aucCipher = m_aucPlain;
        Encrypt(aucCipher, ulStart, ulLen, ulStride, m_stMaterial);
        WriteFile(m_strFile, aucCipher);
    }

    TmpDir m_stDir;
    std::string m_strFile;
    std::string m_strKey;
    Record m_stMaterial;
    Bytes m_aucPlain;
};

// Each refusal must end with status 255, print exactly the listed text and leave the file as it
// was. An accepted line has 13 words: the applet's name and six pairs of option and value.
TEST_F(DecCommandLine, RefusedCommandLines)
{
    // 255 characters is the longest single name common Linux file systems allow; with the folder
    // in front of it the path is longer still.
    const std::string strLong(255, 'x');
    struct {
        const char *pszName;
        std::vector<std::string> astrArgs;
        std::string strOut;
    } const astCases[] = {
        {"twelve words", {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "0", "-S", "0", "-K", m_strKey, "-p"},
         "DecodePara failed.\n"},
        {"fourteen words",
         {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "0", "-S", "0", "-K", m_strKey, "-p", "128", "x"},
         "DecodePara failed.\n"},
        {"no -K", {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "0", "-S", "0", "-k", m_strKey, "-p", "128"}, ""},
        {"-K last, without value",
         {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "0", "-S", "0", "-p", "128", "x", "-K"}, ""},
        {"key-factor file missing", DecArgs(m_strFile, 0, 0, 0, m_stDir.Path("none"), 128),
         "open file " + m_stDir.Path("none") + " failed! \n"},
        {"file missing", DecArgs(m_stDir.Path("none"), 0, 0, 0, m_strKey, 128),
         "open file " + m_stDir.Path("none") + " failed! \n"},
        {"file is a folder", DecArgs(m_stDir.Path(""), 0, 0, 0, m_strKey, 128),
         "open file " + m_stDir.Path("") + " failed! \n"},
        {"key record cut by the end of the key-factor file", DecArgs(m_strFile, 0, 0, 0, m_strKey, 129),
         "read file " + m_strKey + " failed! \n"},
        {"negative start",
         {"aes_decrypt", "-f", m_strFile, "-s", "-16", "-L", "0", "-S", "0", "-K", m_strKey, "-p", "128"},
         "DecodePara failed.\n"},
        {"negative length",
         {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "-1", "-S", "0", "-K", m_strKey, "-p", "128"},
         "DecodePara failed.\n"},
        {"length of 2^31",
         {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "2147483648", "-S", "0", "-K", m_strKey, "-p", "128"},
         "DecodePara failed.\n"},
        {"negative stride",
         {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "0", "-S", "-4096", "-K", m_strKey, "-p", "128"},
         "DecodePara failed.\n"},
        {"key position of 2^32",
         {"aes_decrypt", "-f", m_strFile, "-s", "0", "-L", "0", "-S", "0", "-K", m_strKey, "-p", "4294967424"},
         "DecodePara failed.\n"},
        {"path longer than its field", DecArgs(m_stDir.Path(strLong), 0, 0, 0, m_strKey, 128), "DecodePara failed.\n"},
    };
    for (const auto &st : astCases) {
        // Writes the file anew for each case, enciphered from start to end, so that a run which
        // wrongly went ahead would change it.
        Prepare(0, 0, 0);
        const Bytes aucBefore = ReadFile(m_strFile);
        const RunResult stRes = RunExecutable(st.astrArgs);
        EXPECT_EQ(stRes.iStatus, 255) << st.pszName;
        EXPECT_EQ(stRes.strOut, st.strOut) << st.pszName;
        EXPECT_TRUE(ReadFile(m_strFile) == aucBefore) << st.pszName << ": the file changed";
    }
}

// Command lines that look odd but are accepted. Each still has 13 words, so leaving out an option
// means filling its place with other words or with a repeated option.
TEST_F(DecCommandLine, AcceptedSpellings)
{
    struct {
        const char *pszName;
        std::vector<std::string> astrArgs;
        uint64_t ulStart, ulLen, ulStride, ulShownLen;
    } const astCases[] = {
        {"options in another order",
         {"aes_decrypt", "-p", "128", "-K", m_strKey, "-S", "7", "-L", "900", "-s", "33", "-f", m_strFile}, 33, 900, 7,
         900},
        {"unknown words passed over, missing -S reads 0",
         {"aes_decrypt", "-f", m_strFile, "-s", "16", "-L", "500", "-x", "y", "-K", m_strKey, "-p", "128"}, 16, 500, 0,
         500},
        {"a value is itself examined: -L takes \"-S\" (0), then -S takes 0",
         {"aes_decrypt", "-f", m_strFile, "-s", "8", "-L", "-S", "0", "zz", "-K", m_strKey, "-p", "128"}, 8, 0, 0, 992},
        {"a repeated option keeps its last value",
         {"aes_decrypt", "-f", m_strFile, "-s", "999", "-L", "0", "-K", m_strKey, "-p", "128", "-s", "16"}, 16, 0, 0,
         984},
        {"numbers with blanks, sign and trailing text",
         {"aes_decrypt", "-f", m_strFile, "-s", " +48abc", "-L", "400x", "-S", "3", "-K", m_strKey, "-p", "128"}, 48,
         400, 3, 400},
        {"text without digits reads 0",
         {"aes_decrypt", "-f", m_strFile, "-s", "start", "-L", "", "-S", "none", "-K", m_strKey, "-p", "+128"}, 0, 0, 0,
         1000},
    };
    for (const auto &st : astCases) {
        // Enciphers with the expected values, not with the words themselves, so a misread start,
        // length or stride leaves bytes that differ from the plain ones.
        Prepare(st.ulStart, st.ulLen, st.ulStride);
        const RunResult stRes = RunExecutable(st.astrArgs);
        EXPECT_EQ(stRes.iStatus, 0) << st.pszName;
        EXPECT_EQ(stRes.strOut, Completed(m_strFile, st.ulShownLen)) << st.pszName;
        EXPECT_TRUE(ReadFile(m_strFile) == m_aucPlain) << st.pszName;
    }
}

// ----- write failures -----------------------------------------------------------------------------

TEST(DecWriteFailure, ContiguousWriteCutShort)
{
    TmpDir stDir;
    const std::string strFile = stDir.Path("Program.bin");
    const std::string strKey = stDir.Path("keyfac");
    const Record stMaterial = RandomRecord(8);
    WriteKeyFile(strKey, {stMaterial});
    const Bytes aucPlain = RandomBytes(200000, 9);
    Bytes aucCipher = aucPlain;
    Encrypt(aucCipher, 0, 0, 0, stMaterial);
    WriteFile(strFile, aucCipher);

    // Writes may not reach past byte 50000: the blocks stored before are deciphered, the rest stays.
    const RunResult stRes = RunExecutable(DecArgs(strFile, 0, 0, 0, strKey, KeyPos(0)), 50000);
    // 50000 is 3125 whole blocks, so the limit cuts no block in two. The message gives the number
    // of bytes stored before the write failed.
    EXPECT_EQ(stRes.iStatus, 255);
    EXPECT_EQ(stRes.strOut, "write file " + strFile + " failed! ulWriteLen = 50000 \n");
    const Bytes aucResult = ReadFile(strFile);
    ASSERT_EQ(aucResult.size(), aucPlain.size());
    EXPECT_TRUE(std::equal(aucResult.begin(), aucResult.begin() + 50000, aucPlain.begin()));
    // From the limit on, the file must still hold the enciphered bytes: neither partly changed nor
    // cut off.
    EXPECT_TRUE(std::equal(aucResult.begin() + 50000, aucResult.end(), aucCipher.begin() + 50000));
}

TEST(DecWriteFailure, SampledWriteCutShortOnThePositionedWay)
{
    // Writes through a mapping fail by signal, not by count: the count shows on the positioned way.
    TmpDir stDir;
    const std::string strFile = stDir.Path("Program.bin");
    const Record stMaterial = RandomRecord(10);
    const Bytes aucPlain = RandomBytes(3 * U, 11);
    Bytes aucCipher = aucPlain;
    Encrypt(aucCipher, 0, 0, S, stMaterial);
    WriteFile(strFile, aucCipher);

    // In the third unit samples 0 to 5 (sample 5 lies 75 bytes into stride 5) can be stored, sample 6
    // (105 bytes into stride 6) cannot.
    const uint64_t ulLimit = 2 * U + 5 * S + 100;
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    const pid_t iPid = test_util::ForkFlushed();
    if (iPid == 0) {
        close(aiPipe[0]);
        dup2(aiPipe[1], 1);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit stLim = {ulLimit, ulLimit};
        setrlimit(RLIMIT_FSIZE, &stLim);
        const int iFd = open(strFile.c_str(), O_RDWR);
        DEC_KEY_S stKey = {};
        (void)DEC_FoldKeyFactor(stMaterial.data(), stKey.aucKeyState);
        uint64_t ulPos = 0;
        const int iRet = DEC_DecryptSampledIo(iFd, strFile.c_str(), &ulPos, 3 * U, S, &stKey);
        _exit(iRet == -1 && ulPos == 2 * U ? 0 : 1);
    }
    close(aiPipe[1]);
    int iWait = 0;
    const std::string strOut = DrainChild(aiPipe[0], iPid, &iWait);
    EXPECT_TRUE(WIFEXITED(iWait) && WEXITSTATUS(iWait) == 0);
    EXPECT_EQ(strOut, "write file " + strFile + " failed! ulSampleWriteLen = 6 \n");
    Bytes aucExpected = aucPlain;
    const auto stOfs = SampleOffsets(S);
    for (int i = 6; i < 16; i++) {
        const uint64_t ulAt = 2 * U + i * S + stOfs[i];
        aucExpected[ulAt] = aucCipher[ulAt];
    }
    EXPECT_TRUE(ReadFile(strFile) == aucExpected);
}

} // namespace
