// Decryption of package entries: the key-factor file, the decrypt tasks, the cipher scheme of the
// aes_decrypt applet and the writer of the program entry's part records.
#ifndef DEC_H
#define DEC_H

#include "aes.h"
#include "update.h"

#include <cstddef>
#include <cstdint>

// ----- scheme constants: the same wherever packages are enciphered or deciphered ---------------
#define DEC_SAMPLE_STRIDE 4096u  // sample stride of the sampled mode, in bytes
#define DEC_KEY_ROTATION 3u      // left rotation of the predecessor byte in the key advance
#define DEC_SAMPLE_SEED 0xA5u    // start value of the sample-offset generator of every block
#define DEC_SAMPLE_ROTATION 5u   // left rotation that advances the sample-offset generator
#define DEC_KEY_FILLER 0x5Cu     // fills the key material after the key factor's characters
// Fold pairing: key-state byte i takes record byte 32 + DEC_FOLD_PAIR(i) (one-to-one on 0..31).
#define DEC_FOLD_PAIR(i) ((7u * (i) + 3u) % 32u)

#define DEC_BLOCK_SAMPLES 16u                               // samples of one block
#define DEC_UNIT_LEN (DEC_BLOCK_SAMPLES * DEC_SAMPLE_STRIDE) // bytes one sampled block covers
#define DEC_KEY_STATE_LEN 32u
#define DEC_KEY_MATERIAL_LEN 64u
#define DEC_PART_NUM 4u  // parts of the program entry
#define DEC_TASK_NUM 6u  // boot loader, kernel, four program parts

// ----- key-factor file --------------------------------------------------------------------------
#define DEC_KEYFAC_FILE "/var/tmp/update_keyfac"

// One record of the key-factor file; record j lies at byte 192 * j, its key field at 192 * j + 128.
struct KEYFAC_REC_S {
    char szEntryName[128];
    uint8_t aucKeyMaterial[DEC_KEY_MATERIAL_LEN];
};
static_assert(sizeof(KEYFAC_REC_S) == 192, "key-factor record is 192 bytes");
static_assert(offsetof(KEYFAC_REC_S, aucKeyMaterial) == 128, "key field at byte 128 of a record");

// One piece of decryption work: a byte range (pstFile's FileOffset and FileLength) of a package and
// the position of its key field in the key-factor file.
struct DEC_TASK_S {
    const char *pszBinFile;
    UPDATE_FILE_S *pstFile;
    const char *pszKeyFacFile;
    uint64_t ulKeyPos;
};

// Writes the four part records of the program entry at the file's current position: part 0 gets
// the key material, part k the key state after the blocks of parts 0..k-1 followed by 32 zero bytes.
// pstTask is the first of the four part tasks. 0, or -1 when a write fails.
[[nodiscard]] int UPDATE_WriteKeyFacParts(int iFd, const uint8_t *pucKeyMaterial, const DEC_TASK_S *pstTask);

// ----- the aes_decrypt applet ---------------------------------------------------------------------
// The parsed command line of one run.
struct AES_CMD_PARA_S {
    char szFile[256];          // -f, at most 254 characters
    char szStart[128];         // -s, at most 126 characters (as the next two and szKeyPos)
    char szLength[128];        // -L, 0: up to the end of the file
    char szSample[128];        // -S, 0: contiguous mode
    const char *pszKeyFacFile; // -K, the argument itself
    char szKeyPos[128];        // -p
};

// Fills pstCmdPara from "aes_decrypt" and six option-value pairs in any order (13 words).
// 0, or -1 when the word count is not 13 or a value does not fit its field.
[[nodiscard]] int DecodePara(int argc, char **argv, AES_CMD_PARA_S *pstCmdPara);

// Folds a 64-byte key record into a 32-byte key state. Always 0.
int DEC_FoldKeyFactor(const uint8_t *pucRecord, uint8_t *pucKeyState);

uint8_t DEC_RotlByte(uint8_t ucByte, uint32_t ulCount);

// The key advance before every block: byte j ^= its predecessor (byte 31 for byte 0) rotated left by
// DEC_KEY_ROTATION, for j = 0..31 in place.
void DEC_AdvanceKey(uint8_t *pucKeyState);

// Offset of sample ulSample (0..15) of a block within its stride.
uint64_t DEC_SampleOffset(uint32_t ulSample, uint64_t ulStride);

// Offset of sample ulSample (0..15) from the start of its block: the start of stride ulSample plus
// the sample's offset within it.
uint64_t DEC_SamplePos(uint32_t ulSample, uint64_t ulStride);

// Whether the sampled mode deciphers the block that starts at ulBlock of a range that ends at ulEnd:
// the block's last stride begins inside the range (its last sample may then lie past the end).
bool DEC_BlockDeciphered(uint64_t ulBlock, uint64_t ulEnd, uint64_t ulStride);

// The key state of a run and the AES context keyed with it, cleared at the end of the run.
struct DEC_KEY_S {
    uint8_t aucKeyState[DEC_KEY_STATE_LEN];
    AES_CTX_S stCtx;
};

// Advances the key state and deciphers one block under the advanced state.
void DEC_DecryptNextBlock(DEC_KEY_S *pstKey, uint8_t *pucBlock);

// Contiguous mode over [ulStart, ulEnd): every whole 16-byte block is deciphered; a block that would
// run past the range end and a short block at the end of the file stay as they are. 0, or -1 after
// a failed read or write (with its message naming pszFile).
[[nodiscard]] int DEC_DecryptContiguous(int iFd, const char *pszFile, uint64_t ulStart, uint64_t ulEnd,
                                        DEC_KEY_S *pstKey);

// Sampled mode over [ulStart, ulEnd): each unit of 16 strides gives one block of 16 samples. A block
// is deciphered when its last stride begins inside the range and all its samples lie inside the
// file; its last sample may then lie up to one stride minus one byte past the range end, and that
// byte is deciphered with the block. A block that is not deciphered is neither read back nor
// written. Works through a mapping of the range and falls back to positioned reads and writes where
// the file cannot be mapped. 0, or -1 with a message.
[[nodiscard]] int DEC_DecryptSampled(int iFd, const char *pszFile, uint64_t ulStart, uint64_t ulEnd,
                                     uint64_t ulStride, DEC_KEY_S *pstKey);

// The two ways of the sampled mode, each going on from *pulPos (a unit start) and leaving it at the
// first unit not deciphered. The mapping way returns -1 as soon as a piece of the range cannot be
// mapped (without a message: the other way takes over there); the positioned way returns -1 with
// a message after a failed read or write.
[[nodiscard]] int DEC_DecryptSampledMap(int iFd, uint64_t *pulPos, uint64_t ulEnd, uint64_t ulStride,
                                        DEC_KEY_S *pstKey);
[[nodiscard]] int DEC_DecryptSampledIo(int iFd, const char *pszFile, uint64_t *pulPos, uint64_t ulEnd,
                                       uint64_t ulStride, DEC_KEY_S *pstKey);

// Read-through window over the file that serves the samples of the positioned way with few large
// reads. It never reads at or past ulLimit (the positioned way sets it one stride minus one byte past
// the range end, the farthest a sample can lie) nor past the end of the file.
struct DEC_WINDOW_S {
    int iFd;
    uint8_t *pucBuf;
    uint64_t ulCap;   // size of pucBuf
    uint64_t ulBase;  // file position of pucBuf[0]
    uint64_t ulLen;   // bytes held
    uint64_t ulLimit; // first position never read
};

// Reads the samples of the block that starts at ulPos (up to ulWant, at most 16) into pucBuf.
// Sample i is taken when its stride begins inside the range (i * ulStride < ulLeft, ulLeft being the
// bytes of the range from ulPos on), wherever the sample lies in that stride, and only while the
// samples lie inside the file and the window. Returns the number of samples read, or -1 on a read
// error.
[[nodiscard]] int DEC_SampleRead(DEC_WINDOW_S *pstWin, uint64_t ulPos, uint64_t ulStride, uint8_t *pucBuf,
                                 uint32_t ulWant, uint64_t ulLeft);

// Writes ulCount samples of the block that starts at ulPos back to their positions, one byte each.
// Returns the number written.
[[nodiscard]] int DEC_SampleWrite(int iFd, uint64_t ulPos, uint64_t ulStride, const uint8_t *pucBuf,
                                  uint32_t ulCount);

#endif
