// The packager's side of the entry cipher: key factor and key material, record fold, key
// advance, sample positions, and the in-place range cipher in both modes. It enciphers what
// the aes_decrypt applet deciphers; the block cipher is mbed TLS's AES-256.
#include "pkg.h"

#include <mbedtls/aes.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Ciphers a byte range of an open file in place, in either direction. PKG_CipherRange folds the
// key record into a 32-byte state and hands it to the contiguous loop when the stride is 0, or to
// the sampled loop otherwise. Both loops advance the state once before each block they process, so
// a block's key depends on how many blocks came before it, and a range must be taken in order from
// its start. Enciphering and deciphering advance the state alike and differ only in the AES call.
// The byte rotation serves both the key advance and the sample offsets.
uint8_t PKG_RotlByte(uint8_t ucByte, uint32_t ulCount)
{
    ulCount &= 7;
    if (ulCount == 0) {
        return ucByte;
    }
    // The shift works on a promoted int, so the cast has to drop the bits above the byte: 0x81 by
    // 1 gives 0x102 | 0x01 = 0x103, cut to 0x03.
    return static_cast<uint8_t>((ucByte << ulCount) | (ucByte >> (8 - ulCount)));
}

// Joins the pieces in the order 0, 2, 4 with no separator, then applies the total limit, so an
// overlong result loses bytes from field 4's end first.
std::string PKG_KeyFactor(const std::string astrField[PKG_HEAD_FIELD_NUM])
{
    // The tool keeps fields 0, 2 and 4 cut to 128 characters each before it joins them.
    std::string strFactor;
    for (int iField : {0, 2, 4}) {
        strFactor += astrField[iField].substr(0, 128);
    }
    if (strFactor.size() > PKG_KEY_FACTOR_MAX) {
        strFactor.resize(PKG_KEY_FACTOR_MAX);
    }
    return strFactor;
}

// A factor shorter than the material leaves filler behind it, a longer one is cut, and an empty
// one gives filler throughout.
void PKG_KeyMaterial(const std::string &strKeyFactor, uint8_t aucMaterial[PKG_KEY_MATERIAL_LEN])
{
    memset(aucMaterial, PKG_KEY_FILLER, PKG_KEY_MATERIAL_LEN);
    size_t ulLen = std::min<size_t>(strKeyFactor.size(), PKG_KEY_MATERIAL_LEN);
    memcpy(aucMaterial, strKeyFactor.data(), ulLen);
}

// Each state byte mixes one byte of the record's first part with one from the part after it,
// picked by PKG_FoldPair. The record itself is not changed.
void PKG_FoldKeyRecord(const uint8_t aucRecord[PKG_KEY_MATERIAL_LEN], uint8_t aucState[PKG_KEY_STATE_LEN])
{
    for (uint32_t i = 0; i < PKG_KEY_STATE_LEN; i++) {
        aucState[i] = aucRecord[i] ^ aucRecord[PKG_KEY_STATE_LEN + PKG_FoldPair(i)];
    }
}

// The order of the loop is part of the cipher: each new byte feeds the next one in the same pass,
// so working from a copy or counting down would produce other keys.
void PKG_AdvanceKey(uint8_t aucState[PKG_KEY_STATE_LEN])
{
    // In place: byte 0 takes the old byte 31, every later byte its already advanced predecessor.
    for (uint32_t j = 0; j < PKG_KEY_STATE_LEN; j++) {
        uint8_t ucPrev = aucState[j == 0 ? PKG_KEY_STATE_LEN - 1 : j - 1];
        aucState[j] ^= PKG_RotlByte(ucPrev, PKG_KEY_ROTATION);
    }
}

// Gives each sample's offset inside its own stride. Sample 0 sits at the stride's start; the
// others come from an 8-bit generator, so no offset exceeds 255 however wide the stride is.
void PKG_SampleOffsets(uint32_t ulStride, uint64_t aulOffset[PKG_UNIT_SAMPLES])
{
    uint8_t ucGen = PKG_SAMPLE_SEED;
    aulOffset[0] = 0;
    for (uint32_t i = 1; i < PKG_UNIT_SAMPLES; i++) {
        ucGen = PKG_RotlByte(ucGen, PKG_SAMPLE_ROTATION);
        // The zero test keeps the modulo from dividing by zero. The modulo keeps the offset below
        // the stride, so samples of neighbouring strides cannot collide or swap order.
        aulOffset[i] = ulStride == 0 ? 0 : ucGen % ulStride;
    }
}

int PKG_AesBlock(const uint8_t aucKey[PKG_KEY_STATE_LEN], uint8_t aucBlock[16], bool bEncrypt)
{
    mbedtls_aes_context stAes;
    mbedtls_aes_init(&stAes);
    // AES decryption in ECB mode needs its own key schedule, so the direction given here must
    // match the one given to the crypt call.
    int iRet = bEncrypt ? mbedtls_aes_setkey_enc(&stAes, aucKey, 256) : mbedtls_aes_setkey_dec(&stAes, aucKey, 256);
    // The result goes to a separate buffer first, so the caller's block stays unchanged if AES
    // fails.
    uint8_t aucOut[16];
    if (iRet == 0) {
        iRet = mbedtls_aes_crypt_ecb(&stAes, bEncrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, aucBlock, aucOut);
    }
    mbedtls_aes_free(&stAes);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: AES failed (%d)\n", iRet);
        return PKG_ERR_FAIL;
    }
    memcpy(aucBlock, aucOut, 16);
    return PKG_OK;
}

// Computes, without reading the file, one past the last byte a sampled run would touch. It assumes
// that the file holds every sample.
uint64_t PKG_SampledReach(uint64_t ulStart, uint64_t ulLength, uint32_t ulStride)
{
    // A block is processed when its 16th stride begins inside the range.
    uint64_t ulHead = uint64_t(PKG_UNIT_SAMPLES - 1) * ulStride;
    // Also keeps the subtraction below from wrapping when the range is too short for one block.
    if (ulStride == 0 || ulLength <= ulHead) {
        return ulStart;
    }
    uint64_t ulUnit = uint64_t(PKG_UNIT_SAMPLES) * ulStride;
    // Rounds up. With stride 4 the head is 60 and the unit 64: length 124 gives (64 + 63) / 64 = 1
    // block, length 125 gives (65 + 63) / 64 = 2.
    uint64_t ulBlocks = (ulLength - ulHead + ulUnit - 1) / ulUnit;
    uint64_t aulOffset[PKG_UNIT_SAMPLES];
    PKG_SampleOffsets(ulStride, aulOffset);
    // The 16th sample lies furthest in its block. Only its stride must begin inside the range, so
    // the result can pass the range's end by up to a stride less one byte.
    return ulStart + (ulBlocks - 1) * ulUnit + ulHead + aulOffset[PKG_UNIT_SAMPLES - 1] + 1;
}

// Reads one byte at an offset: 1 read, 0 end of file, negative failure.
static int PKG_ReadByte(int iFd, uint64_t ulPos, uint8_t *pucByte)
{
    ssize_t lGot = pread(iFd, pucByte, 1, static_cast<off_t>(ulPos));
    if (lGot < 0) {
        perror("mkpackage: read");
        return PKG_ERR_READ;
    }
    return static_cast<int>(lGot);
}

static int PKG_WriteAt(int iFd, uint64_t ulPos, const uint8_t *pucData, size_t ulLen)
{
    ssize_t lPut = pwrite(iFd, pucData, ulLen, static_cast<off_t>(ulPos));
    // A short write counts as a failure too, so the cipher loops stop instead of going on after a
    // partly stored block.
    if (lPut != static_cast<ssize_t>(ulLen)) {
        perror("mkpackage: write");
        return PKG_ERR_WRITE;
    }
    return PKG_OK;
}

static int PKG_CipherContiguous(int iFd, uint64_t ulStart, uint64_t ulEnd, uint8_t aucState[PKG_KEY_STATE_LEN],
                                bool bEncrypt, uint64_t *pulBlocks, uint64_t *pulLastByte)
{
    uint64_t ulPos = ulStart;
    for (;;) {
        uint8_t aucBlock[16];
        ssize_t lGot = pread(iFd, aucBlock, sizeof aucBlock, static_cast<off_t>(ulPos));
        if (lGot < 0) {
            perror("mkpackage: read");
            return PKG_ERR_READ;
        }
        // Only whole blocks inside the range are processed; a short block at the end of the
        // file stays as it is.
        if (lGot != static_cast<ssize_t>(sizeof aucBlock) || ulPos + sizeof aucBlock > ulEnd) {
            return PKG_OK;
        }
        // Comes after the end test, so the state moves only for blocks that are processed. The
        // first block already uses the folded record advanced once.
        PKG_AdvanceKey(aucState);
        int iRet = PKG_AesBlock(aucState, aucBlock, bEncrypt);
        if (iRet == PKG_OK) {
            iRet = PKG_WriteAt(iFd, ulPos, aucBlock, sizeof aucBlock);
        }
        if (iRet != PKG_OK) {
            return iRet;
        }
        ulPos += sizeof aucBlock;
        // Counted after the write, so both results cover finished blocks only.
        ++*pulBlocks;
        *pulLastByte = ulPos;
    }
}

static int PKG_CipherSampled(int iFd, uint64_t ulStart, uint64_t ulEnd, uint32_t ulStride,
                             uint8_t aucState[PKG_KEY_STATE_LEN], bool bEncrypt, uint64_t *pulBlocks,
                             uint64_t *pulLastByte)
{
    uint64_t aulOffset[PKG_UNIT_SAMPLES];
    PKG_SampleOffsets(ulStride, aulOffset);
    uint64_t ulPos = ulStart;
    while (ulPos < ulEnd) {
        // As many samples as strides begin inside the range, at most 16.
        uint64_t ulLeft = ulEnd - ulPos;
        // Rounds up to count a stride that is cut by the range's end. With stride 4, 61 bytes left
        // give 64 / 4 = 16 samples, while 60 left give 63 / 4 = 15 and end the run.
        uint64_t ulWant = std::min<uint64_t>(PKG_UNIT_SAMPLES, (ulLeft + ulStride - 1) / ulStride);
        uint8_t aucBlock[16] = {};
        uint64_t aulPos[PKG_UNIT_SAMPLES];
        uint32_t ulGot = 0;
        for (; ulGot < ulWant; ulGot++) {
            // The position is remembered because the ciphered byte must go back to the exact place
            // its sample came from.
            aulPos[ulGot] = ulPos + uint64_t(ulGot) * ulStride + aulOffset[ulGot];
            int iRet = PKG_ReadByte(iFd, aulPos[ulGot], &aucBlock[ulGot]);
            if (iRet < 0) {
                return iRet;
            }
            if (iRet == 0) {
                break;
            }
        }
        // Fewer than 16 samples: the block stays as it is, and the run is at its end.
        if (ulGot < PKG_UNIT_SAMPLES) {
            return PKG_OK;
        }
        PKG_AdvanceKey(aucState);
        int iRet = PKG_AesBlock(aucState, aucBlock, bEncrypt);
        // A failed write ends the loop with the earlier bytes of this block already replaced in
        // the file; that block is not counted.
        for (uint32_t i = 0; iRet == PKG_OK && i < PKG_UNIT_SAMPLES; i++) {
            iRet = PKG_WriteAt(iFd, aulPos[i], &aucBlock[i], 1);
        }
        if (iRet != PKG_OK) {
            return iRet;
        }
        ++*pulBlocks;
        *pulLastByte = std::max(*pulLastByte, aulPos[PKG_UNIT_SAMPLES - 1] + 1);
        ulPos += uint64_t(PKG_UNIT_SAMPLES) * ulStride;
    }
    return PKG_OK;
}

// A length of 0 means up to the end of the file. Either result pointer may be null, and neither is
// written if the file size cannot be read.
int PKG_CipherRange(int iFd, uint64_t ulStart, uint64_t ulLength, uint32_t ulStride,
                    const uint8_t aucRecord[PKG_KEY_MATERIAL_LEN], bool bEncrypt, uint64_t *pulBlocks,
                    uint64_t *pulLastByte)
{
    uint64_t ulBlocks = 0;
    // If no block is processed, the reported end stays at the start of the range.
    uint64_t ulLastByte = ulStart;
    if (ulLength == 0) {
        struct stat stSt;
        if (fstat(iFd, &stSt) != 0) {
            perror("mkpackage: stat");
            return PKG_ERR_READ;
        }
        uint64_t ulSize = static_cast<uint64_t>(stSt.st_size);
        // A start at or past the end of the file leaves the length 0, so no block is touched.
        ulLength = ulSize > ulStart ? ulSize - ulStart : 0;
    }
    uint8_t aucState[PKG_KEY_STATE_LEN];
    PKG_FoldKeyRecord(aucRecord, aucState);
    int iRet = ulStride == 0
                   ? PKG_CipherContiguous(iFd, ulStart, ulStart + ulLength, aucState, bEncrypt, &ulBlocks, &ulLastByte)
                   : PKG_CipherSampled(iFd, ulStart, ulStart + ulLength, ulStride, aucState, bEncrypt, &ulBlocks,
                                       &ulLastByte);
    memset(aucState, 0, sizeof aucState);
    // The results are handed over after a failed run as well, telling the caller how many blocks
    // were already rewritten.
    if (pulBlocks != nullptr) {
        *pulBlocks = ulBlocks;
    }
    if (pulLastByte != nullptr) {
        *pulLastByte = ulLastByte;
    }
    return iRet;
}
