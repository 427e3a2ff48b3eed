// AES-256 deciphering: the FIPS-197 examples, and agreement with mbed TLS's enciphering.
#include "aes.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Block = std::array<uint8_t, AES_BLOCK_LEN>;
using Key = std::array<uint8_t, AES_KEY_LEN>;

// FIPS-197 appendix A.3: the expansion of the 256-bit example key, words w0 .. w59.
const uint32_t g_aulA3Words[60] = {
    0x603deb10u, 0x15ca71beu, 0x2b73aef0u, 0x857d7781u, 0x1f352c07u, 0x3b6108d7u, 0x2d9810a3u, 0x0914dff4u,
    0x9ba35411u, 0x8e6925afu, 0xa51a8b5fu, 0x2067fcdeu, 0xa8b09c1au, 0x93d194cdu, 0xbe49846eu, 0xb75d5b9au,
    0xd59aecb8u, 0x5bf3c917u, 0xfee94248u, 0xde8ebe96u, 0xb5a9328au, 0x2678a647u, 0x98312229u, 0x2f6c79b3u,
    0x812c81adu, 0xdadf48bau, 0x24360af2u, 0xfab8b464u, 0x98c5bfc9u, 0xbebd198eu, 0x268c3ba7u, 0x09e04214u,
    0x68007bacu, 0xb2df3316u, 0x96e939e4u, 0x6c518d80u, 0xc814e204u, 0x76a9fb8au, 0x5025c02du, 0x59c58239u,
    0xde136967u, 0x6ccc5a71u, 0xfa256395u, 0x9674ee15u, 0x5886ca5du, 0x2e2f31d7u, 0x7e0af1fau, 0x27cf73c3u,
    0x749c47abu, 0x18501ddau, 0xe2757e4fu, 0x7401905au, 0xcafaaae3u, 0xe4d59b34u, 0x9adf6aceu, 0xbd10190du,
    0xfe4890d1u, 0xe6188d0bu, 0x046df344u, 0x706c631eu,
};

// Reads word iWord of a key state with its first byte as the most significant, the order in which
// the standard prints its words, so the comparison does not depend on the host's byte order.
uint32_t WordAt(const uint8_t *pucState, int iWord)
{
    const uint8_t *p = pucState + 4 * iWord;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Splits the first eight table words into the 32 key bytes, the reverse of WordAt: for word 0 the
// shift by 24 gives 0x60 and the shift by 0 gives 0x10.
Key A3Key()
{
    Key stKey{};
    for (int i = 0; i < 8; i++) {
        for (int b = 0; b < 4; b++) {
            stKey[4 * i + b] = static_cast<uint8_t>(g_aulA3Words[i] >> (24 - 8 * b));
        }
    }
    return stKey;
}

// Enciphers one block as an independent reference for AES_DecryptBlock. The checks are EXPECT
// because a gtest ASSERT returns without a value, which a function returning Block cannot do;
// going on after a failure also lets the context be freed.
Block EncryptMbed(const Key &stKey, const Block &stPlain)
{
    mbedtls_aes_context stMbed;
    mbedtls_aes_init(&stMbed);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&stMbed, stKey.data(), 256), 0);
    Block stOut{};
    EXPECT_EQ(mbedtls_aes_crypt_ecb(&stMbed, MBEDTLS_AES_ENCRYPT, stPlain.data(), stOut.data()), 0);
    mbedtls_aes_free(&stMbed);
    return stOut;
}

TEST(AesCipher, Fips197AppendixC3)
{
    Key stKey{};
    for (int i = 0; i < AES_KEY_LEN; i++) {
        stKey[i] = static_cast<uint8_t>(i);
    }
    Block stBlock = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    const Block stPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    AES_CTX_S stCtx;
    AES_InitContext(&stCtx, stKey.data());
    // Deciphers in place: stBlock holds the ciphertext before the call and is compared as
    // plaintext after it.
    AES_DecryptBlock(&stCtx, stBlock.data());
    EXPECT_EQ(stBlock, stPlain);
}

TEST(AesCipher, KeyExpansionStepsFollowAppendixA3AndStepBack)
{
    const Key stKey = A3Key();
    uint8_t aucState[AES_KEY_LEN];
    memcpy(aucState, stKey.data(), AES_KEY_LEN);
    uint8_t ucRcon = 1;
    std::vector<Key> astStates = {stKey};
    for (int n = 1; n <= 7; n++) {
        AES_NextRoundKey(aucState, &ucRcon);
        // Seven steps of eight words reach w63, but the table ends at w59. In the last step 8 * 7
        // + w stays below 60 only for w 0 to 3; the other four words are worked out below.
        for (int w = 0; w < 8 && 8 * n + w < 60; w++) {
            EXPECT_EQ(WordAt(aucState, w), g_aulA3Words[8 * n + w]) << "word " << 8 * n + w;
        }
        Key stCopy;
        memcpy(stCopy.data(), aucState, AES_KEY_LEN);
        astStates.push_back(stCopy);
    }
    // The round constant doubles with each step: 1 doubled seven times is 0x80.
    EXPECT_EQ(ucRcon, 0x80);

    // The step beyond the last round key: w60 = w52 ^ SubWord(w59), w61..w63 chain.
    uint32_t ulSub = 0;
    for (int b = 0; b < 4; b++) {
        // In the AES-256 expansion a word whose index leaves 4 when divided by 8 takes the
        // substitution alone, without byte rotation or round constant, so the bytes of w59 keep
        // their places.
        ulSub |= uint32_t{g_aucAesSbox[(g_aulA3Words[59] >> (24 - 8 * b)) & 0xff]} << (24 - 8 * b);
    }
    uint32_t aulTail[4];
    aulTail[0] = g_aulA3Words[52] ^ ulSub;
    for (int w = 1; w < 4; w++) {
        aulTail[w] = g_aulA3Words[52 + w] ^ aulTail[w - 1];
    }
    for (int w = 0; w < 4; w++) {
        EXPECT_EQ(WordAt(aucState, 4 + w), aulTail[w]) << "word " << 60 + w;
    }

    // astStates[n - 1] is the state before forward step n, so each step back is checked on its
    // own, not just the final return to the cipher key.
    for (int n = 7; n >= 1; n--) {
        AES_PrevRoundKey(aucState, &ucRcon);
        EXPECT_EQ(0, memcmp(aucState, astStates[n - 1].data(), AES_KEY_LEN)) << "back to step " << n - 1;
    }
    EXPECT_EQ(ucRcon, 0x01);

    AES_CTX_S stCtx;
    AES_InitContext(&stCtx, stKey.data());
    EXPECT_EQ(0, memcmp(stCtx.aucEncKey, stKey.data(), AES_KEY_LEN));
    // Deciphering uses the round keys last to first, so the context keeps the state after step 7,
    // w56 to w63, whose first half is the last round key.
    EXPECT_EQ(0, memcmp(stCtx.aucDecKey, astStates[7].data(), AES_KEY_LEN));
}

TEST(AesCipher, DeciphersWhatMbedTlsEnciphers)
{
    std::mt19937 stRng(20240601);
    std::uniform_int_distribution<int> stByte(0, 255);
    for (int iKey = 0; iKey < 4000; iKey++) {
        Key stKey;
        for (auto &uc : stKey) {
            uc = static_cast<uint8_t>(stByte(stRng));
        }
        // One context serves three blocks, so a key state spoiled by the first block shows up in
        // the second or third.
        AES_CTX_S stCtx;
        AES_InitContext(&stCtx, stKey.data());
        for (int iBlock = 0; iBlock < 3; iBlock++) {
            Block stPlain;
            for (auto &uc : stPlain) {
                uc = static_cast<uint8_t>(stByte(stRng));
            }
            Block stBlock = EncryptMbed(stKey, stPlain);
            AES_DecryptBlock(&stCtx, stBlock.data());
            ASSERT_EQ(stBlock, stPlain) << "key " << iKey << " block " << iBlock;
        }
    }
}

TEST(AesCipher, KeyedContextServesManyBlocksAsIfKeyedAfresh)
{
    std::mt19937 stRng(7);
    Key stKey;
    for (auto &uc : stKey) {
        uc = static_cast<uint8_t>(stRng());
    }
    AES_CTX_S stOnce;
    AES_InitContext(&stOnce, stKey.data());
    // Snapshot taken right after keying; the loop compares both kept key states with it to prove
    // that deciphering leaves them unchanged.
    const AES_CTX_S stKeyed = stOnce;
    for (int i = 0; i < 64; i++) {
        Block stIn;
        for (auto &uc : stIn) {
            uc = static_cast<uint8_t>(stRng());
        }
        Block stA = stIn;
        Block stB = stIn;
        AES_DecryptBlock(&stOnce, stA.data());
        AES_CTX_S stFresh;
        AES_InitContext(&stFresh, stKey.data());
        AES_DecryptBlock(&stFresh, stB.data());
        ASSERT_EQ(stA, stB) << "block " << i;
        ASSERT_EQ(0, memcmp(stOnce.aucEncKey, stKeyed.aucEncKey, AES_KEY_LEN));
        ASSERT_EQ(0, memcmp(stOnce.aucDecKey, stKeyed.aucDecKey, AES_KEY_LEN));
    }
    // The working state ends at the cipher key after the seven steps back.
    EXPECT_EQ(0, memcmp(stOnce.aucKey, stKey.data(), AES_KEY_LEN));
}

TEST(AesCipher, ClearContextZeroesAllKeyStates)
{
    AES_CTX_S stCtx;
    Key stKey;
    stKey.fill(0xA7);
    AES_InitContext(&stCtx, stKey.data());
    Block stBlock{};
    // A block is deciphered first so that the working state has been used as well before the
    // context is cleared.
    AES_DecryptBlock(&stCtx, stBlock.data());
    AES_ClearContext(&stCtx);
    const AES_CTX_S stZero = {};
    EXPECT_EQ(0, memcmp(&stCtx, &stZero, sizeof(stCtx)));
}

TEST(AesCipher, SubstitutionBoxesAreInverse)
{
    for (int i = 0; i < 256; i++) {
        // Getting back all 256 indices also proves that g_aucAesSbox holds no value twice. Two
        // wrong tables could still undo each other, which is why fixed values follow.
        EXPECT_EQ(g_aucAesInvSbox[g_aucAesSbox[i]], i);
    }
    EXPECT_EQ(g_aucAesSbox[0x00], 0x63);
    EXPECT_EQ(g_aucAesSbox[0x53], 0xed);
    EXPECT_EQ(AES_XTime(0x57), 0xae);
    // Doubling 0xae gives 0x15c; the bit carried out is dropped and 0x1b is folded in, so 0x5c ^
    // 0x1b = 0x47. 0x57 has its top bit clear and is merely shifted.
    EXPECT_EQ(AES_XTime(0xae), 0x47);
}

} // namespace
