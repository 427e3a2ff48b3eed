// AES-256 block cipher (FIPS-197), deciphering direction only.
//
// Byte-oriented and small: the only tables are the two substitution boxes, and no key schedule is
// stored. The round keys are computed on the fly while a block is deciphered, walking the key
// expansion backwards from the state after its seventh step.
#ifndef AES_H
#define AES_H

#include <cstdint>

#define AES_BLOCK_LEN 16
#define AES_KEY_LEN 32

// The cipher context, owned by the caller. Key states are eight 4-byte words: bytes 4i..4i+3 are
// word i of the FIPS-197 key expansion.
struct AES_CTX_S {
    uint8_t aucKey[AES_KEY_LEN];    // working key state, scratch of every block operation
    uint8_t aucEncKey[AES_KEY_LEN]; // the cipher key: expansion words 0..7
    uint8_t aucDecKey[AES_KEY_LEN]; // expansion words 56..63: round key 14 and the four words after it
};
static_assert(sizeof(AES_CTX_S) == 3 * AES_KEY_LEN, "context holds three key states");

extern const uint8_t g_aucAesSbox[256];
extern const uint8_t g_aucAesInvSbox[256];

// Keys the context: aucEncKey and aucDecKey take the key, then aucDecKey is advanced by seven
// expansion steps (round constants 0x01 .. 0x40). aucKey is not touched.
void AES_InitContext(AES_CTX_S *pstCtx, const uint8_t *pucKey);

// Deciphers one 16-byte block (FIPS-197 input order: byte 4c + r is row r of column c) in place.
// Only aucKey changes, so one keyed context deciphers any number of blocks.
void AES_DecryptBlock(AES_CTX_S *pstCtx, uint8_t *pucBlock);

// Sets all three key states to zero.
void AES_ClearContext(AES_CTX_S *pstCtx);

// ----- the steps of the inverse cipher and of the key expansion, each working in place -------
uint8_t AES_XTime(uint8_t ucByte);
void AES_InvSubBytes(uint8_t *pucBlock);
void AES_InvShiftRows(uint8_t *pucBlock);
void AES_InvMixColumns(uint8_t *pucBlock);
void AES_AddRoundKey(uint8_t *pucBlock, const uint8_t *pucRoundKey);
// Copies a 32-byte key state into pstCtx->aucKey and XORs its first 16 bytes into the block.
void AES_AddRoundKeyCopy(AES_CTX_S *pstCtx, uint8_t *pucBlock, const uint8_t *pucKeyState);
// One forward step of the 256-bit key expansion: words 8n..8n+7 become words 8n+8..8n+15; the
// round constant is used, then multiplied by x.
void AES_NextRoundKey(uint8_t *pucKeyState, uint8_t *pucRcon);
// The exact inverse of AES_NextRoundKey: divides the round constant by x, then turns words
// 8n+8..8n+15 back into words 8n..8n+7.
void AES_PrevRoundKey(uint8_t *pucKeyState, uint8_t *pucRcon);

#endif
