// Package verification: CRC-32/MPEG-2 of the body, the fold digest and the RSA signature block.
#include "update.h"
#include "update_log.h"
#include "verify.h"

#include <gtest/gtest.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
using BYTES = std::vector<uint8_t>;
using DIGEST = std::array<uint8_t, UPDATE_DIGEST_LEN>;
// Tests package verification against slow reference versions of the same sums, written here from
// the format. The references compute a CRC and a digest in memory, the tests write the same bytes
// to a file in a temporary directory, and the file routines must return equal results. The
// signature tests add freshly generated RSA keys: a package is signed over its digest, the block
// is opened with a public key file, and the result goes into the digest check. The run log pointer
// and the key file path are globals that helpers redirect and restore, so tests that use them
// cannot run side by side in one process.
constexpr size_t CHUNK = UPDATE_VERIFY_PIECE_LEN;
// The 64-bit literal matters: 4 * GIB is 2^32 and would wrap to zero in 32 bits.
constexpr uint64_t GIB = 1ULL << 30;

// ---------------------------------------------------------------------------------------------
// Plain definitions, written from the format alone.
// ---------------------------------------------------------------------------------------------

// CRC-32/MPEG-2 bit by bit: polynomial 0x04C11DB7, most significant bit first, no final XOR.
uint32_t RefCrc(const uint8_t *p, size_t n, uint32_t ulReg = 0xFFFFFFFFu)
{
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register because the most significant bit is processed
        // first.
        ulReg ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) {
            // The bit about to be shifted out decides whether the polynomial is subtracted, which
            // over GF(2) is an XOR. Its x^32 term is implied by the bit that falls off.
            ulReg = (ulReg & 0x80000000u) ? (ulReg << 1) ^ 0x04C11DB7u : ulReg << 1;
        }
    }
    return ulReg;
}

// a * b mod P over GF(2), for registers (polynomials of degree below 32).
uint32_t RefMulMod(uint32_t a, uint32_t b)
{
    uint32_t ulProd = 0;
    for (int i = 31; i >= 0; --i) {
        // Works from the top bit of b downward: the product so far is multiplied by x and reduced,
        // then a is added when the bit is set. With b = 1 << 8, a enters at i = 8 and is shifted
        // eight more times, giving a * x^8.
        ulProd = (ulProd & 0x80000000u) ? (ulProd << 1) ^ 0x04C11DB7u : ulProd << 1;
        if ((b >> i) & 1u) {
            ulProd ^= a;
        }
    }
    return ulProd;
}

// The register after n zero bytes: register * x^(8n) mod P, by squaring.
uint32_t RefCrcZeros(uint32_t ulReg, uint64_t n)
{
    uint32_t ulPow = 1;
    uint32_t ulBase = 1u << 8; // x^8
    // Square and multiply keeps this at one step per bit of n, so billions of zero bytes cost some
    // thirty steps. For n = 5, binary 101, the factors taken are x^8 and x^32, which give x^40,
    // the shift of five bytes.
    for (uint64_t e = n; e != 0; e >>= 1) {
        if (e & 1) {
            ulPow = RefMulMod(ulPow, ulBase);
        }
        ulBase = RefMulMod(ulBase, ulBase);
    }
    return RefMulMod(ulReg, ulPow);
}

// The last argument 0 selects SHA-256 rather than SHA-224. EXPECT is used because the ASSERT
// macros need a function that returns void.
DIGEST RefSha256(const uint8_t *p, size_t n)
{
    DIGEST d {};
    EXPECT_EQ(mbedtls_sha256_ret(p, n, d.data(), 0), 0);
    return d;
}

// Adds 0x9B to each digest byte modulo 256 and XORs the sum into the accumulator. A digest byte
// 0xBA becomes 0x55, and 0x36 ^ 0x55 leaves 0x63. Applying the same digest twice restores the
// accumulator, which the tests on doubled and zero chunks rely on.
void RefFoldTerm(DIGEST &acc, const DIGEST &d)
{
    for (size_t i = 0; i < acc.size(); ++i) {
        acc[i] ^= static_cast<uint8_t>(d[i] + 0x9B);
    }
}

// The fold digest of data taken as it is, one chunk after the other.
DIGEST RefFold(const BYTES &data, size_t ulChunk = CHUNK)
{
    DIGEST acc;
    // With no data the loop does not run, so the digest of an empty input is 32 bytes of 0x36.
    acc.fill(0x36);
    for (size_t ulOfs = 0; ulOfs < data.size(); ulOfs += ulChunk) {
        // The last chunk is hashed at its true length, without padding it to a full chunk.
        RefFoldTerm(acc, RefSha256(data.data() + ulOfs, std::min(ulChunk, data.size() - ulOfs)));
    }
    return acc;
}

// The digest region: the signature block read as zeros.
BYTES DigestRegion(BYTES data)
{
    // Data that ends at or before the block has nothing to blank, and an iterator at the block's
    // offset could lie past the end.
    if (data.size() > UPDATE_HEAD_SIGN_OFS) {
        // The end is clamped for data that stops inside the block: at 1600 bytes only 1536 to 1599
        // are cleared. The parameter is a copy, so the caller's bytes stay as they are.
        size_t ulEnd = std::min<size_t>(data.size(), UPDATE_HEAD_SIGN_OFS + UPDATE_HEAD_SIGN_LEN);
        std::fill(data.begin() + UPDATE_HEAD_SIGN_OFS, data.begin() + ulEnd, 0);
    }
    return data;
}

// The binding digest: SHA-256 over "package-order-v1", the length as 8 bytes little-endian and the
// SHA-256 of every chunk in order, bytes 1,024 to 2,047 of the file read as zeros.
DIGEST RefBindDigest(BYTES data)
{
    std::fill(data.begin() + std::min<size_t>(data.size(), 1024), data.begin() + std::min<size_t>(data.size(), 2048),
              0);
    BYTES msg = {'p', 'a', 'c', 'k', 'a', 'g', 'e', '-', 'o', 'r', 'd', 'e', 'r', '-', 'v', '1'};
    for (int i = 0; i < 8; ++i) {
        msg.push_back(static_cast<uint8_t>(static_cast<uint64_t>(data.size()) >> (8 * i)));
    }
    for (size_t ulOfs = 0; ulOfs < data.size(); ulOfs += CHUNK) {
        DIGEST d = RefSha256(data.data() + ulOfs, std::min(CHUNK, data.size() - ulOfs));
        msg.insert(msg.end(), d.begin(), d.end());
    }
    return RefSha256(msg.data(), msg.size());
}

// The generator's sequence is fixed for a given seed, so a failing length or seed can be
// reproduced exactly.
BYTES RandomBytes(size_t n, uint32_t ulSeed)
{
    std::mt19937 rng(ulSeed);
    BYTES data(n);
    for (uint8_t &b : data) {
        b = static_cast<uint8_t>(rng());
    }
    return data;
}

// ---------------------------------------------------------------------------------------------
// Files, logs and the console.
// ---------------------------------------------------------------------------------------------
class TempDir {
public:
    TempDir()
    {
        const char *pszBase = getenv("TMPDIR");
        std::string strTmpl = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/verify_test.XXXXXX";
        // mkdtemp rewrites the six X characters in place, so it needs a writable buffer with an
        // end mark rather than the string's constant text.
        std::vector<char> acTmpl(strTmpl.begin(), strTmpl.end());
        acTmpl.push_back('\0');
        if (mkdtemp(acTmpl.data()) != nullptr) {
            m_strPath = acTmpl.data();
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        // The overload with an error code reports file system errors there instead of throwing out
        // of the destructor.
        std::filesystem::remove_all(m_strPath, ec);
    }
    const std::string &Path() const { return m_strPath; }
    std::string File(const char *pszName) const { return m_strPath + "/" + pszName; }

private:
    std::string m_strPath;
};

// Replaces the whole file, so a shorter package leaves no tail of a longer one. A failed ASSERT in
// this helper returns from the helper only, and the calling test goes on.
void WriteFile(const std::string &strPath, const BYTES &data)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << strPath;
}

void WriteText(const std::string &strPath, const std::string &strText)
{
    WriteFile(strPath, BYTES(strText.begin(), strText.end()));
}

BYTES ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return BYTES((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Overwrites bytes in place without changing the rest, which keeps the holes of a sparse package.
// The offset goes through off_t, which must be 64 bits wide for positions past 2 GiB.
void PatchFile(const std::string &strPath, uint64_t ulOfs, const BYTES &data)
{
    int iFd = open(strPath.c_str(), O_WRONLY);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(pwrite(iFd, data.data(), data.size(), static_cast<off_t>(ulOfs)), static_cast<ssize_t>(data.size()));
    close(iFd);
}

// Collects what the run log receives while it lives.
class LogCapture {
public:
    // The old pointer is saved in the initializer list, before the body replaces the global.
    LogCapture() : m_pfSaved(g_pfUpdateLog) { g_pfUpdateLog = m_pfLog = tmpfile(); }
    ~LogCapture()
    {
        // The global is restored before the stream is closed, so it does not point at a closed
        // file. Captures that are nested must end in reverse order, as block scopes ensure.
        g_pfUpdateLog = m_pfSaved;
        fclose(m_pfLog);
    }
    std::string Text() const
    {
        std::string strText;
        // The rewind is required between writing and reading the same stream. Reading on to the
        // end leaves the position there, so later log lines are appended and Text can be called
        // again.
        rewind(m_pfLog);
        for (int c; (c = fgetc(m_pfLog)) != EOF;) {
            strText += static_cast<char>(c);
        }
        return strText;
    }

private:
    FILE *m_pfSaved;
    FILE *m_pfLog;
};

// Returns -100 when the file cannot be opened, a value chosen apart from the -5 that the tests
// expect of the CRC routine on a read failure.
int FileCrc(const std::string &strPath, uint32_t *pulCrc)
{
    int iFd = open(strPath.c_str(), O_RDONLY);
    if (iFd < 0) {
        return -100;
    }
    int iRet = UPDATE_CountFileCrc(iFd, pulCrc);
    close(iFd);
    return iRet;
}

// Without piRet a failed count is recorded as a test failure here, so callers can compare the
// digest directly. With piRet the code is handed back and judging it is left to the caller.
DIGEST FileFold(const std::string &strPath, int *piRet = nullptr)
{
    DIGEST d {};
    int iFd = open(strPath.c_str(), O_RDONLY);
    int iRet = iFd < 0 ? -100 : UPDATE_CountFileSha256(iFd, d.data());
    if (iFd >= 0) {
        close(iFd);
    }
    if (piRet != nullptr) {
        *piRet = iRet;
    } else {
        EXPECT_EQ(iRet, 0) << strPath;
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// CRC
// ---------------------------------------------------------------------------------------------
TEST(VerifyCrc, CheckValueOfAllForms)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>("123456789");
    // Ties the reference itself to the published check value of this CRC, so the later comparisons
    // do not rest on two implementations that merely agree with each other.
    EXPECT_EQ(RefCrc(p, 9), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_CrcUpdate(p, 9, UPDATE_CRC_INIT), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_CrcUpdateSlice8(p, 9, UPDATE_CRC_INIT), 0x0376E6E7u);
    // Long enough for the folding path: "123456789" repeated.
    std::string strLong;
    for (int i = 0; i < 100; ++i) {
        strLong += "123456789";
    }
    const uint8_t *q = reinterpret_cast<const uint8_t *>(strLong.data());
    EXPECT_EQ(UPDATE_CrcUpdateClmul(q, strLong.size(), UPDATE_CRC_INIT), RefCrc(q, strLong.size()));
}

TEST(VerifyCrc, TableIsThePolynomialsTable)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        // A table entry is the register left by one byte from a zero start. For byte 1 the bit
        // reaches the top after seven shifts and the eighth gives the polynomial itself,
        // 0x04C11DB7.
        EXPECT_EQ(g_aulCrcTable[i], RefCrc(&b, 1, 0)) << i; // high 32 bits zero as well
    }
}

// Every form equals the bitwise definition over many lengths, start alignments and registers, and a
// register carried from one piece into the next gives the CRC of the whole.
TEST(VerifyCrc, FastFormsEqualDefinition)
{
    // The 64 spare bytes leave room for a start offset of up to 15 at the longest length.
    const BYTES data = RandomBytes((1u << 20) + 64, 7);
    std::vector<size_t> aulLen;
    for (size_t n = 0; n <= 300; ++n) {
        aulLen.push_back(n);
    }
    for (size_t n : {511u, 512u, 513u, 1000u, 4095u, 4096u, 65537u, 262143u, 262144u, 262145u, 1048576u}) {
        aulLen.push_back(n);
    }
    std::mt19937 rng(11);
    for (size_t n : aulLen) {
        size_t ulAlign = n % 16;
        const uint8_t *p = data.data() + ulAlign;
        // A third of the lengths start from the standard register and the rest from a random one,
        // since a form that worked only from the initial value would break when carried across
        // pieces.
        uint32_t ulReg = n % 3 == 0 ? UPDATE_CRC_INIT : static_cast<uint32_t>(rng());
        uint32_t ulWant = RefCrc(p, n, ulReg);
        EXPECT_EQ(UPDATE_CrcUpdateSlice8(p, n, ulReg), ulWant) << "slice8 n=" << n;
        if (UPDATE_CrcHasClmul()) {
            EXPECT_EQ(UPDATE_CrcUpdateClmul(p, n, ulReg), ulWant) << "clmul n=" << n;
        }
        EXPECT_EQ(UPDATE_CrcUpdate(p, static_cast<uint32_t>(n), ulReg), ulWant) << "n=" << n;
        // For n = 100 the pieces are 33 and 67 bytes. For n below 3 the first piece is empty,
        // which checks that zero bytes leave the register as it was.
        size_t ulCut = n / 3;
        EXPECT_EQ(UPDATE_CrcUpdate(p + ulCut, static_cast<uint32_t>(n - ulCut), UPDATE_CrcUpdate(p, ulCut, ulReg)),
                  ulWant)
            << "split n=" << n;
    }
}

// The file CRC covers offset 4096 to the end, through pieces of 262,144 bytes.
TEST(VerifyCrc, FileCrcCoversTheBodyOnly)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    // The lengths put the end of the body at nothing, one byte, and just before, on and after a
    // piece boundary. The longer ones make it run through many pieces.
    for (size_t n : {size_t(4096), size_t(4097), 4096 + CHUNK - 1, 4096 + CHUNK, 4096 + CHUNK + 1, 4096 + 3 * CHUNK + 5,
                     4096 + 17 * CHUNK, 4096 + 40 * CHUNK + 3}) {
        BYTES data = RandomBytes(n, static_cast<uint32_t>(n));
        WriteFile(strPkg, data);
        uint32_t ulCrc = 0;
        ASSERT_EQ(FileCrc(strPkg, &ulCrc), 0);
        EXPECT_EQ(ulCrc, RefCrc(data.data() + 4096, n - 4096)) << n;
        if (n == 4096) {
            // An empty body leaves the initial register, and there is no final XOR to change it.
            EXPECT_EQ(ulCrc, 0xFFFFFFFFu);
        }
        // Head, compatibility list, signature block and entry table lie outside.
        for (size_t ulOfs : {0u, 300u, 1600u, 2048u, 4095u}) {
            data[ulOfs] ^= 0x5A;
        }
        WriteFile(strPkg, data);
        uint32_t ulCrc2 = 0;
        ASSERT_EQ(FileCrc(strPkg, &ulCrc2), 0);
        EXPECT_EQ(ulCrc2, ulCrc) << n;
    }
}

TEST(VerifyCrc, CheckCrcResultsAndMessages)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    BYTES data = RandomBytes(4096 + 5000, 3);
    WriteFile(strPkg, data);
    uint32_t ulCrc = RefCrc(data.data() + 4096, 5000);
    {
        LogCapture log;
        EXPECT_EQ(UPDATE_CheckCrc(ulCrc, strPkg.c_str()), 0);
        EXPECT_NE(log.Text().find("Read head crc: " + std::to_string(ulCrc) + ", count file crc: " +
                                  std::to_string(ulCrc) + "."),
                  std::string::npos);
    }
    {
        LogCapture log;
        // The stored value is wrong by one bit. The log must show both numbers as decimals, in the
        // order stored then counted.
        EXPECT_EQ(UPDATE_CheckCrc(ulCrc ^ 1u, strPkg.c_str()), -1);
        EXPECT_NE(log.Text().find("Read head crc: " + std::to_string(ulCrc ^ 1u) + ", count file crc: " +
                                  std::to_string(ulCrc) + "."),
                  std::string::npos);
    }
    {
        LogCapture log;
        const std::string strMissing = dir.File("none.bin");
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckCrc(ulCrc, strMissing.c_str()), -3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // run log only
        EXPECT_NE(log.Text().find("open file " + strMissing + " failed!"), std::string::npos);
    }
    {
        // A directory opens but cannot be read.
        LogCapture log;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckCrc(ulCrc, dir.Path().c_str()), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("read head file failed!"), std::string::npos);
        EXPECT_NE(log.Text().find("Count crc failed!"), std::string::npos);
        int iFd = open(dir.Path().c_str(), O_RDONLY);
        uint32_t ulDummy = 0;
        testing::internal::CaptureStdout();
        // The counting routine reports the read failure as -5, while the check above turns it into
        // -1, the same code as a mismatch. The two cases are told apart by their messages.
        EXPECT_EQ(UPDATE_CountFileCrc(iFd, &ulDummy), -5);
        // Ends the capture begun above and drops the text. Without it the next capture could not
        // start.
        testing::internal::GetCapturedStdout();
        close(iFd);
    }
}

// The counting routines' console texts stand as they are, with no line end added: a seek that fails
// (a pipe) and a read that fails (a folder), for the CRC and for the digest.
TEST(VerifyCount, FailureTextsWithoutALineEnd)
{
    TempDir dir;
    struct {
        bool bPipe;
        bool bCrc;
        int iRet;
        const char *pszText;
    } const astCase[] = {
        {true, true, -4, "lseek packet file failed!"},
        {true, false, -1, "lseek packet file failed!"},
        {false, true, -5, "read head file failed!"},
        {false, false, -1, "read head file failed!"},
    };
    for (const auto &stCase : astCase) {
        SCOPED_TRACE(std::string(stCase.pszText) + (stCase.bCrc ? " crc" : " digest"));
        int aiPipe[2] = {-1, -1};
        int iFd = -1;
        if (stCase.bPipe) {
            ASSERT_EQ(pipe(aiPipe), 0);
            iFd = aiPipe[0];
        } else {
            iFd = open(dir.Path().c_str(), O_RDONLY);
            ASSERT_GE(iFd, 0);
        }
        uint32_t ulCrc = 0;
        uint8_t aucDigest[32] = {};
        testing::internal::CaptureStdout();
        const int iRet = stCase.bCrc ? UPDATE_CountFileCrc(iFd, &ulCrc) : UPDATE_CountFileSha256(iFd, aucDigest);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszText);
        EXPECT_EQ(iRet, stCase.iRet);
        close(iFd);
        if (stCase.bPipe) {
            close(aiPipe[1]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fold digest
// ---------------------------------------------------------------------------------------------
TEST(VerifyFold, ChunkFoldOfKnownDigest)
{
    // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad
    const uint8_t aucSha[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    uint8_t aucAcc[32];
    memset(aucAcc, 0x36, sizeof(aucAcc));
    UPDATE_Sha256FoldChunk(reinterpret_cast<const uint8_t *>("abc"), 3, aucAcc);
    for (int i = 0; i < 32; ++i) {
        // The inner cast wraps the sum to a byte before the XOR. For the second byte, 0x78 + 0x9B
        // is 0x113, kept as 0x13, and 0x36 ^ 0x13 gives 0x25.
        EXPECT_EQ(aucAcc[i], static_cast<uint8_t>(0x36 ^ static_cast<uint8_t>(aucSha[i] + 0x9B))) << i;
    }
}

// The parallel fold equals the one-chunk-after-the-other definition over the digest region.
TEST(VerifyFold, ParallelFoldEqualsDefinition)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    // The lengths fall before, inside and after the signature block, then around a chunk boundary,
    // then over enough chunks for the work to be shared out.
    std::vector<size_t> aulLen = {0, 1, 1535, 1536, 1537, 1600, 2047, 2048, 2049, 4096, 262143, 262144, 262145,
                                  2 * CHUNK, 3 * CHUNK + 7, 17 * CHUNK + 1, 40 * CHUNK - 1, 70 * CHUNK + 100};
    for (size_t n : aulLen) {
        BYTES data = RandomBytes(n, static_cast<uint32_t>(n + 1));
        WriteFile(strPkg, data);
        // Only the reference copy is blanked. The file keeps random bytes in the block, so the
        // digests agree only if the routine reads them as zeros itself.
        DIGEST want = RefFold(DigestRegion(data));
        EXPECT_EQ(FileFold(strPkg), want) << n;
    }
}

TEST(VerifyFold, DigestRegionLeavesOutOnlyTheSignatureBlock)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    BYTES data = RandomBytes(4096 + 3 * CHUNK, 5);
    WriteFile(strPkg, data);
    const DIGEST base = FileFold(strPkg);
    // First, middle and last byte of the block. The next loop takes the neighbours 1535 and 2048,
    // so the two together pin down both edges.
    for (size_t ulOfs : {1536u, 1800u, 2047u}) {
        BYTES other = data;
        other[ulOfs] ^= 0xFF;
        WriteFile(strPkg, other);
        EXPECT_EQ(FileFold(strPkg), base) << ulOfs;
    }
    for (size_t ulOfs : {size_t(0), size_t(1535), size_t(2048), size_t(4095), size_t(4096), 4096 + 2 * CHUNK}) {
        BYTES other = data;
        other[ulOfs] ^= 0x01;
        WriteFile(strPkg, other);
        EXPECT_NE(FileFold(strPkg), base) << ulOfs;
    }
}

// The format's fold is an XOR of per-chunk terms: chunk order does not change it, two equal chunks
// cancel, and the chunk size is part of the definition.
TEST(VerifyFold, FoldPropertiesOfTheFormat)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    BYTES data = RandomBytes(6 * CHUNK + 1000, 9);
    WriteFile(strPkg, data);
    const DIGEST base = FileFold(strPkg);

    // Full chunks 1..5 in another order (chunk 0 holds the head, the short last chunk stays last).
    BYTES swapped = data;
    for (int i = 1; i <= 5; ++i) {
        // Chunks 1 to 5 are reversed: 1 and 5 change places, so do 2 and 4, and 3 stays. The
        // source is the untouched data, so nothing is copied twice.
        int j = 6 - i;
        std::copy_n(data.begin() + j * CHUNK, CHUNK, swapped.begin() + i * CHUNK);
    }
    // Guards against a test that proves nothing because the reordering left the bytes as they
    // were.
    ASSERT_NE(swapped, data);
    WriteFile(strPkg, swapped);
    EXPECT_EQ(FileFold(strPkg), base);

    // The equal chunks go in after six full ones, at a chunk boundary. The 1000-byte tail
    // therefore still starts on a boundary and hashes as before.
    BYTES doubled(data.begin(), data.begin() + 6 * CHUNK);
    BYTES extra = RandomBytes(CHUNK, 99);
    doubled.insert(doubled.end(), extra.begin(), extra.end());
    doubled.insert(doubled.end(), extra.begin(), extra.end());
    doubled.insert(doubled.end(), data.begin() + 6 * CHUNK, data.end());
    WriteFile(strPkg, doubled);
    EXPECT_EQ(FileFold(strPkg), base);

    EXPECT_NE(RefFold(DigestRegion(data), CHUNK / 2), base);
}

// Sparse packages just past 2 GiB and 4 GiB: one byte changed in the last chunk changes the CRC and
// the fold digest, and both agree with the definitions (reached through the zero run's algebra).
TEST(VerifyFold, PackagesPastTwoAndFourGiB)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    BYTES zeros(CHUNK, 0);
    const DIGEST zeroTerm = RefSha256(zeros.data(), zeros.size());
    for (uint64_t ulSize : {2 * GIB + 4097, 4 * GIB + 12345}) {
        BYTES head = RandomBytes(4096, 21);
        BYTES chunk0(CHUNK, 0);
        std::copy(head.begin(), head.end(), chunk0.begin());
        // Subtracting one first keeps the last chunk non-empty when the size is an exact multiple.
        // For 2 GiB + 4097 the offset is 2^31 and the last chunk holds 4097 bytes.
        const uint64_t ulLastOfs = (ulSize - 1) / CHUNK * CHUNK;
        BYTES last(ulSize - ulLastOfs, 0);
        last.back() = 0x11;
        {
            // Truncating to zero drops the package of the previous size, so its last chunk cannot
            // remain in the middle of the new one.
            int iFd = open(strPkg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(iFd, 0);
            // Extending the file this way leaves a hole that reads as zeros, so gigabytes of
            // content need not be written.
            ASSERT_EQ(ftruncate(iFd, static_cast<off_t>(ulSize)), 0);
            close(iFd);
        }
        PatchFile(strPkg, 0, head);
        for (int iRound = 0; iRound < 2; ++iRound) {
            if (iRound == 1) {
                last[last.size() / 2] ^= 0x80; // one byte of the last chunk
            }
            PatchFile(strPkg, ulLastOfs, last);

            uint32_t ulWantCrc = RefCrc(chunk0.data() + 4096, CHUNK - 4096);
            // The zero run reaches from the end of chunk 0 to the start of the last chunk. It is
            // folded in by the power of x instead of being fed byte by byte.
            ulWantCrc = RefCrcZeros(ulWantCrc, ulLastOfs - CHUNK);
            ulWantCrc = RefCrc(last.data(), last.size(), ulWantCrc);
            DIGEST wantFold;
            wantFold.fill(0x36);
            RefFoldTerm(wantFold, RefSha256(DigestRegion(chunk0).data(), CHUNK));
            // Counts the zero chunks between the first and the last. At 2 GiB there are 8192 - 1 =
            // 8191 and at 4 GiB 16383, both odd, so one term survives the cancelling.
            if ((ulLastOfs / CHUNK - 1) % 2 == 1) {
                RefFoldTerm(wantFold, zeroTerm); // pairs of equal zero chunks cancel
            }
            RefFoldTerm(wantFold, RefSha256(last.data(), last.size()));

            uint32_t ulCrc = 0;
            ASSERT_EQ(FileCrc(strPkg, &ulCrc), 0);
            EXPECT_EQ(ulCrc, ulWantCrc) << ulSize << " round " << iRound;
            EXPECT_EQ(FileFold(strPkg), wantFold) << ulSize << " round " << iRound;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Signature check
// ---------------------------------------------------------------------------------------------
struct STAT_SNAP_S {
    BYTES data;
    // Kept to the nanosecond because a routine that altered the file and then put the bytes back
    // would pass a comparison of contents alone.
    struct timespec stMtime;
};

STAT_SNAP_S Snap(const std::string &strPath)
{
    struct stat st {};
    stat(strPath.c_str(), &st);
    return {ReadFile(strPath), st.st_mtim};
}

void ExpectUnchanged(const STAT_SNAP_S &before, const std::string &strPath)
{
    STAT_SNAP_S after = Snap(strPath);
    EXPECT_EQ(after.data, before.data);
    EXPECT_EQ(after.stMtime.tv_sec, before.stMtime.tv_sec);
    EXPECT_EQ(after.stMtime.tv_nsec, before.stMtime.tv_nsec);
}

// ---------------------------------------------------------------------------------------------
// Signature block and public key
// ---------------------------------------------------------------------------------------------
struct TEST_KEY_S {
    mbedtls_rsa_context stRsa;
    // Initializing in the constructor makes the free in the destructor valid even if key
    // generation fails or is never reached.
    TEST_KEY_S() { mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0); }
    ~TEST_KEY_S() { mbedtls_rsa_free(&stRsa); }
};

// The generator and the signing key of the binding cases, made once per process.
mbedtls_ctr_drbg_context *TestDrbg()
{
    static mbedtls_entropy_context s_stEntropy;
    static mbedtls_ctr_drbg_context s_stDrbg;
    static const bool s_bSeeded = [] {
        mbedtls_entropy_init(&s_stEntropy);
        mbedtls_ctr_drbg_init(&s_stDrbg);
        return mbedtls_ctr_drbg_seed(&s_stDrbg, mbedtls_entropy_func, &s_stEntropy,
                                     reinterpret_cast<const unsigned char *>("binding test"), 12) == 0;
    }();
    EXPECT_TRUE(s_bSeeded);
    return &s_stDrbg;
}

const TEST_KEY_S &BindingKey(int iWhich = 0)
{
    static TEST_KEY_S s_astKey[2];
    static const bool s_bMade = [] {
        return mbedtls_rsa_gen_key(&s_astKey[0].stRsa, mbedtls_ctr_drbg_random, TestDrbg(), 1024, 65537) == 0 &&
               mbedtls_rsa_gen_key(&s_astKey[1].stRsa, mbedtls_ctr_drbg_random, TestDrbg(), 1024, 65537) == 0;
    }();
    EXPECT_TRUE(s_bMade);
    return s_astKey[iWhich];
}

std::string KeyHex(const mbedtls_mpi &X)
{
    char szBuf[2048];
    size_t ulLen = 0;
    EXPECT_EQ(mbedtls_mpi_write_string(&X, 16, szBuf, sizeof(szBuf), &ulLen), 0);
    return szBuf;
}

// The binding area of data signed with a key: RSASSA-PKCS1-v1_5 with SHA-256 in its first k bytes.
BYTES BindingArea(const BYTES &data, const TEST_KEY_S &stKey)
{
    const DIGEST hash = RefBindDigest(data);
    BYTES area(512, 0);
    EXPECT_EQ(mbedtls_rsa_pkcs1_sign(const_cast<mbedtls_rsa_context *>(&stKey.stRsa), mbedtls_ctr_drbg_random,
                                     TestDrbg(), MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256, 32, hash.data(), area.data()),
              0);
    return area;
}

// data (at least 1,536 bytes) with a binding area put in at offset 1,024.
BYTES WithBinding(BYTES data, const BYTES &area)
{
    std::copy(area.begin(), area.end(), data.begin() + UPDATE_BIND_OFS);
    return data;
}

// data with its signature block zero, as a package whose head digest the test hands in (no fold
// signature: its bytes would only be read by the head read).
BYTES Unsigned(BYTES data)
{
    std::fill(data.begin() + std::min<size_t>(data.size(), UPDATE_HEAD_SIGN_OFS),
              data.begin() + std::min<size_t>(data.size(), UPDATE_HEAD_SIGN_OFS + UPDATE_HEAD_SIGN_LEN), 0);
    return data;
}

BYTES WithBinding(const BYTES &data) { return WithBinding(Unsigned(data), BindingArea(data, BindingKey())); }

// The signature check against the key of the binding cases.
class VerifyDigSig : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(m_keyDir.Path().c_str(), 0755), 0);
        m_strKeyFile = m_keyDir.File("pub_key");
        WriteText(m_strKeyFile, KeyHex(BindingKey().stRsa.N) + "\n" + KeyHex(BindingKey().stRsa.E) + "\n");
        ASSERT_EQ(chmod(m_strKeyFile.c_str(), 0644), 0);
        g_pszPubKeyFile = m_strKeyFile.c_str();
    }
    void TearDown() override { g_pszPubKeyFile = UPDATE_PUB_KEY_FILE; }

    TempDir m_keyDir;
    std::string m_strKeyFile;
};

TEST_F(VerifyDigSig, ResultsAndMessages)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    BYTES data = WithBinding(RandomBytes(4096 + 2 * CHUNK + 17, 31));
    WriteFile(strPkg, data);
    const DIGEST want = RefFold(DigestRegion(data));
    {
        LogCapture log;
        STAT_SNAP_S before = Snap(strPkg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), want.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string strLog = log.Text();
        EXPECT_NE(strLog.find("start check sha256!"), std::string::npos);
        EXPECT_NE(strLog.find("Head DigSig is equal to DigSigResult!"), std::string::npos);
        EXPECT_NE(strLog.find("binding signature holds"), std::string::npos);
        ExpectUnchanged(before, strPkg);
    }
    {
        LogCapture log;
        DIGEST late = want;
        late[31] ^= 0x01;
        STAT_SNAP_S before = Snap(strPkg);
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), late.data()), -1);
        EXPECT_NE(log.Text().find("Head DigSig is not equal to DigSigResult!"), std::string::npos);
        EXPECT_EQ(log.Text().find("binding"), std::string::npos); // the fold decides first
        ExpectUnchanged(before, strPkg);
    }
    {
        // A package whose digest begins with a zero byte, against a head digest that agrees up to and
        // including it and differs later: all 32 bytes count.
        BYTES small;
        DIGEST zeroFirst {};
        for (uint32_t ulSeed = 1;; ++ulSeed) {
            small = WithBinding(RandomBytes(2100, ulSeed));
            zeroFirst = RefFold(DigestRegion(small));
            if (zeroFirst[0] == 0) {
                break;
            }
        }
        WriteFile(strPkg, small);
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), zeroFirst.data()), 0);
        DIGEST late = zeroFirst;
        late[20] ^= 0x10;
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), late.data()), -1);
    }
    {
        LogCapture log;
        EXPECT_EQ(UPDATE_CheckDigSig(dir.File("none.bin").c_str(), want.data()), -3);
        EXPECT_NE(log.Text().find("open packet file failed!"), std::string::npos);
    }
}

// Packages whose fold holds and whose binding signature does not: refused after the fold's line, with
// a line that says what failed, on the console and in the run log.
TEST_F(VerifyDigSig, BindingSignatureRefusals)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    // As older packages are: the list's area zero after its end.
    const BYTES plain = WithBinding(Unsigned(RandomBytes(4096 + 3 * CHUNK + 5, 33)), BYTES(512, 0));
    const BYTES area = BindingArea(plain, BindingKey());
    BYTES spoiled = area;
    spoiled[mbedtls_rsa_get_len(&BindingKey().stRsa) - 1] ^= 0x01;
    BYTES trailing = area;
    trailing[511] = 0x01; // a byte after the first k is not zero
    BYTES swapped = WithBinding(plain, area);
    std::swap_ranges(swapped.begin() + CHUNK, swapped.begin() + 2 * CHUNK, swapped.begin() + 2 * CHUNK);

    struct CASE_S {
        const char *pszName;
        BYTES data;
        const char *pszLine;
    };
    const CASE_S astCase[] = {
        {"fold only", plain, "binding signature missing\n"},
        {"spoiled signature", WithBinding(plain, spoiled), "binding signature does not match\n"},
        {"other key", WithBinding(plain, BindingArea(plain, BindingKey(1))), "binding signature does not match\n"},
        {"bytes after the signature", WithBinding(plain, trailing), "binding signature does not match\n"},
        // Two chunks swapped keep the fold, not the order.
        {"two chunks swapped", swapped, "binding signature does not match\n"},
        {"binding area of another package", WithBinding(plain, BindingArea(RandomBytes(plain.size(), 34), BindingKey())),
         "binding signature does not match\n"},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszName);
        WriteFile(strPkg, stCase.data);
        const DIGEST fold = RefFold(DigestRegion(stCase.data));
        LogCapture log;
        STAT_SNAP_S before = Snap(strPkg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), fold.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszLine);
        const std::string strLog = log.Text();
        const size_t ulFold = strLog.find("Head DigSig is equal to DigSigResult!");
        EXPECT_NE(ulFold, std::string::npos);
        EXPECT_GT(strLog.find(stCase.pszLine), ulFold);
        ExpectUnchanged(before, strPkg);
    }
    // The swap does not change the fold, so only the binding signature sees it.
    EXPECT_EQ(RefFold(DigestRegion(swapped)), RefFold(DigestRegion(WithBinding(plain, area))));

    // In the signature block, where the zero bytes begin follows the key: with this key's 128 bytes,
    // byte 1,664 is the first after the signature and refused; byte 1,663 is the signature's own,
    // judged by the head read's extraction, not here.
    const size_t k = mbedtls_rsa_get_len(&BindingKey().stRsa);
    ASSERT_EQ(k, 128u);
    for (const size_t ulOfs : {UPDATE_HEAD_SIGN_OFS + k - 1, UPDATE_HEAD_SIGN_OFS + k}) {
        SCOPED_TRACE(ulOfs);
        BYTES changed = WithBinding(plain, area);
        changed[ulOfs] = 0x01;
        WriteFile(strPkg, changed);
        const DIGEST fold = RefFold(DigestRegion(changed));
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), fold.data()), ulOfs < UPDATE_HEAD_SIGN_OFS + k ? 0 : -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  ulOfs < UPDATE_HEAD_SIGN_OFS + k ? "" : "binding signature does not match\n");
    }

    // Without the key file the binding signature cannot hold either.
    WriteFile(strPkg, WithBinding(plain, area));
    const DIGEST fold = RefFold(DigestRegion(WithBinding(plain, area)));
    const std::string strMissing = dir.File("no_key");
    g_pszPubKeyFile = strMissing.c_str();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), fold.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open rsa_decrypt failed!\nbinding signature does not match\n");
    g_pszPubKeyFile = m_strKeyFile.c_str();
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), fold.data()), 0);
}

// One pass gives both digests, each as the format defines it, at sizes around the chunk boundaries
// and the binding area.
TEST(VerifyBind, DigestsOfOnePassEqualDefinitions)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    for (size_t ulSize : {size_t {2048}, size_t {4096}, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 77}) {
        SCOPED_TRACE(ulSize);
        const BYTES data = RandomBytes(ulSize, static_cast<uint32_t>(ulSize));
        WriteFile(strPkg, data);
        int iFd = open(strPkg.c_str(), O_RDONLY);
        ASSERT_GE(iFd, 0);
        DIGEST fold {};
        DIGEST bind {};
        EXPECT_EQ(UPDATE_CountPackageDigests(iFd, fold.data(), bind.data()), 0);
        close(iFd);
        EXPECT_EQ(fold, RefFold(DigestRegion(data)));
        EXPECT_EQ(bind, RefBindDigest(data));
        // The binding digest reads bytes 1,024 to 2,047 as zeros, and only those.
        BYTES other = data;
        other[1024] ^= 1;
        other[2047] ^= 1;
        EXPECT_EQ(RefBindDigest(other), RefBindDigest(data));
        other[1023] ^= 1;
        EXPECT_NE(RefBindDigest(other), RefBindDigest(data));
    }
}

// A package that ends before its signature block does is refused and left as it was.
TEST_F(VerifyDigSig, PackageShorterThanItsHeadFields)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    for (size_t n : {0u, 1u, 1536u, 2047u}) {
        BYTES data = RandomBytes(n, 41);
        WriteFile(strPkg, data);
        DIGEST want = RefFold(DigestRegion(data));
        LogCapture log;
        STAT_SNAP_S before = Snap(strPkg);
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), want.data()), -5) << n;
        EXPECT_NE(log.Text().find("Failed to read TmpBuff data"), std::string::npos);
        ExpectUnchanged(before, strPkg);
    }
    // 2,048 bytes hold the whole block.
    BYTES data = WithBinding(RandomBytes(2048, 42));
    WriteFile(strPkg, data);
    DIGEST want = RefFold(DigestRegion(data));
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), want.data()), 0);
}

// The check only reads: a package nobody may write is checked all the same (run as an unprivileged
// user, since root opens read-only files for writing).
TEST_F(VerifyDigSig, ReadOnlyPackageIsChecked)
{
    TempDir dir;
    const std::string strPkg = dir.File("Program.bin");
    BYTES data = WithBinding(RandomBytes(4096 + CHUNK + 3, 51));
    WriteFile(strPkg, data);
    const DIGEST want = RefFold(DigestRegion(data));
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(strPkg.c_str(), 0444), 0);
    STAT_SNAP_S before = Snap(strPkg);

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(90);
        }
        if (open(strPkg.c_str(), O_RDWR) >= 0) {
            _exit(91); // the file could be written: the case is not made
        }
        g_pfUpdateLog = nullptr;
        _exit(UPDATE_CheckDigSig(strPkg.c_str(), want.data()) == 0 ? 0 : 92);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    ExpectUnchanged(before, strPkg);
}

// ---------------------------------------------------------------------------------------------
// Signature block and public key
// ---------------------------------------------------------------------------------------------
class VerifySign : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mbedtls_entropy_init(&s_stEntropy);
        mbedtls_ctr_drbg_init(&s_stDrbg);
        // The generator draws from the entropy context, so that must be initialized first and must
        // outlive it. 11 is the length of the personalization text without its end mark.
        ASSERT_EQ(mbedtls_ctr_drbg_seed(&s_stDrbg, mbedtls_entropy_func, &s_stEntropy,
                                        reinterpret_cast<const unsigned char *>("verify test"), 11),
                  0);
        s_pstKey = new TEST_KEY_S;
        s_pstOther = new TEST_KEY_S;
        // Generating RSA keys is slow, so it is done once per suite. A 2048-bit key makes 256-byte
        // signatures, which fill half of the 512-byte block.
        ASSERT_EQ(mbedtls_rsa_gen_key(&s_pstKey->stRsa, mbedtls_ctr_drbg_random, &s_stDrbg, 2048, 65537), 0);
        ASSERT_EQ(mbedtls_rsa_gen_key(&s_pstOther->stRsa, mbedtls_ctr_drbg_random, &s_stDrbg, 2048, 65537), 0);
    }
    static void TearDownTestSuite()
    {
        delete s_pstKey;
        delete s_pstOther;
        mbedtls_ctr_drbg_free(&s_stDrbg);
        mbedtls_entropy_free(&s_stEntropy);
    }
    void SetUp() override
    {
        m_strKeyFile = m_dir.File("pub_key");
        WriteKeyFile(m_strKeyFile, *s_pstKey, false);
        // The global points into m_strKeyFile's own buffer, so the string must not be reassigned
        // while a test runs. TearDown resets the pointer before the string is destroyed.
        g_pszPubKeyFile = m_strKeyFile.c_str();
    }
    void TearDown() override { g_pszPubKeyFile = UPDATE_PUB_KEY_FILE; }

    static std::string Hex(const mbedtls_mpi &X)
    {
        // A 2048-bit modulus takes 512 hex digits and an end mark, well within this buffer.
        char szBuf[2048];
        size_t ulLen = 0;
        EXPECT_EQ(mbedtls_mpi_write_string(&X, 16, szBuf, sizeof(szBuf), &ulLen), 0);
        return szBuf;
    }

    // Modulus line then exponent line; with labels and "\r\n" line ends when bLabels is set.
    static void WriteKeyFile(const std::string &strPath, const TEST_KEY_S &stKey, bool bLabels)
    {
        const std::string strN = Hex(stKey.stRsa.N);
        const std::string strE = Hex(stKey.stRsa.E);
        WriteText(strPath, bLabels ? "N = " + strN + "\r\nE = " + strE + "\r\n" : strN + "\n" + strE + "\n");
    }

    // The library's own PKCS#1 v1.5 type-1 signature of a raw 32-byte message.
    static BYTES Sign(const TEST_KEY_S &stKey, const DIGEST &msg)
    {
        BYTES sig(mbedtls_rsa_get_len(&stKey.stRsa));
        // MBEDTLS_MD_NONE signs the 32 bytes as they are, without the hash identifier that
        // normally precedes a digest. The const_cast is needed because the library takes a
        // non-const context.
        EXPECT_EQ(mbedtls_rsa_pkcs1_sign(const_cast<mbedtls_rsa_context *>(&stKey.stRsa), mbedtls_ctr_drbg_random,
                                         &s_stDrbg, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, 32, msg.data(), sig.data()),
                  0);
        return sig;
    }

    // A block laid out by hand: 0x00, ucType, padding, 0x00, message; then the private-key operation.
    static BYTES SignRaw(const TEST_KEY_S &stKey, uint8_t ucType, const BYTES &msg)
    {
        size_t k = mbedtls_rsa_get_len(&stKey.stRsa);
        // The zero fill already supplies the leading 0x00, which keeps the number below the
        // modulus, and the 0x00 that separates padding from message.
        BYTES em(k, 0);
        em[1] = ucType;
        // With k = 256 and a 32-byte message this is 223: padding fills 2 to 222, the separator is
        // at 223 and the message runs from 224 to 255.
        size_t ulPadEnd = k - msg.size() - 1;
        for (size_t i = 2; i < ulPadEnd; ++i) {
            // Type 2 padding must not contain a zero, which would end it early. 1 + i % 254 stays
            // between 1 and 254.
            em[i] = ucType == 1 ? 0xFF : static_cast<uint8_t>(1 + i % 254);
        }
        std::copy(msg.begin(), msg.end(), em.begin() + static_cast<long>(ulPadEnd) + 1);
        BYTES sig(k);
        EXPECT_EQ(mbedtls_rsa_private(const_cast<mbedtls_rsa_context *>(&stKey.stRsa), mbedtls_ctr_drbg_random,
                                      &s_stDrbg, em.data(), sig.data()),
                  0);
        return sig;
    }

    // A package whose signature block holds sig, with its binding signature; returns the package bytes.
    BYTES MakePackage(const std::string &strPath, const BYTES &sig, const BYTES &body)
    {
        BYTES data(4096, 0);
        snprintf(reinterpret_cast<char *>(data.data()), 256, "%s", "inner$x$B0102P03$0$kf$$");
        std::copy(sig.begin(), sig.end(), data.begin() + UPDATE_HEAD_SIGN_OFS);
        data.insert(data.end(), body.begin(), body.end());
        data = WithBinding(data, BindingArea(data, *s_pstKey));
        WriteFile(strPath, data);
        return data;
    }

    // Reads the signature block back from the package, as the fetch does.
    static std::array<uint8_t, 512> Block(const std::string &strPath)
    {
        std::array<uint8_t, 512> block {};
        BYTES data = ReadFile(strPath);
        std::copy_n(data.begin() + UPDATE_HEAD_SIGN_OFS, 512, block.begin());
        return block;
    }

    // rsa_decrypt on a 512-byte heap block (so that nothing can be read past it unnoticed under the
    // sanitizers), with what it prints.
    static int Extract(const std::array<uint8_t, 512> &block, DIGEST &out, std::string *pstrOut = nullptr)
    {
        std::unique_ptr<uint8_t[]> pucBlock(new uint8_t[512]);
        std::copy(block.begin(), block.end(), pucBlock.get());
        // The pattern makes untouched output visible. The callers expect zeros after a refusal,
        // which can only come from rsa_decrypt clearing the buffer.
        out.fill(0xEE);
        testing::internal::CaptureStdout();
        int iRet = rsa_decrypt(pucBlock.get(), out.data());
        std::string strOut = testing::internal::GetCapturedStdout();
        if (pstrOut != nullptr) {
            *pstrOut = strOut;
        }
        return iRet;
    }

    static mbedtls_entropy_context s_stEntropy;
    static mbedtls_ctr_drbg_context s_stDrbg;
    static TEST_KEY_S *s_pstKey;
    static TEST_KEY_S *s_pstOther;
    TempDir m_dir;
    std::string m_strKeyFile;
};

mbedtls_entropy_context VerifySign::s_stEntropy;
mbedtls_ctr_drbg_context VerifySign::s_stDrbg;
TEST_KEY_S *VerifySign::s_pstKey = nullptr;
TEST_KEY_S *VerifySign::s_pstOther = nullptr;

// The whole road: the packager's signature over the fold digest opens with the key file (with or
// without labels and "\r\n" line ends) and the package then passes its signature check.
TEST_F(VerifySign, SignedPackageVerifies)
{
    const std::string strPkg = m_dir.File("Program.bin");
    BYTES body = RandomBytes(3 * CHUNK + 99, 61);
    // The digest is needed before the signature exists, so the package is first written with an
    // empty block. Because the block counts as zeros, writing the signature in afterwards does not
    // change the digest, as the assertion below confirms.
    BYTES data = MakePackage(strPkg, BYTES(512, 0), body);
    const DIGEST digest = RefFold(DigestRegion(data));
    data = MakePackage(strPkg, Sign(*s_pstKey, digest), body);
    ASSERT_EQ(RefFold(DigestRegion(data)), digest);

    for (bool bLabels : {false, true}) {
        WriteKeyFile(m_strKeyFile, *s_pstKey, bLabels);
        DIGEST head {};
        ASSERT_EQ(Extract(Block(strPkg), head), 0) << bLabels;
        EXPECT_EQ(head, digest);
        STAT_SNAP_S before = Snap(strPkg);
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), head.data()), 0);
        ExpectUnchanged(before, strPkg);
    }
}

// Every way the signature can fail is refused: at the extraction (-1, with the library's message) or
// at the digest comparison (-1).
TEST_F(VerifySign, FailuresAreRefused)
{
    const std::string strPkg = m_dir.File("Program.bin");
    BYTES body = RandomBytes(2 * CHUNK + 5, 71);
    BYTES data = MakePackage(strPkg, BYTES(512, 0), body);
    const DIGEST digest = RefFold(DigestRegion(data));
    const BYTES good = Sign(*s_pstKey, digest);

    // One signature that must not open, with the start of the message expected on the console. The
    // bad block in each row is otherwise well placed in a complete package, so the extraction step
    // is what refuses it.
    struct CASE_S {
        const char *pszName;
        BYTES sig;
        const char *pszPrinted;
    };
    BYTES msg33(digest.begin(), digest.end());
    // One byte more than the 32-byte output can hold, so the message has to be refused rather than
    // cut.
    msg33.push_back(0x42);
    const CASE_S astCase[] = {
        {"other key", Sign(*s_pstOther, digest), "rsa_pkcs1_decrypt failed, "},
        {"block type 2", SignRaw(*s_pstKey, 2, BYTES(digest.begin(), digest.end())), "rsa_pkcs1_decrypt failed, "},
        {"message of 33 bytes", SignRaw(*s_pstKey, 1, msg33), "rsa_pkcs1_decrypt failed, "},
        {"zero block", BYTES(256, 0), "rsa_pkcs1_decrypt failed, "},
    };
    for (const CASE_S &stCase : astCase) {
        MakePackage(strPkg, stCase.sig, body);
        DIGEST head {};
        std::string strOut;
        EXPECT_EQ(Extract(Block(strPkg), head, &strOut), -1) << stCase.pszName;
        EXPECT_NE(strOut.find(stCase.pszPrinted), std::string::npos) << stCase.pszName << ": " << strOut;
        EXPECT_EQ(head, DIGEST {}) << stCase.pszName;
    }

    // Opened fine, but the package or the digest is not the signed one.
    MakePackage(strPkg, good, body);
    DIGEST head {};
    ASSERT_EQ(Extract(Block(strPkg), head), 0);
    DIGEST flipped = head;
    flipped[17] ^= 0x04;
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), flipped.data()), -1);
    BYTES changed = body;
    // Falls in the second chunk of the package, so the change is seen only if chunks after the
    // first are folded in as well.
    changed[CHUNK + 1234] ^= 0x01;
    MakePackage(strPkg, good, changed);
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), head.data()), -1);
    MakePackage(strPkg, good, body);
    // The restored package passes again, which shows that the two refusals above came from the
    // altered digest and the altered body.
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), head.data()), 0);
}

// The signature block's bytes after the signature (the key's k = 256 bytes) are read by neither
// digest and skipped by the extraction: a changed one still opens to the signed digest and keeps both
// digests, and is refused with the binding signature. A changed byte inside the signature already
// fails the extraction.
TEST_F(VerifySign, BytesAfterTheSignatureAreRefused)
{
    const std::string strPkg = m_dir.File("Program.bin");
    BYTES body = RandomBytes(CHUNK + 4321, 73);
    BYTES data = MakePackage(strPkg, BYTES(512, 0), body);
    const DIGEST digest = RefFold(DigestRegion(data));
    const BYTES good = MakePackage(strPkg, Sign(*s_pstKey, digest), body);
    const size_t k = mbedtls_rsa_get_len(&s_pstKey->stRsa);
    ASSERT_EQ(k, 256u);

    struct CASE_S {
        size_t ulOfs;
        bool bInSignature;
    };
    const CASE_S astCase[] = {
        {UPDATE_HEAD_SIGN_OFS + k, false}, // just after the signature
        {1800, false},
        {2040, false},
        {2047, false}, // the block's last byte
        {UPDATE_HEAD_SIGN_OFS + 100, true},
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.ulOfs);
        BYTES changed = good;
        changed[stCase.ulOfs] ^= 0x5A;
        WriteFile(strPkg, changed);
        DIGEST head {};
        if (stCase.bInSignature) {
            EXPECT_EQ(Extract(Block(strPkg), head), -1);
            continue;
        }
        ASSERT_EQ(Extract(Block(strPkg), head), 0);
        EXPECT_EQ(head, digest);
        EXPECT_EQ(RefFold(DigestRegion(changed)), digest);
        EXPECT_EQ(RefBindDigest(changed), RefBindDigest(good));
        LogCapture log;
        STAT_SNAP_S before = Snap(strPkg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), head.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "binding signature does not match\n");
        EXPECT_NE(log.Text().find("Head DigSig is equal to DigSigResult!"), std::string::npos);
        ExpectUnchanged(before, strPkg);
    }
    WriteFile(strPkg, good);
    DIGEST head {};
    ASSERT_EQ(Extract(Block(strPkg), head), 0);
    EXPECT_EQ(UPDATE_CheckDigSig(strPkg.c_str(), head.data()), 0);
}

// A shorter message opens; the rest of the 32-byte buffer stays zero and the comparison sees it.
TEST_F(VerifySign, ShortMessageLeavesZeros)
{
    BYTES msg = RandomBytes(20, 81);
    std::array<uint8_t, 512> block {};
    // 20 bytes instead of 32, so the padding is twelve bytes longer. The expected output is those
    // 20 bytes followed by twelve zeros, not the 0xEE that Extract put there.
    BYTES sig = SignRaw(*s_pstKey, 1, msg);
    std::copy(sig.begin(), sig.end(), block.begin());
    DIGEST head {};
    ASSERT_EQ(Extract(block, head), 0);
    DIGEST want {};
    std::copy(msg.begin(), msg.end(), want.begin());
    EXPECT_EQ(head, want);
}

TEST_F(VerifySign, KeyFileProblems)
{
    std::array<uint8_t, 512> block {};
    // Signs a digest of zeros, so a successful extraction at the end of the test also yields an
    // all-zero head.
    BYTES sig = Sign(*s_pstKey, DIGEST {});
    std::copy(sig.begin(), sig.end(), block.begin());
    DIGEST head {};
    std::string strOut;

    const std::string strMissing = m_dir.File("missing");
    g_pszPubKeyFile = strMissing.c_str();
    EXPECT_EQ(Extract(block, head, &strOut), -1);
    EXPECT_EQ(strOut, "open rsa_decrypt failed!\n");

    g_pszPubKeyFile = m_strKeyFile.c_str();
    WriteText(m_strKeyFile, Hex(s_pstKey->stRsa.N) + "\n"); // no exponent line
    EXPECT_EQ(Extract(block, head, &strOut), -1);
    // rfind with position 0 can match only at the start, so this checks how the text begins.
    EXPECT_EQ(strOut.rfind("mpi_read_file failed, ", 0), 0u) << strOut;
    EXPECT_EQ(strOut.substr(strOut.size() - 2), "\n!");

    // A modulus of 4,104 bits does not fit the 512-byte block: refused before any key operation.
    std::string strLong(1026, 'F');
    // 1026 hex digits of four bits make 4104 bits, or 513 bytes, one more than the block. The
    // exponent line is hexadecimal too: 10001 is 65537.
    WriteText(m_strKeyFile, strLong + "\n10001\n");
    EXPECT_EQ(Extract(block, head, &strOut), -1);
    EXPECT_NE(strOut.find("does not fit"), std::string::npos) << strOut;
    EXPECT_EQ(head, DIGEST {});

    WriteKeyFile(m_strKeyFile, *s_pstKey, false);
    // With the proper key file back in place the same block opens, so the refusals before were due
    // to the key file alone.
    EXPECT_EQ(Extract(block, head), 0);
    EXPECT_EQ(head, DIGEST {});
    EXPECT_EQ(rsa_decrypt(nullptr, head.data()), -1);
}
} // namespace
