// Forges update packages from a genuinely signed one, as an attacker without the key would, for the
// end-to-end refusal cases:
//
//   e2e_forge insert IN OUT ENTRY   two identical 262,144-byte chunks inserted at the chunk boundary at
//                                   or before the start of entry ENTRY's body, the first copy carrying
//                                   a shell script where that body now starts (it writes
//                                   /tmp/forged.ran); 32 bits flipped alike in both copies restore the
//                                   CRC. Head, table, signature block and fold digest stay as they were.
//   e2e_forge swap IN OUT           chunks 1 and 2 swapped: the fold digest stays, the CRC does not.
//
// Each mode checks its own outcome (fold unchanged; for insert the CRC too) and fails otherwise.
#include <mbedtls/sha256.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
using BYTES = std::vector<uint8_t>;
constexpr size_t CHUNK = 262144;
constexpr size_t CRC_FROM = 4096;

// CRC-32/MPEG-2 of the body: polynomial 0x04C11DB7, most significant bit first, no final XOR.
uint32_t CrcTable(uint32_t ulIndex)
{
    uint32_t ulReg = ulIndex << 24;
    for (int i = 0; i < 8; ++i) {
        ulReg = (ulReg & 0x80000000u) != 0 ? (ulReg << 1) ^ 0x04C11DB7u : ulReg << 1;
    }
    return ulReg;
}

uint32_t BodyCrc(const BYTES &data)
{
    static std::array<uint32_t, 256> s_aulTab = [] {
        std::array<uint32_t, 256> a {};
        for (uint32_t i = 0; i < 256; ++i) {
            a[i] = CrcTable(i);
        }
        return a;
    }();
    uint32_t ulReg = 0xFFFFFFFFu;
    for (size_t i = CRC_FROM; i < data.size(); ++i) {
        ulReg = (ulReg << 8) ^ s_aulTab[(ulReg >> 24) ^ data[i]];
    }
    return ulReg;
}

// a * b mod P.
uint32_t MulMod(uint32_t a, uint32_t b)
{
    uint32_t ulProd = 0;
    for (int i = 31; i >= 0; --i) {
        ulProd = (ulProd & 0x80000000u) != 0 ? (ulProd << 1) ^ 0x04C11DB7u : ulProd << 1;
        if (((b >> i) & 1u) != 0) {
            ulProd ^= a;
        }
    }
    return ulProd;
}

// The register after ulLen zero bytes, from ulReg (the register is linear in the message).
uint32_t ShiftZeros(uint32_t ulReg, uint64_t ulLen)
{
    uint32_t ulPow = 1;
    uint32_t ulBase = 1u << 8;
    for (; ulLen != 0; ulLen >>= 1) {
        if ((ulLen & 1) != 0) {
            ulPow = MulMod(ulPow, ulBase);
        }
        ulBase = MulMod(ulBase, ulBase);
    }
    return MulMod(ulReg, ulPow);
}

// The fold digest: preset 0x36, each chunk's SHA-256 plus 0x9B XORed in, the signature block as zeros.
std::array<uint8_t, 32> Fold(BYTES data)
{
    std::fill(data.begin() + 1536, data.begin() + 2048, 0);
    std::array<uint8_t, 32> acc;
    acc.fill(0x36);
    for (size_t ulOfs = 0; ulOfs < data.size(); ulOfs += CHUNK) {
        uint8_t aucSha[32];
        mbedtls_sha256_ret(data.data() + ulOfs, std::min(CHUNK, data.size() - ulOfs), aucSha, 0);
        for (int i = 0; i < 32; ++i) {
            acc[i] ^= static_cast<uint8_t>(aucSha[i] + 0x9B);
        }
    }
    return acc;
}

uint32_t Le32(const BYTES &data, size_t ulOfs)
{
    return uint32_t(data[ulOfs]) | uint32_t(data[ulOfs + 1]) << 8 | uint32_t(data[ulOfs + 2]) << 16 |
           uint32_t(data[ulOfs + 3]) << 24;
}

int Fail(const char *pszWhy)
{
    fprintf(stderr, "e2e_forge: %s\n", pszWhy);
    return 1;
}

// Flips bits at the same places in both inserted copies until the CRC is the original one: each bit
// pair changes the CRC by a fixed amount, so the wanted change is a GF(2) combination of them.
bool RestoreCrc(BYTES *pData, size_t ulFirst, uint32_t ulWant)
{
    constexpr int CANDIDATES = 64;
    const size_t ulBase = ulFirst + CHUNK - 8; // the last 8 bytes of the first copy, and of the second
    std::array<uint32_t, CANDIDATES> aulEffect {};
    std::array<uint64_t, CANDIDATES> aulWhich {};
    for (int j = 0; j < CANDIDATES; ++j) {
        const size_t ulPos1 = ulBase + static_cast<size_t>(j / 8);
        const size_t ulPos2 = ulPos1 + CHUNK;
        const uint32_t ulByte = CrcTable(1u << (7 - j % 8));
        aulEffect[j] = ShiftZeros(ulByte, pData->size() - ulPos1 - 1) ^ ShiftZeros(ulByte, pData->size() - ulPos2 - 1);
        aulWhich[j] = 1ULL << j;
    }
    // Gaussian elimination over the 32 bits of the CRC.
    uint32_t ulDelta = BodyCrc(*pData) ^ ulWant;
    uint64_t ulFlips = 0;
    int iRow = 0;
    for (int iBit = 31; iBit >= 0 && iRow < CANDIDATES; --iBit) {
        int iPivot = -1;
        for (int j = iRow; j < CANDIDATES; ++j) {
            if (((aulEffect[j] >> iBit) & 1u) != 0) {
                iPivot = j;
                break;
            }
        }
        if (iPivot < 0) {
            continue;
        }
        std::swap(aulEffect[iRow], aulEffect[iPivot]);
        std::swap(aulWhich[iRow], aulWhich[iPivot]);
        for (int j = 0; j < CANDIDATES; ++j) {
            if (j != iRow && ((aulEffect[j] >> iBit) & 1u) != 0) {
                aulEffect[j] ^= aulEffect[iRow];
                aulWhich[j] ^= aulWhich[iRow];
            }
        }
        if (((ulDelta >> iBit) & 1u) != 0) {
            ulDelta ^= aulEffect[iRow];
            ulFlips ^= aulWhich[iRow];
        }
        ++iRow;
    }
    if (ulDelta != 0) {
        return false;
    }
    for (int j = 0; j < CANDIDATES; ++j) {
        if (((ulFlips >> j) & 1u) != 0) {
            const uint8_t ucMask = static_cast<uint8_t>(1u << (7 - j % 8));
            (*pData)[ulBase + static_cast<size_t>(j / 8)] ^= ucMask;
            (*pData)[ulBase + static_cast<size_t>(j / 8) + CHUNK] ^= ucMask;
        }
    }
    return BodyCrc(*pData) == ulWant;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[1], "insert") == 0 && argc != 5) || (strcmp(argv[1], "swap") == 0 && argc != 4)) {
        fprintf(stderr, "usage: e2e_forge insert IN OUT ENTRY | e2e_forge swap IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    BYTES data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 3 * CHUNK) {
        return Fail("the package is too small to forge");
    }
    const auto foldBefore = Fold(data);
    const uint32_t ulCrcBefore = BodyCrc(data);

    if (strcmp(argv[1], "insert") == 0) {
        const size_t ulEntry = std::stoul(argv[4]);
        if (2052 + (ulEntry + 1) * 144 > 4096 || ulEntry >= Le32(data, 2048)) {
            return Fail("no such entry");
        }
        const size_t ulOffset = Le32(data, 2052 + ulEntry * 144 + 132);
        const size_t ulAt = ulOffset / CHUNK * CHUNK;
        if (ulAt == 0 || ulOffset - ulAt > CHUNK - 4096) {
            return Fail("the entry does not start where a chunk can be put before it");
        }
        BYTES pair(2 * CHUNK, 0);
        static const char s_szScript[] = "#!/bin/sh\necho forged updater ran \"$@\" > /tmp/forged.ran\nexit 0\n";
        for (size_t ulCopy : {size_t {0}, CHUNK}) {
            std::memcpy(pair.data() + ulCopy + (ulOffset - ulAt), s_szScript, sizeof(s_szScript) - 1);
        }
        data.insert(data.begin() + static_cast<long>(ulAt), pair.begin(), pair.end());
        if (!RestoreCrc(&data, ulAt, ulCrcBefore)) {
            return Fail("the CRC cannot be restored");
        }
    } else if (strcmp(argv[1], "swap") == 0) {
        std::swap_ranges(data.begin() + CHUNK, data.begin() + 2 * CHUNK, data.begin() + 2 * CHUNK);
    } else {
        return Fail("unknown mode");
    }
    if (Fold(data) != foldBefore) {
        return Fail("the fold digest changed");
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.good()) {
        return Fail("cannot write the output");
    }
    printf("crc_before=%u\ncrc_after=%u\n", ulCrcBefore, BodyCrc(data));
    return 0;
}
