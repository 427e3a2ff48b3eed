// Package verification: CRC-32 of the package body, fold digest of the package and the signature
// block opened with the device's public key.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update.h"
#include "verify.h"
#include "update_io.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UPDATE_CRC_X86 1
#endif

const char *g_pszPubKeyFile = UPDATE_PUB_KEY_FILE;

namespace {

using BUFFER_PTR = ALIGNED_BUF_PTR;

// A zero-filled page-aligned piece buffer, or nullptr when there is no memory.
BUFFER_PTR UPDATE_NewPiece()
{
    return FUNC_NewAlignedBuf(UPDATE_VERIFY_PIECE_LEN);
}

// A console message as it stands, with no line end of its own.
void UPDATE_PrintText(const char *pszText)
{
    fputs(pszText, stdout);
    fflush(stdout);
}
} // namespace

// ---------------------------------------------------------------------------
// CRC-32/MPEG-2.
// ---------------------------------------------------------------------------
const uint64_t g_aulCrcTable[256] = {
    0x00000000, 0x04C11DB7, 0x09823B6E, 0x0D4326D9,
    0x130476DC, 0x17C56B6B, 0x1A864DB2, 0x1E475005,
    0x2608EDB8, 0x22C9F00F, 0x2F8AD6D6, 0x2B4BCB61,
    0x350C9B64, 0x31CD86D3, 0x3C8EA00A, 0x384FBDBD,
    0x4C11DB70, 0x48D0C6C7, 0x4593E01E, 0x4152FDA9,
    0x5F15ADAC, 0x5BD4B01B, 0x569796C2, 0x52568B75,
    0x6A1936C8, 0x6ED82B7F, 0x639B0DA6, 0x675A1011,
    0x791D4014, 0x7DDC5DA3, 0x709F7B7A, 0x745E66CD,
    0x9823B6E0, 0x9CE2AB57, 0x91A18D8E, 0x95609039,
    0x8B27C03C, 0x8FE6DD8B, 0x82A5FB52, 0x8664E6E5,
    0xBE2B5B58, 0xBAEA46EF, 0xB7A96036, 0xB3687D81,
    0xAD2F2D84, 0xA9EE3033, 0xA4AD16EA, 0xA06C0B5D,
    0xD4326D90, 0xD0F37027, 0xDDB056FE, 0xD9714B49,
    0xC7361B4C, 0xC3F706FB, 0xCEB42022, 0xCA753D95,
    0xF23A8028, 0xF6FB9D9F, 0xFBB8BB46, 0xFF79A6F1,
    0xE13EF6F4, 0xE5FFEB43, 0xE8BCCD9A, 0xEC7DD02D,
    0x34867077, 0x30476DC0, 0x3D044B19, 0x39C556AE,
    0x278206AB, 0x23431B1C, 0x2E003DC5, 0x2AC12072,
    0x128E9DCF, 0x164F8078, 0x1B0CA6A1, 0x1FCDBB16,
    0x018AEB13, 0x054BF6A4, 0x0808D07D, 0x0CC9CDCA,
    0x7897AB07, 0x7C56B6B0, 0x71159069, 0x75D48DDE,
    0x6B93DDDB, 0x6F52C06C, 0x6211E6B5, 0x66D0FB02,
    0x5E9F46BF, 0x5A5E5B08, 0x571D7DD1, 0x53DC6066,
    0x4D9B3063, 0x495A2DD4, 0x44190B0D, 0x40D816BA,
    0xACA5C697, 0xA864DB20, 0xA527FDF9, 0xA1E6E04E,
    0xBFA1B04B, 0xBB60ADFC, 0xB6238B25, 0xB2E29692,
    0x8AAD2B2F, 0x8E6C3698, 0x832F1041, 0x87EE0DF6,
    0x99A95DF3, 0x9D684044, 0x902B669D, 0x94EA7B2A,
    0xE0B41DE7, 0xE4750050, 0xE9362689, 0xEDF73B3E,
    0xF3B06B3B, 0xF771768C, 0xFA325055, 0xFEF34DE2,
    0xC6BCF05F, 0xC27DEDE8, 0xCF3ECB31, 0xCBFFD686,
    0xD5B88683, 0xD1799B34, 0xDC3ABDED, 0xD8FBA05A,
    0x690CE0EE, 0x6DCDFD59, 0x608EDB80, 0x644FC637,
    0x7A089632, 0x7EC98B85, 0x738AAD5C, 0x774BB0EB,
    0x4F040D56, 0x4BC510E1, 0x46863638, 0x42472B8F,
    0x5C007B8A, 0x58C1663D, 0x558240E4, 0x51435D53,
    0x251D3B9E, 0x21DC2629, 0x2C9F00F0, 0x285E1D47,
    0x36194D42, 0x32D850F5, 0x3F9B762C, 0x3B5A6B9B,
    0x0315D626, 0x07D4CB91, 0x0A97ED48, 0x0E56F0FF,
    0x1011A0FA, 0x14D0BD4D, 0x19939B94, 0x1D528623,
    0xF12F560E, 0xF5EE4BB9, 0xF8AD6D60, 0xFC6C70D7,
    0xE22B20D2, 0xE6EA3D65, 0xEBA91BBC, 0xEF68060B,
    0xD727BBB6, 0xD3E6A601, 0xDEA580D8, 0xDA649D6F,
    0xC423CD6A, 0xC0E2D0DD, 0xCDA1F604, 0xC960EBB3,
    0xBD3E8D7E, 0xB9FF90C9, 0xB4BCB610, 0xB07DABA7,
    0xAE3AFBA2, 0xAAFBE615, 0xA7B8C0CC, 0xA379DD7B,
    0x9B3660C6, 0x9FF77D71, 0x92B45BA8, 0x9675461F,
    0x8832161A, 0x8CF30BAD, 0x81B02D74, 0x857130C3,
    0x5D8A9099, 0x594B8D2E, 0x5408ABF7, 0x50C9B640,
    0x4E8EE645, 0x4A4FFBF2, 0x470CDD2B, 0x43CDC09C,
    0x7B827D21, 0x7F436096, 0x7200464F, 0x76C15BF8,
    0x68860BFD, 0x6C47164A, 0x61043093, 0x65C52D24,
    0x119B4BE9, 0x155A565E, 0x18197087, 0x1CD86D30,
    0x029F3D35, 0x065E2082, 0x0B1D065B, 0x0FDC1BEC,
    0x3793A651, 0x3352BBE6, 0x3E119D3F, 0x3AD08088,
    0x2497D08D, 0x2056CD3A, 0x2D15EBE3, 0x29D4F654,
    0xC5A92679, 0xC1683BCE, 0xCC2B1D17, 0xC8EA00A0,
    0xD6AD50A5, 0xD26C4D12, 0xDF2F6BCB, 0xDBEE767C,
    0xE3A1CBC1, 0xE760D676, 0xEA23F0AF, 0xEEE2ED18,
    0xF0A5BD1D, 0xF464A0AA, 0xF9278673, 0xFDE69BC4,
    0x89B8FD09, 0x8D79E0BE, 0x803AC667, 0x84FBDBD0,
    0x9ABC8BD5, 0x9E7D9662, 0x933EB0BB, 0x97FFAD0C,
    0xAFB010B1, 0xAB710D06, 0xA6322BDF, 0xA2F33668,
    0xBCB4666D, 0xB8757BDA, 0xB5365D03, 0xB1F740B4,
};

namespace {
// Slice tables: s_astSlice[k][i] is the register after the byte i followed by k zero bytes, from 0.
struct CRC_SLICE_S {
    uint32_t aulTab[8][256];
};

constexpr CRC_SLICE_S UPDATE_MakeSlice()
{
    CRC_SLICE_S stSlice {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t ulReg = i << 24;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulReg = (ulReg & 0x80000000u) != 0 ? (ulReg << 1) ^ UPDATE_CRC_POLY : ulReg << 1;
        }
        stSlice.aulTab[0][i] = ulReg;
    }
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t ulPrev = stSlice.aulTab[k - 1][i];
            stSlice.aulTab[k][i] = (ulPrev << 8) ^ stSlice.aulTab[0][ulPrev >> 24];
        }
    }
    return stSlice;
}

constexpr CRC_SLICE_S s_stSlice = UPDATE_MakeSlice();

inline uint32_t UPDATE_LoadBe32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
} // namespace

uint32_t UPDATE_CrcUpdateSlice8(const uint8_t *pucData, size_t ulLen, uint32_t ulCrc)
{
    const auto &T = s_stSlice.aulTab;
    while (ulLen >= 8) {
        uint32_t ulHi = ulCrc ^ UPDATE_LoadBe32(pucData);
        uint32_t ulLo = UPDATE_LoadBe32(pucData + 4);
        ulCrc = T[7][ulHi >> 24] ^ T[6][(ulHi >> 16) & 0xff] ^ T[5][(ulHi >> 8) & 0xff] ^ T[4][ulHi & 0xff] ^
                T[3][ulLo >> 24] ^ T[2][(ulLo >> 16) & 0xff] ^ T[1][(ulLo >> 8) & 0xff] ^ T[0][ulLo & 0xff];
        pucData += 8;
        ulLen -= 8;
    }
    while (ulLen-- > 0) {
        ulCrc = (ulCrc << 8) ^ static_cast<uint32_t>(g_aulCrcTable[(ulCrc >> 24) ^ *pucData++]);
    }
    return ulCrc;
}

#ifdef UPDATE_CRC_X86
namespace {
// x^d mod P: the factor that moves a part of the message d bits towards its end.
constexpr uint64_t UPDATE_XPowMod(unsigned uiDeg)
{
    uint32_t ulReg = 1;
    for (unsigned i = 0; i < uiDeg; ++i) {
        ulReg = (ulReg & 0x80000000u) != 0 ? (ulReg << 1) ^ UPDATE_CRC_POLY : ulReg << 1;
    }
    return ulReg;
}

// Folding constants for a distance of d bits: high half x^(d+64) mod P, low half x^d mod P.
#define UPDATE_FOLD_K(d) _mm_set_epi64x(static_cast<long long>(UPDATE_XPowMod((d) + 64)), \
                                        static_cast<long long>(UPDATE_XPowMod(d)))

__attribute__((target("pclmul,ssse3"))) inline __m128i UPDATE_Fold(__m128i xAcc, __m128i xK)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(xAcc, xK, 0x00), _mm_clmulepi64_si128(xAcc, xK, 0x11));
}

// 16 bytes as one 128-bit polynomial: the first byte's top bit is the coefficient of x^127.
__attribute__((target("pclmul,ssse3"))) inline __m128i UPDATE_LoadPoly(const uint8_t *p, __m128i xSwap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), xSwap);
}
} // namespace

// The register after the message M is (register * x^(8n) + M * x^32) mod P. The register is XORed
// into the message's first four bytes; 64-byte blocks are folded in four lanes with carry-less
// multiplies (each fold keeps the value modulo P), the lanes are folded into one 128-bit value, and
// its 16 bytes and the tail go through the table form.
__attribute__((target("pclmul,ssse3"))) uint32_t UPDATE_CrcUpdateClmul(const uint8_t *pucData, size_t ulLen,
                                                                        uint32_t ulCrc)
{
    if (ulLen < 128) {
        return UPDATE_CrcUpdateSlice8(pucData, ulLen, ulCrc);
    }
    const __m128i xSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i x0 = UPDATE_LoadPoly(pucData, xSwap);
    __m128i x1 = UPDATE_LoadPoly(pucData + 16, xSwap);
    __m128i x2 = UPDATE_LoadPoly(pucData + 32, xSwap);
    __m128i x3 = UPDATE_LoadPoly(pucData + 48, xSwap);
    x0 = _mm_xor_si128(x0, _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0));
    pucData += 64;
    ulLen -= 64;

    const __m128i xK512 = UPDATE_FOLD_K(512);
    while (ulLen >= 64) {
        x0 = _mm_xor_si128(UPDATE_Fold(x0, xK512), UPDATE_LoadPoly(pucData, xSwap));
        x1 = _mm_xor_si128(UPDATE_Fold(x1, xK512), UPDATE_LoadPoly(pucData + 16, xSwap));
        x2 = _mm_xor_si128(UPDATE_Fold(x2, xK512), UPDATE_LoadPoly(pucData + 32, xSwap));
        x3 = _mm_xor_si128(UPDATE_Fold(x3, xK512), UPDATE_LoadPoly(pucData + 48, xSwap));
        pucData += 64;
        ulLen -= 64;
    }

    const __m128i xK128 = UPDATE_FOLD_K(128);
    __m128i xAcc = _mm_xor_si128(_mm_xor_si128(UPDATE_Fold(x0, UPDATE_FOLD_K(384)), UPDATE_Fold(x1, UPDATE_FOLD_K(256))),
                                 _mm_xor_si128(UPDATE_Fold(x2, xK128), x3));
    while (ulLen >= 16) {
        xAcc = _mm_xor_si128(UPDATE_Fold(xAcc, xK128), UPDATE_LoadPoly(pucData, xSwap));
        pucData += 16;
        ulLen -= 16;
    }

    alignas(16) uint8_t aucAcc[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(aucAcc), _mm_shuffle_epi8(xAcc, xSwap));
    ulCrc = UPDATE_CrcUpdateSlice8(aucAcc, sizeof(aucAcc), 0);
    return UPDATE_CrcUpdateSlice8(pucData, ulLen, ulCrc);
}

bool UPDATE_CrcHasClmul()
{
    static const bool s_bHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return s_bHas;
}
#else
uint32_t UPDATE_CrcUpdateClmul(const uint8_t *pucData, size_t ulLen, uint32_t ulCrc)
{
    return UPDATE_CrcUpdateSlice8(pucData, ulLen, ulCrc);
}

bool UPDATE_CrcHasClmul() { return false; }
#endif

uint32_t UPDATE_CrcUpdate(const uint8_t *pucData, uint32_t ulLen, uint32_t ulCrc)
{
    if (UPDATE_CrcHasClmul()) {
        return UPDATE_CrcUpdateClmul(pucData, ulLen, ulCrc);
    }
    return UPDATE_CrcUpdateSlice8(pucData, ulLen, ulCrc);
}

namespace {
// The cores this process may run on.
unsigned UPDATE_CountCores()
{
    cpu_set_t stSet;
    CPU_ZERO(&stSet);
    if (sched_getaffinity(0, sizeof(stSet), &stSet) == 0 && CPU_COUNT(&stSet) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&stSet));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// At most this many threads read a package at once; the memory of a check is this many pieces.
constexpr unsigned UPDATE_VERIFY_MAX_THREADS = 64;

// Threads for a package of ulPieces pieces: one per core, no more than there are pieces.
unsigned UPDATE_CountWorkers(uint64_t ulPieces)
{
    return static_cast<unsigned>(
        std::max<uint64_t>(1, std::min<uint64_t>({ulPieces, UPDATE_CountCores(), UPDATE_VERIFY_MAX_THREADS})));
}

// Pieces of the package from ulOffset on, as fstat sees it now (at least 1).
uint64_t UPDATE_CountPieces(int iFd, uint64_t ulOffset)
{
    struct stat stStat {};
    if (fstat(iFd, &stStat) != 0 || static_cast<uint64_t>(stStat.st_size) <= ulOffset) {
        return 1;
    }
    return (static_cast<uint64_t>(stStat.st_size) - ulOffset + UPDATE_VERIFY_PIECE_LEN - 1) / UPDATE_VERIFY_PIECE_LEN;
}

// a * b mod P, for polynomials of degree below 32.
uint32_t UPDATE_CrcMulMod(uint32_t a, uint32_t b)
{
    uint32_t ulProd = 0;
    for (int i = 31; i >= 0; --i) {
        ulProd = (ulProd & 0x80000000u) != 0 ? (ulProd << 1) ^ UPDATE_CRC_POLY : ulProd << 1;
        if (((b >> i) & 1u) != 0) {
            ulProd ^= a;
        }
    }
    return ulProd;
}

// The register after ulLen zero bytes: register * x^(8 * ulLen) mod P.
uint32_t UPDATE_CrcShift(uint32_t ulCrc, uint64_t ulLen)
{
    uint32_t ulPow = 1;
    uint32_t ulBase = 1u << 8;
    for (; ulLen != 0; ulLen >>= 1) {
        if ((ulLen & 1) != 0) {
            ulPow = UPDATE_CrcMulMod(ulPow, ulBase);
        }
        ulBase = UPDATE_CrcMulMod(ulBase, ulBase);
    }
    return UPDATE_CrcMulMod(ulCrc, ulPow);
}

// One run of consecutive pieces of the CRC region. Runs are computed side by side, each from its own
// register, and joined in file order: the register after A then B is reg(A) * x^(8|B|) + reg0(B).
struct CRC_RUN_S {
    uint64_t ulBegin = 0;
    uint64_t ulEnd = 0; // the last run reads to the end of the file
    uint32_t ulCrc = 0;
    uint64_t ulLen = 0;
    bool bFailed = false;
    BUFFER_PTR pucBuf;
};

void UPDATE_CrcRun(int iFd, CRC_RUN_S *pstRun)
{
    uint64_t ulOffset = pstRun->ulBegin;
    while (ulOffset < pstRun->ulEnd) {
        size_t ulWant = static_cast<size_t>(std::min<uint64_t>(UPDATE_VERIFY_PIECE_LEN, pstRun->ulEnd - ulOffset));
        ssize_t lRead = FUNC_PreadFull(iFd, pstRun->pucBuf.get(), ulWant, ulOffset);
        if (lRead < 0) {
            pstRun->bFailed = true;
            return;
        }
        pstRun->ulCrc = UPDATE_CrcUpdate(pstRun->pucBuf.get(), static_cast<uint32_t>(lRead), pstRun->ulCrc);
        pstRun->ulLen += static_cast<uint64_t>(lRead);
        ulOffset += static_cast<uint64_t>(lRead);
        if (static_cast<size_t>(lRead) < ulWant) {
            return; // end of file
        }
    }
}
} // namespace

int UPDATE_CountFileCrc(int iFd, uint32_t *pulCrc)
{
    const uint64_t ulPieces = UPDATE_CountPieces(iFd, UPDATE_HEAD_AREA_LEN);
    std::vector<CRC_RUN_S> astRun(UPDATE_CountWorkers(ulPieces));
    size_t ulRuns = 0;
    for (; ulRuns < astRun.size(); ++ulRuns) {
        astRun[ulRuns].pucBuf = UPDATE_NewPiece();
        if (astRun[ulRuns].pucBuf == nullptr) {
            break;
        }
    }
    if (ulRuns == 0) {
        UPDATE_PrintText("malloc head memery failed!");
        return UPDATE_ERR_NOMEM;
    }
    astRun.resize(ulRuns);
    if (lseek(iFd, UPDATE_HEAD_AREA_LEN, SEEK_SET) < 0) {
        UPDATE_PrintText("lseek packet file failed!");
        return UPDATE_ERR_SEEK;
    }

    // Whole pieces per run; the first run starts from the preset register, the others from 0.
    const uint64_t ulPerRun = (ulPieces + ulRuns - 1) / ulRuns;
    for (size_t i = 0; i < ulRuns; ++i) {
        astRun[i].ulBegin = UPDATE_HEAD_AREA_LEN + i * ulPerRun * UPDATE_VERIFY_PIECE_LEN;
        astRun[i].ulEnd = i + 1 < ulRuns ? astRun[i].ulBegin + ulPerRun * UPDATE_VERIFY_PIECE_LEN : UINT64_MAX;
    }
    astRun[0].ulCrc = UPDATE_CRC_INIT;

    std::vector<std::thread> astThread;
    for (size_t i = 1; i < ulRuns; ++i) {
        try {
            astThread.emplace_back(UPDATE_CrcRun, iFd, &astRun[i]);
        } catch (const std::exception &) {
            break; // the runs without a thread are done here
        }
    }
    UPDATE_CrcRun(iFd, &astRun[0]);
    for (size_t i = astThread.size() + 1; i < ulRuns; ++i) {
        UPDATE_CrcRun(iFd, &astRun[i]);
    }
    for (std::thread &stThread : astThread) {
        stThread.join();
    }

    uint32_t ulCrc = 0;
    for (const CRC_RUN_S &stRun : astRun) {
        if (stRun.bFailed) {
            UPDATE_PrintText("read head file failed!");
            return UPDATE_ERR_READ;
        }
        ulCrc = UPDATE_CrcShift(ulCrc, stRun.ulLen) ^ stRun.ulCrc;
    }
    *pulCrc = ulCrc;
    return UPDATE_OK;
}

int UPDATE_CheckCrc(uint32_t ulHeadCrc, const char *pszPackage)
{
    FD_GUARD_S stFd(open(pszPackage, O_RDONLY | O_CLOEXEC));
    if (stFd.iFd < 0) {
        UPDATE_LOG_FILE("open file %s failed!", pszPackage);
        return UPDATE_ERR_OPEN;
    }
    uint32_t ulFileCrc = 0;
    if (UPDATE_CountFileCrc(stFd.iFd, &ulFileCrc) != UPDATE_OK) {
        stFd.Close();
        UPDATE_LOG_FILE("Count crc failed!");
        return UPDATE_ERR_FAIL;
    }
    stFd.Close();
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", ulHeadCrc, ulFileCrc);
    return ulHeadCrc == ulFileCrc ? UPDATE_OK : UPDATE_ERR_FAIL;
}

// ---------------------------------------------------------------------------
// Fold digest.
// ---------------------------------------------------------------------------
namespace {
using DIGEST_A = std::array<uint8_t, UPDATE_DIGEST_LEN>;

// One chunk digest folded into the accumulator.
void UPDATE_FoldDigest(const uint8_t *pucDigest, uint8_t *pucAcc)
{
    for (int i = 0; i < UPDATE_DIGEST_LEN; ++i) {
        pucAcc[i] ^= static_cast<uint8_t>(pucDigest[i] + UPDATE_FOLD_ADDEND);
    }
}

// Zeroes the bytes of [ulFrom, ulTo) of the file that lie in the piece read at ulOffset.
void UPDATE_ZeroRange(uint8_t *pucBuf, uint64_t ulOffset, uint64_t ulLen, uint64_t ulFrom, uint64_t ulTo)
{
    uint64_t ulZeroFrom = std::max<uint64_t>(ulOffset, ulFrom);
    uint64_t ulZeroTo = std::min<uint64_t>(ulOffset + ulLen, ulTo);
    if (ulZeroFrom < ulZeroTo) {
        memset(pucBuf + (ulZeroFrom - ulOffset), 0, ulZeroTo - ulZeroFrom);
    }
}
} // namespace

void UPDATE_Sha256FoldChunk(const uint8_t *pucChunk, int iLen, uint8_t *pucAcc)
{
    uint8_t aucDigest[UPDATE_DIGEST_LEN];
    (void)mbedtls_sha256_ret(pucChunk, static_cast<size_t>(iLen), aucDigest, 0);
    UPDATE_FoldDigest(aucDigest, pucAcc);
}

namespace {
// Work shared by the threads of one pass: chunks are handed out by index and each chunk's digest is
// kept at its index, so that the fold (order-free) and the binding digest (in order) both come from
// the one digest of every chunk.
struct DIGEST_JOB_S {
    int iFd;
    uint64_t ulChunks;                    // chunks of the package as fstat saw it
    std::vector<DIGEST_A> astDigest;      // per chunk, signature block read as zeros
    std::vector<uint32_t> aulLen;         // bytes read per chunk (0: none)
    DIGEST_A aucBindFirst {};             // chunk 0 with the binding area zeroed as well
    bool bBind = false;
    std::atomic<uint64_t> ulNextChunk {0};
    std::atomic<bool> bStop {false};      // end of file reached or a read failed
    std::atomic<bool> bFailed {false};
};

void UPDATE_DigestWorker(DIGEST_JOB_S *pstJob, uint8_t *pucBuf)
{
    while (!pstJob->bStop.load(std::memory_order_relaxed)) {
        uint64_t ulChunk = pstJob->ulNextChunk.fetch_add(1, std::memory_order_relaxed);
        uint64_t ulOffset = ulChunk * UPDATE_VERIFY_PIECE_LEN;
        ssize_t lRead = FUNC_PreadFull(pstJob->iFd, pucBuf, UPDATE_VERIFY_PIECE_LEN, ulOffset);
        if (lRead < 0 || (lRead > 0 && ulChunk >= pstJob->ulChunks)) {
            // A failed read, or a package that grew while it was checked.
            pstJob->bFailed = true;
            pstJob->bStop = true;
            return;
        }
        if (lRead == 0) {
            pstJob->bStop = true;
            return;
        }
        const uint64_t ulLen = static_cast<uint64_t>(lRead);
        // The digest region reads the signature block as zeros.
        UPDATE_ZeroRange(pucBuf, ulOffset, ulLen, UPDATE_HEAD_SIGN_OFS, UPDATE_HEAD_SIGN_OFS + UPDATE_HEAD_SIGN_LEN);
        (void)mbedtls_sha256_ret(pucBuf, ulLen, pstJob->astDigest[ulChunk].data(), 0);
        pstJob->aulLen[ulChunk] = static_cast<uint32_t>(ulLen);
        if (pstJob->bBind && ulOffset < UPDATE_BIND_ZERO_END) {
            UPDATE_ZeroRange(pucBuf, ulOffset, ulLen, UPDATE_BIND_OFS, UPDATE_BIND_ZERO_END);
            (void)mbedtls_sha256_ret(pucBuf, ulLen, pstJob->aucBindFirst.data(), 0);
        }
        if (lRead < UPDATE_VERIFY_PIECE_LEN) {
            pstJob->bStop = true;
            return;
        }
    }
}

void UPDATE_PutLe64(uint64_t ulValue, uint8_t *pucOut)
{
    for (int i = 0; i < 8; ++i) {
        pucOut[i] = static_cast<uint8_t>(ulValue >> (8 * i));
    }
}
} // namespace

int UPDATE_CountPackageDigests(int iFd, uint8_t *pucFold, uint8_t *pucBind)
{
    memset(pucFold, UPDATE_FOLD_PRESET, UPDATE_DIGEST_LEN);

    DIGEST_JOB_S stJob;
    stJob.iFd = iFd;
    stJob.bBind = pucBind != nullptr;
    stJob.ulChunks = UPDATE_CountPieces(iFd, 0);
    std::vector<BUFFER_PTR> apucBuf;
    try {
        stJob.astDigest.resize(stJob.ulChunks);
        stJob.aulLen.assign(stJob.ulChunks, 0);
        const unsigned uiWorkers = UPDATE_CountWorkers(stJob.ulChunks);
        for (unsigned i = 0; i < uiWorkers; ++i) {
            BUFFER_PTR pucBuf = UPDATE_NewPiece();
            if (pucBuf == nullptr) {
                break; // fewer workers; the calling thread's own buffer is the one that must exist
            }
            apucBuf.push_back(std::move(pucBuf));
        }
    } catch (const std::bad_alloc &) {
        apucBuf.clear();
    }
    if (apucBuf.empty()) {
        UPDATE_PrintText("malloc head memery failed!");
        return UPDATE_ERR_FAIL;
    }
    if (lseek(iFd, 0, SEEK_SET) < 0) {
        UPDATE_PrintText("lseek packet file failed!");
        return UPDATE_ERR_FAIL;
    }

    std::vector<std::thread> astThread;
    for (size_t i = 1; i < apucBuf.size(); ++i) {
        try {
            astThread.emplace_back(UPDATE_DigestWorker, &stJob, apucBuf[i].get());
        } catch (const std::exception &) {
            break; // the threads that started, and this one, do the work
        }
    }
    UPDATE_DigestWorker(&stJob, apucBuf[0].get());
    for (std::thread &stThread : astThread) {
        stThread.join();
    }

    // The chunks read must follow one another: full chunks, then at most one short one at the end.
    uint64_t ulChunks = 0;
    uint64_t ulLength = 0;
    bool bGap = false;
    for (uint64_t i = 0; i < stJob.ulChunks; ++i) {
        if (stJob.aulLen[i] == 0) {
            break;
        }
        bGap = bGap || (ulChunks > 0 && stJob.aulLen[ulChunks - 1] < UPDATE_VERIFY_PIECE_LEN);
        ++ulChunks;
        ulLength += stJob.aulLen[i];
    }
    for (uint64_t i = ulChunks; i < stJob.ulChunks; ++i) {
        bGap = bGap || stJob.aulLen[i] != 0;
    }
    if (stJob.bFailed || bGap) {
        UPDATE_PrintText("read head file failed!");
        return UPDATE_ERR_FAIL;
    }
    for (uint64_t i = 0; i < ulChunks; ++i) {
        UPDATE_FoldDigest(stJob.astDigest[i].data(), pucFold);
    }
    if (pucBind == nullptr) {
        return UPDATE_OK;
    }

    uint8_t aucLength[8];
    UPDATE_PutLe64(ulLength, aucLength);
    mbedtls_sha256_context stSha;
    mbedtls_sha256_init(&stSha);
    int iRet = mbedtls_sha256_starts_ret(&stSha, 0);
    iRet = iRet != 0 ? iRet
                     : mbedtls_sha256_update_ret(&stSha, reinterpret_cast<const unsigned char *>(UPDATE_BIND_LABEL),
                                                 UPDATE_BIND_LABEL_LEN);
    iRet = iRet != 0 ? iRet : mbedtls_sha256_update_ret(&stSha, aucLength, sizeof(aucLength));
    for (uint64_t i = 0; iRet == 0 && i < ulChunks; ++i) {
        const DIGEST_A &stDigest = i == 0 ? stJob.aucBindFirst : stJob.astDigest[i];
        iRet = mbedtls_sha256_update_ret(&stSha, stDigest.data(), stDigest.size());
    }
    iRet = iRet != 0 ? iRet : mbedtls_sha256_finish_ret(&stSha, pucBind);
    mbedtls_sha256_free(&stSha);
    return iRet == 0 ? UPDATE_OK : UPDATE_ERR_FAIL;
}

int UPDATE_CountFileSha256(int iFd, uint8_t *pucDigest)
{
    return UPDATE_CountPackageDigests(iFd, pucDigest, nullptr);
}

int UPDATE_CheckDigSig(const char *pszPackage, const uint8_t *pucHeadDigSig)
{
    // The package is only read: the digest sees the signature block as zeros without the block ever
    // being cleared on disk, so an interrupted check leaves the package whole and a read-only package
    // can be checked.
    FD_GUARD_S stFd(open(pszPackage, O_RDONLY | O_CLOEXEC));
    if (stFd.iFd < 0) {
        UPDATE_LOG_FILE("open packet file failed!");
        return UPDATE_ERR_OPEN;
    }
    // A package that ends inside its signature block carries no signature. The block's bytes after
    // the signature are judged with the binding signature.
    uint8_t aucSignBlock[UPDATE_HEAD_SIGN_LEN];
    if (FUNC_PreadFull(stFd.iFd, aucSignBlock, sizeof(aucSignBlock), UPDATE_HEAD_SIGN_OFS) !=
        static_cast<ssize_t>(sizeof(aucSignBlock))) {
        UPDATE_LOG_FILE("Failed to read TmpBuff data");
        return UPDATE_ERR_READ;
    }
    uint8_t aucBindArea[UPDATE_BIND_LEN];
    if (FUNC_PreadFull(stFd.iFd, aucBindArea, sizeof(aucBindArea), UPDATE_BIND_OFS) !=
        static_cast<ssize_t>(sizeof(aucBindArea))) {
        UPDATE_LOG_FILE("Failed to read TmpBuff data");
        return UPDATE_ERR_READ;
    }

    UPDATE_LOG_FILE("start check sha256!");
    uint8_t aucDigest[UPDATE_DIGEST_LEN];
    uint8_t aucBind[UPDATE_DIGEST_LEN];
    if (UPDATE_CountPackageDigests(stFd.iFd, aucDigest, aucBind) != UPDATE_OK) {
        UPDATE_LOG_FILE("Count 256 failed!");
        return UPDATE_ERR_FAIL;
    }
    stFd.Close();
    if (memcmp(pucHeadDigSig, aucDigest, sizeof(aucDigest)) != 0) {
        UPDATE_LOG_FILE("Head DigSig is not equal to DigSigResult!");
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("Head DigSig is equal to DigSigResult!");
    return UPDATE_CheckBindSig(aucBindArea, aucSignBlock, aucBind);
}

// ---------------------------------------------------------------------------
// Signature block.
// ---------------------------------------------------------------------------
namespace {
struct FILE_GUARD_S {
    FILE *pf;
    explicit FILE_GUARD_S(FILE *pfNew) : pf(pfNew) {}
    FILE_GUARD_S(const FILE_GUARD_S &) = delete;
    FILE_GUARD_S &operator=(const FILE_GUARD_S &) = delete;
    ~FILE_GUARD_S()
    {
        if (pf != nullptr) {
            fclose(pf);
        }
    }
};

// The library contexts of one extraction, released on every path.
struct RSA_CTX_S {
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stCtrDrbg;
    mbedtls_rsa_context stRsa;
    mbedtls_mpi stN;
    mbedtls_mpi stE;
    RSA_CTX_S()
    {
        mbedtls_entropy_init(&stEntropy);
        mbedtls_ctr_drbg_init(&stCtrDrbg);
        mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
        mbedtls_mpi_init(&stN);
        mbedtls_mpi_init(&stE);
    }
    RSA_CTX_S(const RSA_CTX_S &) = delete;
    RSA_CTX_S &operator=(const RSA_CTX_S &) = delete;
    ~RSA_CTX_S()
    {
        mbedtls_mpi_free(&stE);
        mbedtls_mpi_free(&stN);
        mbedtls_rsa_free(&stRsa);
        mbedtls_ctr_drbg_free(&stCtrDrbg);
        mbedtls_entropy_free(&stEntropy);
    }
};
} // namespace

namespace {
// Reads the public key file into the context's N and E and refuses a modulus that does not fit the
// 512-byte block. 0, or -1 with the reason printed.
int UPDATE_ReadPubKey(RSA_CTX_S *pstCtx)
{
    FILE_GUARD_S stKey(fopen(g_pszPubKeyFile, "r"));
    if (stKey.pf == nullptr) {
        printf("open %s failed!\n", "rsa_decrypt");
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    int iRet;
    if ((iRet = mbedtls_mpi_read_file(&pstCtx->stN, 16, stKey.pf)) != 0 ||
        (iRet = mbedtls_mpi_read_file(&pstCtx->stE, 16, stKey.pf)) != 0) {
        printf("mpi_read_file failed, %d\n!", iRet);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    // The key works on its first k bytes of the block; a longer modulus would read past it.
    size_t ulKeyLen = (mbedtls_mpi_bitlen(&pstCtx->stN) + 7) / 8;
    if (ulKeyLen > UPDATE_HEAD_SIGN_LEN) {
        printf("public key of %zu bytes does not fit the %u-byte signature block\n", ulKeyLen,
               static_cast<unsigned>(UPDATE_HEAD_SIGN_LEN));
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

// N and E of the context made its public key; the library's code.
int UPDATE_ImportPubKey(RSA_CTX_S *pstCtx)
{
    int iRet = mbedtls_rsa_import(&pstCtx->stRsa, &pstCtx->stN, nullptr, nullptr, nullptr, &pstCtx->stE);
    return iRet != 0 ? iRet : mbedtls_rsa_complete(&pstCtx->stRsa);
}
} // namespace

int rsa_decrypt(const uint8_t *pucSignBlock, uint8_t *pucDigest)
{
    if (pucSignBlock == nullptr || pucDigest == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    memset(pucDigest, 0, UPDATE_DIGEST_LEN);

    auto pstCtx = std::make_unique<RSA_CTX_S>();
    static const char s_szPers[] = "rsa_decrypt";
    int iRet = mbedtls_ctr_drbg_seed(&pstCtx->stCtrDrbg, mbedtls_entropy_func, &pstCtx->stEntropy,
                                     reinterpret_cast<const unsigned char *>(s_szPers), strlen(s_szPers));
    if (iRet != 0) {
        printf("ctr_drbg_init failed, %d\n", iRet);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }

    if (UPDATE_ReadPubKey(pstCtx.get()) != UPDATE_OK) {
        return UPDATE_ERR_FAIL;
    }

    size_t ulMsgLen = 0;
    iRet = UPDATE_ImportPubKey(pstCtx.get());
    if (iRet == 0) {
        iRet = mbedtls_rsa_pkcs1_decrypt(&pstCtx->stRsa, mbedtls_ctr_drbg_random, &pstCtx->stCtrDrbg,
                                         MBEDTLS_RSA_PUBLIC, &ulMsgLen, pucSignBlock, pucDigest,
                                         UPDATE_DIGEST_LEN);
    }
    if (iRet != 0) {
        printf("rsa_pkcs1_decrypt failed, %d\n", iRet);
        fflush(stdout);
        memset(pucDigest, 0, UPDATE_DIGEST_LEN);
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

namespace {
// True when the bytes of an area from ulFrom to its end are all zero.
bool UPDATE_IsZeroTail(const uint8_t *pucArea, size_t ulFrom, size_t ulLen)
{
    return std::all_of(pucArea + std::min(ulFrom, ulLen), pucArea + ulLen, [](uint8_t uc) { return uc == 0; });
}
} // namespace

int UPDATE_CheckBindSig(const uint8_t *pucBindArea, const uint8_t *pucSignBlock, const uint8_t *pucBindDigest)
{
    if (UPDATE_IsZeroTail(pucBindArea, 0, UPDATE_BIND_LEN)) {
        UPDATE_LOG("binding signature missing\n");
        return UPDATE_ERR_FAIL;
    }
    auto pstCtx = std::make_unique<RSA_CTX_S>();
    int iRet = UPDATE_ReadPubKey(pstCtx.get()) == UPDATE_OK ? UPDATE_ImportPubKey(pstCtx.get()) : UPDATE_ERR_FAIL;
    // Each signature fills the first k bytes of its area. The binding digest reads both areas as
    // zeros, and the fold the signature block: the bytes after the first k are fixed by the binding
    // signature in neither area, and the signature block's by no signature at all, so they must be
    // zero for every byte of the package to be fixed.
    const size_t ulKeyLen = iRet == 0 ? mbedtls_rsa_get_len(&pstCtx->stRsa) : 0;
    if (iRet == 0 && (!UPDATE_IsZeroTail(pucBindArea, ulKeyLen, UPDATE_BIND_LEN) ||
                      !UPDATE_IsZeroTail(pucSignBlock, ulKeyLen, UPDATE_HEAD_SIGN_LEN))) {
        iRet = UPDATE_ERR_FAIL;
    }
    if (iRet == 0) {
        iRet = mbedtls_rsa_pkcs1_verify(&pstCtx->stRsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                        UPDATE_DIGEST_LEN, pucBindDigest, pucBindArea);
    }
    if (iRet != 0) {
        UPDATE_LOG("binding signature does not match\n");
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("binding signature holds\n");
    return UPDATE_OK;
}
