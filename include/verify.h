// Package verification: the CRC-32 of the package body and the RSA-signed fold digest of the package.
#ifndef VERIFY_H
#define VERIFY_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// CRC-32/MPEG-2 of the CRC region (offset 0x1000 to the end of the package): polynomial 0x04C11DB7,
// most significant bit first, register preset 0xFFFFFFFF, no final XOR.
// ---------------------------------------------------------------------------
#define UPDATE_CRC_POLY 0x04C11DB7u
#define UPDATE_CRC_INIT 0xFFFFFFFFu

// Size of the pieces in which both checks read the package; also the fold digest's chunk size.
#define UPDATE_VERIFY_PIECE_LEN 262144

// The standard table of the polynomial (entry i: the byte i in the top eight bits of the register,
// shifted through eight steps); only the low 32 bits of each word are significant.
extern const uint64_t g_aulCrcTable[256];

// Expected CRC against the CRC of the package's CRC region. 0 equal; -1 differs or not computed;
// -3 the package cannot be opened.
[[nodiscard]] int UPDATE_CheckCrc(uint32_t ulHeadCrc, const char *pszPackage);

// CRC of the open package from offset 0x1000 to its end. 0, or -2 / -4 / -5.
[[nodiscard]] int UPDATE_CountFileCrc(int iFd, uint32_t *pulCrc);

// Passes ulLen bytes through the CRC register ulCrc and returns the new register.
uint32_t UPDATE_CrcUpdate(const uint8_t *pucData, uint32_t ulLen, uint32_t ulCrc);

// The two forms behind UPDATE_CrcUpdate, reachable on their own so that each can be checked: eight
// bytes per step through eight tables, and carry-less-multiply folding (only where the processor has
// PCLMULQDQ, see UPDATE_CrcHasClmul).
uint32_t UPDATE_CrcUpdateSlice8(const uint8_t *pucData, size_t ulLen, uint32_t ulCrc);
uint32_t UPDATE_CrcUpdateClmul(const uint8_t *pucData, size_t ulLen, uint32_t ulCrc);
bool UPDATE_CrcHasClmul();

// ---------------------------------------------------------------------------
// Fold digest: a 32-byte accumulator preset to UPDATE_FOLD_PRESET in every byte; for each 262,144-byte
// chunk of the package from offset 0 (the last one holds the rest), the SHA-256 of the chunk with
// UPDATE_FOLD_ADDEND added to every byte (mod 256) is XORed into it. The order of the chunks does not
// change the result. The constants are shared with the packager.
// ---------------------------------------------------------------------------
#define UPDATE_FOLD_PRESET 0x36u
#define UPDATE_FOLD_ADDEND 0x9Bu
#define UPDATE_DIGEST_LEN 32

// Head digest against the fold digest of the package, its signature block read as zeros. The package
// is only read. 0 equal; -1 differs or not computed; -3 cannot be opened; -5 the package ends before
// its signature block does.
[[nodiscard]] int UPDATE_CheckDigSig(const char *pszPackage, const uint8_t *pucHeadDigSig);

// Fold digest of the open package's digest region: the whole file with its signature block (512 bytes
// at 0x600) read as zeros. Chunks are digested side by side on the processor's cores. 0, or -1.
[[nodiscard]] int UPDATE_CountFileSha256(int iFd, uint8_t *pucDigest);

// Folds one chunk into the 32-byte accumulator.
void UPDATE_Sha256FoldChunk(const uint8_t *pucChunk, int iLen, uint8_t *pucAcc);

// ---------------------------------------------------------------------------
// Signature block: opens the first k bytes of the 512-byte block (k the byte length of the public
// key's modulus) with the public key (PKCS#1 v1.5, block type 1) into the 32-byte buffer pucDigest.
// 0 extracted; -1 failed.
// ---------------------------------------------------------------------------
#define UPDATE_PUB_KEY_FILE "/.pub_key"

// The public key file: two hexadecimal lines, modulus then exponent. Tests point it elsewhere.
extern const char *g_pszPubKeyFile;

[[nodiscard]] int rsa_decrypt(const uint8_t *pucSignBlock, uint8_t *pucDigest);

#endif
