// Test packager: builds update packages ("Program.bin") from a description, enciphers the
// entries that an encrypted package carries enciphered, signs the package and re-reads it.
//
// The packager is a test tool of its own: it shares no code with the update tool, so that the
// tool's reader, checks and decryptor are tested against an independent writer.
#ifndef PKG_H
#define PKG_H

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Result codes of the packager: 0 success, negative failure.
// ---------------------------------------------------------------------------
enum : int {
    PKG_OK = 0,
    PKG_ERR_FAIL = -1,  // general failure (bad description, bad option, library error)
    PKG_ERR_OPEN = -3,  // a file cannot be opened or created
    PKG_ERR_READ = -5,  // a read failed or came short
    PKG_ERR_WRITE = -6, // a write failed or came short
    PKG_ERR_CHECK = -9, // a re-read check found a difference
};

// ---------------------------------------------------------------------------
// Package layout; all numbers little-endian.
// ---------------------------------------------------------------------------
enum : uint32_t {
    PKG_HEAD_VERSION_OFS = 0x000,
    PKG_HEAD_VERSION_LEN = 256,
    PKG_HEAD_COMPAT_OFS = 0x100,
    PKG_HEAD_COMPAT_LEN = 1280,
    PKG_HEAD_BIND_OFS = 0x400,  // binding signature: the last 512 bytes of the compatibility-list area
    PKG_HEAD_BIND_LEN = 512,
    PKG_HEAD_SIGN_OFS = 0x600,
    PKG_HEAD_SIGN_LEN = 512,
    PKG_HEAD_FILENUM_OFS = 0x800,
    PKG_HEAD_TABLE_OFS = 0x804,
    PKG_HEAD_AREA_LEN = 0x1000, // CRC region starts here
    PKG_HEAD_FIELD_NUM = 6,
    PKG_BODY_ALIGN = 0x1000,    // bodies start on this boundary unless placed explicitly
};

// One entry of the entry table, as stored.
struct PKG_FILE_S {
    char FileName[128];
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint8_t aucReserved[4];
};
static_assert(sizeof(PKG_FILE_S) == 144, "entry record is 144 bytes");

// Entry indexes by role on the board in use (board record id 5).
enum : uint32_t {
    PKG_ENTRY_UBOOT = 1,
    PKG_ENTRY_UIMAGE = 3,
    PKG_ENTRY_PROGRAM = 4,
};

// ---------------------------------------------------------------------------
// Scheme constants, fixed for the whole system; the tool's decryptor and checks use the same
// values (DEC_SAMPLE_STRIDE, DEC_KEY_ROTATION, DEC_SAMPLE_SEED, DEC_SAMPLE_ROTATION,
// DEC_KEY_FILLER and the fold pairing there).
// ---------------------------------------------------------------------------
enum : uint32_t {
    PKG_FOLD_PRESET = 0x36,      // fold digest: every accumulator byte starts here
    PKG_FOLD_ADDEND = 0x9B,      // fold digest: added to every chunk digest byte
    PKG_FOLD_CHUNK = 262144,     // fold digest: chunk size, part of the digest's definition
    PKG_SAMPLE_STRIDE = 4096,    // stride of the sampled mode
    PKG_KEY_ROTATION = 3,        // key advance: left rotation of the predecessor byte
    PKG_SAMPLE_SEED = 0xA5,      // sample-offset generator start, per block
    PKG_SAMPLE_ROTATION = 5,     // sample-offset generator: left rotation before samples 1..15
    PKG_KEY_FILLER = 0x5C,       // key material filler after the key factor
    PKG_KEY_FACTOR_MAX = 64,     // key factor is cut to this many characters
    PKG_KEY_MATERIAL_LEN = 64,
    PKG_KEY_STATE_LEN = 32,
    PKG_UNIT_SAMPLES = 16,       // one sampled block spans 16 strides
};

// Key-state byte i of a folded record = record[i] XOR record[32 + PKG_FoldPair(i)].
constexpr uint32_t PKG_FoldPair(uint32_t i) { return (7 * i + 3) % 32; }

// ---------------------------------------------------------------------------
// Description of a package.
// ---------------------------------------------------------------------------
enum : int {
    PKG_CIPHER_AUTO = 0,    // by role when the package is marked "ECI"
    PKG_CIPHER_NONE = 1,    // stored as given
    PKG_CIPHER_WHOLE = 2,   // sampled over the whole entry, as a boot loader or kernel
    PKG_CIPHER_PROGRAM = 3, // sampled over the entry's whole units, as the program entry
};

enum : int {
    PKG_FILL_ZERO = 0,
    PKG_FILL_BYTE = 1,
    PKG_FILL_RANDOM = 2,
};

struct PKG_ENTRY_S {
    bool bDefined = false;
    std::string strName;
    std::string strFile;      // body source; empty: generated from ulSize and the fill
    bool bHasSize = false;
    uint64_t ulSize = 0;
    int iFill = PKG_FILL_ZERO;
    uint32_t ulFillValue = 0; // byte value or seed
    uint32_t ulFlashOffset = 0;
    bool bHasOffset = false;
    uint64_t ulOffset = 0;
    int iCipher = PKG_CIPHER_AUTO;
};

struct PKG_DESC_S {
    std::string astrField[PKG_HEAD_FIELD_NUM]; // version head fields 0..5; field 3 "auto" = CRC
    std::string strCompat;                     // compatibility list as stored
    uint32_t ulEntries = 0;                    // 0: highest defined index + 1
    std::vector<PKG_ENTRY_S> vstEntry;         // index is the entry's role
};

// Faults built into a package on purpose, for the tests of the tool's refusals.
struct PKG_DEFECT_S {
    // Applied before the CRC and the signature are made (the package still verifies).
    bool bFileNum = false;
    uint32_t ulFileNum = 0;                             // stored entry count instead of the real one
    std::vector<std::pair<uint32_t, uint64_t>> vOffset; // entry index, stored FileOffset
    std::vector<std::pair<uint32_t, uint64_t>> vLength; // entry index, stored FileLength
    std::vector<uint32_t> vBeyondEnd;                   // entries whose body runs past the end
    bool bUntermNames = false;                          // entry names fill all 128 bytes
    bool bUntermHead = false;                           // version head fills all 256 bytes
    bool bUntermCompat = false;                         // compatibility list fills all 1280 bytes
    // Applied while signing.
    bool bNoSignature = false;                          // signature block left zero
    bool bWrongDigest = false;                          // signs a digest that differs in one bit
    bool bNoBinding = false;                            // binding area left zero (the fold alone)
    bool bBadBinding = false;                           // last binding signature byte inverted, before
                                                        // the fold is signed (the fold still holds)
    // Applied after signing.
    std::vector<uint64_t> vFlip;                        // offsets whose byte is inverted
    bool bBadSignature = false;                         // last signature byte inverted
    bool bTruncate = false;
    int64_t lTruncate = 0;                              // new size; negative: bytes cut off the end
};

// ---------------------------------------------------------------------------
// Description (pkg_desc.cpp)
// ---------------------------------------------------------------------------
// Reads a description file; relative body paths are taken from the file's directory.
[[nodiscard]] int PKG_ReadDesc(const char *pszPath, PKG_DESC_S *pstDesc);
// Parses description text; relative body paths are taken from pszBaseDir.
[[nodiscard]] int PKG_ParseDesc(const std::string &strText, const std::string &strBaseDir, PKG_DESC_S *pstDesc,
                                std::string *pstrError);
// Applies one "section.key=value" override (sections "package" and "entry.N").
[[nodiscard]] int PKG_SetDescValue(PKG_DESC_S *pstDesc, const std::string &strAssign, const std::string &strBaseDir,
                                   std::string *pstrError);
// Reads a number: decimal or 0x hexadecimal, optional K, M or G suffix (powers of 1024).
[[nodiscard]] int PKG_ParseNumber(const std::string &strText, uint64_t *pulValue);

// ---------------------------------------------------------------------------
// Cipher scheme (pkg_cipher.cpp)
// ---------------------------------------------------------------------------
uint8_t PKG_RotlByte(uint8_t ucByte, uint32_t ulCount);
// Key factor: fields 0, 2 and 4 joined, cut to 64 characters.
std::string PKG_KeyFactor(const std::string astrField[PKG_HEAD_FIELD_NUM]);
// Key material: the key factor followed by the filler up to 64 bytes.
void PKG_KeyMaterial(const std::string &strKeyFactor, uint8_t aucMaterial[PKG_KEY_MATERIAL_LEN]);
void PKG_FoldKeyRecord(const uint8_t aucRecord[PKG_KEY_MATERIAL_LEN], uint8_t aucState[PKG_KEY_STATE_LEN]);
void PKG_AdvanceKey(uint8_t aucState[PKG_KEY_STATE_LEN]);
// Offsets of the 16 samples of a block inside their strides.
void PKG_SampleOffsets(uint32_t ulStride, uint64_t aulOffset[PKG_UNIT_SAMPLES]);
// One AES-256 block under a 32-byte key (mbed TLS), enciphered or deciphered in place.
[[nodiscard]] int PKG_AesBlock(const uint8_t aucKey[PKG_KEY_STATE_LEN], uint8_t aucBlock[16], bool bEncrypt);

// Enciphers (or, with bEncrypt false, deciphers) a range of an open file in place exactly as
// the aes_decrypt applet deciphers it: ulStride 0 is the contiguous mode, any other stride the
// sampled mode; the key state starts from the fold of the 64-byte key record. pulBlocks, when
// given, receives the number of blocks processed; pulLastByte, the highest offset touched + 1.
[[nodiscard]] int PKG_CipherRange(int iFd, uint64_t ulStart, uint64_t ulLength, uint32_t ulStride,
                                  const uint8_t aucRecord[PKG_KEY_MATERIAL_LEN], bool bEncrypt,
                                  uint64_t *pulBlocks, uint64_t *pulLastByte);
// Highest offset + 1 that a sampled run over the range touches (ulStart when it touches none).
uint64_t PKG_SampledReach(uint64_t ulStart, uint64_t ulLength, uint32_t ulStride);

// ---------------------------------------------------------------------------
// Checks and signing (pkg_sign.cpp)
// ---------------------------------------------------------------------------
uint32_t PKG_CrcUpdate(const uint8_t *pucData, size_t ulLen, uint32_t ulCrc);
// One pass over the whole file: the CRC-32/MPEG-2 of the bytes from ulCrcFrom to the end into
// *pulCrc (when given) and, with bFold, every chunk's fold XORed into aucAcc, the signature block
// read as zeros; with bFoldFirst false the first chunk (the one holding the head) is left out.
// pvSha, when given, receives the SHA-256 of every chunk in order (the signature block read as
// zeros; all zero for a chunk left out).
using PKG_SHA = std::array<uint8_t, 32>;
[[nodiscard]] int PKG_ScanFile(int iFd, uint64_t ulCrcFrom, bool bFold, bool bFoldFirst, uint32_t *pulCrc,
                               uint8_t aucAcc[32], std::vector<PKG_SHA> *pvSha = nullptr);
// SHA-256 of the first chunk (at most 262,144 bytes) of the open file with bytes ulZeroFrom to 2,047
// read as zeros: PKG_HEAD_SIGN_OFS for the fold (the signature block), PKG_HEAD_BIND_OFS for the
// binding digest (binding area and signature block).
[[nodiscard]] int PKG_FirstChunkSha(int iFd, uint64_t ulSize, uint32_t ulZeroFrom, PKG_SHA *pstSha);
// The binding digest: SHA-256 over "package-order-v1", the package length as 8 bytes little-endian
// and the chunk digests in order (the first one as PKG_FirstChunkSha gives it from PKG_HEAD_BIND_OFS).
void PKG_BindDigest(const std::vector<PKG_SHA> &vSha, uint64_t ulSize, uint8_t aucDigest[32]);

// Makes an RSA key of ulBits bits (exponent 65537): private key PEM file, public key file.
[[nodiscard]] int PKG_GenerateKey(const char *pszKeyPath, const char *pszPubPath, uint32_t ulBits);
// Writes the public key file (modulus and exponent as two hexadecimal lines) of a private key.
[[nodiscard]] int PKG_WritePubKey(const char *pszKeyPath, const char *pszPubPath);
// Signs a 32-byte digest: PKCS#1 v1.5 block type 1 with the digest as the bare message. The
// signature fills the first k bytes of the 512-byte block, the rest is zero.
[[nodiscard]] int PKG_SignDigest(const char *pszKeyPath, const uint8_t aucDigest[32],
                                 uint8_t aucBlock[PKG_HEAD_SIGN_LEN]);
// Signs the binding digest: RSASSA-PKCS1-v1_5 with SHA-256 (DigestInfo form) into the first k
// bytes of the 512-byte binding area, the rest zero.
[[nodiscard]] int PKG_SignBinding(const char *pszKeyPath, const uint8_t aucDigest[32],
                                  uint8_t aucArea[PKG_HEAD_BIND_LEN]);
// Checks a binding area against a binding digest with a public key file, as the tool does: 0 holds,
// PKG_ERR_CHECK not (a signature that does not verify, or bytes after the first k of the binding area
// or of the signature block aucBlock that are not zero: no signature covers them).
[[nodiscard]] int PKG_CheckBinding(const char *pszPubPath, const uint8_t aucArea[PKG_HEAD_BIND_LEN],
                                   const uint8_t aucBlock[PKG_HEAD_SIGN_LEN], const uint8_t aucDigest[32]);
// Opens a signature block with a public key file: 0 and the message (at most 32 bytes, the
// rest of the 32-byte buffer zero), or a failure.
[[nodiscard]] int PKG_OpenSignature(const char *pszPubPath, const uint8_t aucBlock[PKG_HEAD_SIGN_LEN],
                                    uint8_t aucDigest[32]);

// ---------------------------------------------------------------------------
// Building and re-reading (pkg_build.cpp, pkg_read.cpp)
// ---------------------------------------------------------------------------
struct PKG_RANGE_S {
    uint32_t ulEntry;
    int iCipher;      // PKG_CIPHER_WHOLE or PKG_CIPHER_PROGRAM
    uint64_t ulStart;
    uint64_t ulLength; // the range handed to the sampled cipher
};

struct PKG_LAYOUT_S {
    std::vector<PKG_FILE_S> vstFile; // the entry table as stored
    std::vector<PKG_RANGE_S> vstRange;
    std::string strHead;             // version head text
    uint32_t ulCrc = 0;
    uint8_t aucDigest[32] = {};
    uint8_t aucBindDigest[32] = {};
    uint64_t ulSize = 0;             // package size
};

// Builds the package at pszOut. pszKeyPath may be empty only with bNoSignature.
[[nodiscard]] int PKG_BuildPackage(const PKG_DESC_S &stDesc, const PKG_DEFECT_S &stDefect, const char *pszOut,
                                   const char *pszKeyPath, PKG_LAYOUT_S *pstLayout);

struct PKG_READ_S {
    std::string strHead;                   // up to the first NUL, at most 256 bytes
    bool bHeadTerminated = false;
    std::vector<std::string> vstrField;    // the head's '$'-separated fields
    std::string strCompat;
    bool bCompatTerminated = false;
    uint32_t ulFileNum = 0;
    std::vector<PKG_FILE_S> vstFile;       // at most what the header area and the file hold
    uint64_t ulSize = 0;
    uint32_t ulHeadCrc = 0;                // field 3 as the tool reads it
    uint32_t ulFileCrc = 0;
    bool bCrcOk = false;
    uint8_t aucFileDigest[32] = {};
    uint8_t aucSignedDigest[32] = {};
    bool bSignatureOpened = false;
    bool bSignatureOk = false;             // opened and equal to the file's digest
    std::string strSignError;
    uint8_t aucBindDigest[32] = {};        // the package's binding digest
    bool bBindingPresent = false;          // the binding area is not all zero
    bool bBindingOk = false;               // it verifies with the key against the binding digest
};

// Re-reads a package; with a public key file also opens and checks its signature.
[[nodiscard]] int PKG_ReadPackage(const char *pszPath, const char *pszPubPath, PKG_READ_S *pstRead);
// Prints a re-read package as "key=value" lines.
void PKG_PrintPackage(const PKG_READ_S &stRead, bool bWithKey);

#endif
