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

// ---------------------------------------------------------------------------
// Binding signature: the fold binds neither the order nor the number of the chunks, so a second
// signature binds the ordered content. It lies in the last 512 bytes of the compatibility-list area
// (after the list's NUL, where readers of the list never look): its first k bytes (k the byte length
// of the public key's modulus) are an RSASSA-PKCS1-v1_5 signature with SHA-256 (DigestInfo form),
// the rest zero, and so are the bytes of the signature block after its first k. The signed hash is SHA-256 over UPDATE_BIND_LABEL (16 bytes), the package's length
// as 8 bytes little-endian, then the SHA-256 of every chunk in order, each chunk read with bytes
// 1,024 to 2,047 (binding area and signature block) as zeros. The fold covers the binding area.
// ---------------------------------------------------------------------------
#define UPDATE_BIND_OFS 1024
#define UPDATE_BIND_LEN 512
#define UPDATE_BIND_ZERO_END 2048 // bytes UPDATE_BIND_OFS up to here read as zeros by the binding digest
#define UPDATE_BIND_LABEL "package-order-v1"
#define UPDATE_BIND_LABEL_LEN 16

// Head digest against the fold digest of the package, its signature block read as zeros, and then
// the binding signature against the binding digest. The package is only read. 0 both hold; -1 the
// fold differs or a digest was not computed, or the binding signature is missing or does not match,
// a byte after it or after the signature in the signature block included (each logged); -3 cannot be opened; -5 the package ends before its signature block does.
[[nodiscard]] int UPDATE_CheckDigSig(const char *pszPackage, const uint8_t *pucHeadDigSig);

// Fold digest of the open package's digest region: the whole file with its signature block (512 bytes
// at 0x600) read as zeros. Chunks are digested side by side on the processor's cores. 0, or -1.
[[nodiscard]] int UPDATE_CountFileSha256(int iFd, uint8_t *pucDigest);

// The fold digest and the binding digest of the open package in one pass: every chunk is digested
// once (side by side on the processor's cores), the first one once more with the binding area zeroed.
// pucBind may be nullptr (fold only). 0, or -1.
[[nodiscard]] int UPDATE_CountPackageDigests(int iFd, uint8_t *pucFold, uint8_t *pucBind);

// The binding signature (the 512 bytes at UPDATE_BIND_OFS) against a binding digest, with the public
// key; the bytes after the first k (the key's length) of the binding area and of the signature block
// (pucSignBlock, its 512 bytes) must be zero, as no signature covers them. 0 holds; -1 missing (the
// area all zero), or does not match or a byte after the first k is not zero, logged as such.
[[nodiscard]] int UPDATE_CheckBindSig(const uint8_t *pucBindArea, const uint8_t *pucSignBlock,
                                      const uint8_t *pucBindDigest);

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
