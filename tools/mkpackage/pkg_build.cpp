// Building a package: layout of the bodies, body copy, encipherment, CRC, version head, fold
// digest and signature, and the faults that the tests ask for.
#include "pkg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
// Size of one copy step, 1 MiB. PKG_WriteBody never puts more than this into its buffer, so the
// buffer that PKG_Build allocates must be at least this long.
const size_t PKG_COPY_BUF = 1u << 20;

// Owns a file descriptor and closes it on every way out of a scope. A negative value means that
// there is nothing to close, which covers a failed open as well as a descriptor the owner has
// already closed itself.
struct PKG_FD_S {
    int iFd = -1;
    explicit PKG_FD_S(int i) : iFd(i) {}
    ~PKG_FD_S()
    {
        if (iFd >= 0) {
            close(iFd);
        }
    }
    // A copy would close the same descriptor a second time, by then possibly one that belongs to
    // another file.
    PKG_FD_S(const PKG_FD_S &) = delete;
    PKG_FD_S &operator=(const PKG_FD_S &) = delete;
};

// Rounds up to a multiple of ulAlign, which need not be a power of two but must not be zero. With
// 4096, the value 4097 gives 8192, while 0 and 4096 stay as they are.
uint64_t PKG_AlignUp(uint64_t ulValue, uint64_t ulAlign) { return (ulValue + ulAlign - 1) / ulAlign * ulAlign; }

// Writes at an explicit position, so the file offset plays no part and the areas of the package
// can be written in any order. A short write goes on with the rest; a length of zero succeeds
// without touching the file.
int PKG_WriteAll(int iFd, const uint8_t *pucData, size_t ulLen, uint64_t ulPos)
{
    while (ulLen > 0) {
        ssize_t lPut = pwrite(iFd, pucData, ulLen, static_cast<off_t>(ulPos));
        if (lPut <= 0) {
            perror("mkpackage: write");
            return PKG_ERR_WRITE;
        }
        pucData += lPut;
        ulLen -= static_cast<size_t>(lPut);
        ulPos += static_cast<uint64_t>(lPut);
    }
    return PKG_OK;
}

// Deterministic pseudo-random body bytes: byte n of the body depends only on the seed and n.
uint8_t PKG_RandomByte(uint64_t ulSeed, uint64_t ulIndex)
{
    // Eight neighbouring bytes come from one 64-bit word: index 13 belongs to word 1 and is its
    // byte 5, taken with a shift of 40. The added 1 keeps seed 0 from turning word 0 into plain
    // zeros. The products wrap modulo 2^64 by design of unsigned arithmetic, so the result is the
    // same on every host.
    uint64_t x = (ulSeed + 1) * 0x9E3779B97F4A7C15ull + (ulIndex >> 3) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> ((ulIndex & 7) * 8));
}

// Where a body really goes in the file. It is kept apart from the stored table because
// PKG_StoreTable may falsify offsets and lengths there while the bodies are still written to their
// planned places.
struct PKG_PLACE_S {
    uint32_t ulEntry;
    uint64_t ulOffset;
    uint64_t ulLength;
};

// The length comes from the size of the source file or from the given size; an entry with neither
// has an empty body. Giving both is refused, since they could contradict each other.
int PKG_BodyLength(const PKG_ENTRY_S &stEntry, uint32_t ulIndex, uint64_t *pulLength)
{
    *pulLength = 0;
    if (!stEntry.strFile.empty()) {
        if (stEntry.bHasSize) {
            fprintf(stderr, "mkpackage: entry %u: give either file or size\n", ulIndex);
            return PKG_ERR_FAIL;
        }
        struct stat stSt;
        // Only a regular file has a size known in advance, and the whole layout is planned from
        // that size before any body is read.
        if (stat(stEntry.strFile.c_str(), &stSt) != 0 || !S_ISREG(stSt.st_mode)) {
            fprintf(stderr, "mkpackage: entry %u: cannot read %s\n", ulIndex, stEntry.strFile.c_str());
            return PKG_ERR_OPEN;
        }
        *pulLength = static_cast<uint64_t>(stSt.st_size);
    } else if (stEntry.bHasSize) {
        *pulLength = stEntry.ulSize;
    }
    // The table stores lengths in 32 bits, so 4,294,967,295 bytes is the largest body accepted.
    if (*pulLength > 0xFFFFFFFFu) {
        fprintf(stderr, "mkpackage: entry %u: body of %llu bytes does not fit a 32-bit length\n", ulIndex,
                static_cast<unsigned long long>(*pulLength));
        return PKG_ERR_FAIL;
    }
    return PKG_OK;
}

// An explicit cipher setting wins, even in a package that is not marked. Otherwise the mark in
// head field 5 switches encipherment on and the entry's index alone decides the mode; its name
// plays no part.
int PKG_CipherOf(const PKG_DESC_S &stDesc, const PKG_ENTRY_S &stEntry, uint32_t ulIndex)
{
    if (stEntry.iCipher != PKG_CIPHER_AUTO) {
        return stEntry.iCipher;
    }
    if (stDesc.astrField[5] != "ECI") {
        return PKG_CIPHER_NONE;
    }
    if (ulIndex == PKG_ENTRY_UBOOT || ulIndex == PKG_ENTRY_UIMAGE) {
        return PKG_CIPHER_WHOLE;
    }
    return ulIndex == PKG_ENTRY_PROGRAM ? PKG_CIPHER_PROGRAM : PKG_CIPHER_NONE;
}

// Places the bodies, fills the stored table's lengths and offsets and the cipher ranges.
int PKG_PlanLayout(const PKG_DESC_S &stDesc, uint32_t ulNum, std::vector<PKG_PLACE_S> *pvstPlace,
                   PKG_LAYOUT_S *pstLayout)
{
    pstLayout->vstFile.assign(ulNum, PKG_FILE_S()); // value-initialised: all-zero records
    pstLayout->vstRange.clear();
    // The table starts at 0x804 with 144 bytes per record, so 14 records end at 4068, inside the
    // header area. A 15th ends at 4212, which moves the first automatic body to 8192 and the
    // lowest allowed explicit offset to 4212.
    uint64_t ulTableEnd = PKG_HEAD_TABLE_OFS + uint64_t(ulNum) * sizeof(PKG_FILE_S);
    uint64_t ulCursor = PKG_AlignUp(std::max<uint64_t>(PKG_HEAD_AREA_LEN, ulTableEnd), PKG_BODY_ALIGN);
    uint64_t ulFloor = std::max<uint64_t>(PKG_HEAD_AREA_LEN, ulTableEnd);
    uint64_t ulEnd = ulCursor;
    for (uint32_t i = 0; i < ulNum && i < stDesc.vstEntry.size(); i++) {
        const PKG_ENTRY_S &stEntry = stDesc.vstEntry[i];
        // An undefined index below the entry count keeps its all-zero record, so the indexes of
        // the entries behind it do not shift.
        if (!stEntry.bDefined) {
            continue;
        }
        uint64_t ulLength = 0;
        int iRet = PKG_BodyLength(stEntry, i, &ulLength);
        if (iRet != PKG_OK) {
            return iRet;
        }
        // Automatic bodies follow the highest end reached so far, in index order. An explicit
        // offset also moves that mark, so an automatic body never fills a gap left in front of an
        // earlier explicit one.
        uint64_t ulOffset = stEntry.bHasOffset ? stEntry.ulOffset : PKG_AlignUp(ulCursor, PKG_BODY_ALIGN);
        if (stEntry.bHasOffset && ulOffset < ulFloor) {
            fprintf(stderr, "mkpackage: entry %u: offset %llu lies inside the header area or entry table\n", i,
                    static_cast<unsigned long long>(ulOffset));
            return PKG_ERR_FAIL;
        }
        if (ulOffset + ulLength > 0xFFFFFFFFu) {
            fprintf(stderr, "mkpackage: entry %u: body ends beyond 4 GiB\n", i);
            return PKG_ERR_FAIL;
        }
        ulCursor = std::max(ulCursor, ulOffset + ulLength);
        ulEnd = std::max(ulEnd, ulOffset + ulLength);
        PKG_FILE_S &stFile = pstLayout->vstFile[i];
        stFile.FileLength = static_cast<uint32_t>(ulLength);
        stFile.FileOffset = static_cast<uint32_t>(ulOffset);
        stFile.FlashOffset = stEntry.ulFlashOffset;
        // An empty entry still gets an offset in the table but takes no part in writing or in the
        // overlap check.
        if (ulLength > 0) {
            pvstPlace->push_back({i, ulOffset, ulLength});
        }
        int iCipher = PKG_CipherOf(stDesc, stEntry, i);
        // One unit is 16 strides of 4096 bytes, that is 65,536. A program entry of 200,000 bytes
        // has three whole units, so 196,608 bytes form the range and the last 3,392 stay as given.
        // A program entry shorter than one unit gets no range at all.
        uint64_t ulUnit = uint64_t(PKG_UNIT_SAMPLES) * PKG_SAMPLE_STRIDE;
        if (iCipher == PKG_CIPHER_WHOLE && ulLength > 0) {
            pstLayout->vstRange.push_back({i, iCipher, ulOffset, ulLength});
        } else if (iCipher == PKG_CIPHER_PROGRAM && ulLength >= ulUnit) {
            pstLayout->vstRange.push_back({i, iCipher, ulOffset, ulLength / ulUnit * ulUnit});
        }
    }
    std::sort(pvstPlace->begin(), pvstPlace->end(),
              [](const PKG_PLACE_S &a, const PKG_PLACE_S &b) { return a.ulOffset < b.ulOffset; });
    // After sorting by offset, comparing neighbours is enough: if each body ends before the next
    // one starts, no two bodies further apart can meet. Bodies that merely touch are accepted.
    for (size_t i = 1; i < pvstPlace->size(); i++) {
        const PKG_PLACE_S &a = (*pvstPlace)[i - 1];
        const PKG_PLACE_S &b = (*pvstPlace)[i];
        if (a.ulOffset + a.ulLength > b.ulOffset) {
            fprintf(stderr, "mkpackage: bodies of entries %u and %u overlap\n", a.ulEntry, b.ulEntry);
            return PKG_ERR_FAIL;
        }
    }
    // A whole entry's last block may take its last sample from behind the entry: the package
    // holds that byte, and no two enciphered ranges reach into each other.
    for (size_t i = 0; i < pstLayout->vstRange.size(); i++) {
        const PKG_RANGE_S &a = pstLayout->vstRange[i];
        uint64_t ulReachA = PKG_SampledReach(a.ulStart, a.ulLength, PKG_SAMPLE_STRIDE);
        // The end is extended before the size is rounded, so a sample behind the last body still
        // falls inside the file when the cipher reads it.
        ulEnd = std::max(ulEnd, ulReachA);
        for (size_t j = i + 1; j < pstLayout->vstRange.size(); j++) {
            const PKG_RANGE_S &b = pstLayout->vstRange[j];
            uint64_t ulReachB = PKG_SampledReach(b.ulStart, b.ulLength, PKG_SAMPLE_STRIDE);
            // Each range counts up to the larger of its own end and its sampled reach. Two such
            // half-open spans intersect exactly when the later start lies before the earlier end.
            // Enciphering a shared byte twice would leave it wrong for a reader that deciphers
            // each entry on its own.
            if (std::max(a.ulStart, b.ulStart) < std::min(std::max(ulReachA, a.ulStart + a.ulLength),
                                                          std::max(ulReachB, b.ulStart + b.ulLength))) {
                fprintf(stderr, "mkpackage: enciphered entries %u and %u reach into each other\n", a.ulEntry,
                        b.ulEntry);
                return PKG_ERR_FAIL;
            }
        }
    }
    // The size is a multiple of 4096 and at least one header area, even when no entry has a body.
    pstLayout->ulSize = PKG_AlignUp(ulEnd, PKG_BODY_ALIGN);
    return PKG_OK;
}

// Copies exactly the planned length. A source that has grown since planning is cut at that length,
// and one that has shrunk is an error, because the table already states the old size.
int PKG_WriteBody(int iOut, const PKG_ENTRY_S &stEntry, const PKG_PLACE_S &stPlace, uint8_t *pucBuf)
{
    // Stays null for a generated body, which is how the loop tells the two kinds of source apart.
    std::unique_ptr<PKG_FD_S> pIn;
    if (!stEntry.strFile.empty()) {
        pIn.reset(new PKG_FD_S(open(stEntry.strFile.c_str(), O_RDONLY)));
        if (pIn->iFd < 0) {
            fprintf(stderr, "mkpackage: cannot open %s: %s\n", stEntry.strFile.c_str(), strerror(errno));
            return PKG_ERR_OPEN;
        }
    }
    for (uint64_t ulDone = 0; ulDone < stPlace.ulLength;) {
        size_t ulPiece = static_cast<size_t>(std::min<uint64_t>(PKG_COPY_BUF, stPlace.ulLength - ulDone));
        if (pIn) {
            ssize_t lGot = read(pIn->iFd, pucBuf, ulPiece);
            if (lGot <= 0) {
                fprintf(stderr, "mkpackage: %s: read failed or file shrank\n", stEntry.strFile.c_str());
                return PKG_ERR_READ;
            }
            // A read may deliver less than was asked for; only the bytes received are written and
            // counted.
            ulPiece = static_cast<size_t>(lGot);
        } else if (stEntry.iFill == PKG_FILL_RANDOM) {
            for (size_t i = 0; i < ulPiece; i++) {
                // The index is the position in the body, not in the buffer, so the contents do not
                // depend on how the body is cut into pieces.
                pucBuf[i] = PKG_RandomByte(stEntry.ulFillValue, ulDone + i);
            }
        } else {
            memset(pucBuf, static_cast<int>(stEntry.ulFillValue), ulPiece);
        }
        int iRet = PKG_WriteAll(iOut, pucBuf, ulPiece, stPlace.ulOffset + ulDone);
        if (iRet != PKG_OK) {
            return iRet;
        }
        ulDone += ulPiece;
    }
    return PKG_OK;
}

// Adds the share of the first chunk, which PKG_ScanFile leaves out while the head is still
// unwritten. Shares are combined by XOR, so adding this one last gives the same digest as adding
// it first.
int PKG_FoldFirstChunk(int iFd, uint64_t ulSize, uint8_t aucAcc[32])
{
    PKG_SHA stSha {};
    int iRet = PKG_FirstChunkSha(iFd, ulSize, PKG_HEAD_SIGN_OFS, &stSha);
    for (int i = 0; iRet == PKG_OK && i < 32; i++) {
        // The sum is cut to eight bits before the XOR: a digest byte of 0x80 plus 0x9B is 0x11B,
        // of which 0x1B is used.
        aucAcc[i] ^= static_cast<uint8_t>(stSha[i] + PKG_FOLD_ADDEND);
    }
    return iRet;
}

// Text into a fixed field: NUL-terminated, or (unterminated) filled up with 'X' to the last byte.
int PKG_PutText(const std::string &strText, bool bUnterminated, char *pcField, size_t ulSize, const char *pszWhat)
{
    // A terminated text must leave room for its NUL, so a 128-byte name field takes 127
    // characters; unterminated it takes all 128. Text that is too long is refused, never cut.
    if (strText.size() > (bUnterminated ? ulSize : ulSize - 1)) {
        fprintf(stderr, "mkpackage: %s of %zu characters does not fit its %zu bytes\n", pszWhat, strText.size(),
                ulSize);
        return PKG_ERR_FAIL;
    }
    memset(pcField, bUnterminated ? 'X' : 0, ulSize);
    memcpy(pcField, strText.data(), strText.size());
    return PKG_OK;
}

// Needs the lengths, offsets and package size from PKG_PlanLayout. The requested faults change
// only the stored records; later steps write and encipher by the planned places and ranges.
int PKG_StoreTable(const PKG_DESC_S &stDesc, const PKG_DEFECT_S &stDefect, PKG_LAYOUT_S *pstLayout)
{
    uint32_t ulNum = static_cast<uint32_t>(pstLayout->vstFile.size());
    for (uint32_t i = 0; i < ulNum && i < stDesc.vstEntry.size(); i++) {
        const PKG_ENTRY_S &stEntry = stDesc.vstEntry[i];
        if (!stEntry.bDefined) {
            continue;
        }
        std::string strWhat = "name of entry " + std::to_string(i);
        int iRet = PKG_PutText(stEntry.strName, stDefect.bUntermNames, pstLayout->vstFile[i].FileName,
                               sizeof pstLayout->vstFile[i].FileName, strWhat.c_str());
        if (iRet != PKG_OK) {
            return iRet;
        }
    }
    for (const auto &stSet : stDefect.vOffset) {
        if (stSet.first >= ulNum || stSet.second > 0xFFFFFFFFu) {
            fprintf(stderr, "mkpackage: --entry-offset %u: no such entry or value too large\n", stSet.first);
            return PKG_ERR_FAIL;
        }
        pstLayout->vstFile[stSet.first].FileOffset = static_cast<uint32_t>(stSet.second);
    }
    for (const auto &stSet : stDefect.vLength) {
        if (stSet.first >= ulNum || stSet.second > 0xFFFFFFFFu) {
            fprintf(stderr, "mkpackage: --entry-length %u: no such entry or value too large\n", stSet.first);
            return PKG_ERR_FAIL;
        }
        pstLayout->vstFile[stSet.first].FileLength = static_cast<uint32_t>(stSet.second);
    }
    // Runs after the offset and length overrides, so it builds on an overridden offset and
    // replaces an overridden length.
    for (uint32_t ulEntry : stDefect.vBeyondEnd) {
        if (ulEntry >= ulNum) {
            fprintf(stderr, "mkpackage: --entry-beyond-end %u: no such entry\n", ulEntry);
            return PKG_ERR_FAIL;
        }
        PKG_FILE_S &stFile = pstLayout->vstFile[ulEntry];
        // A planned body never starts at 0, so a zero offset marks an undefined entry or one
        // overridden to 0. It is moved to the last 4096 bytes of the package.
        if (stFile.FileOffset == 0) {
            stFile.FileOffset = static_cast<uint32_t>(pstLayout->ulSize - PKG_BODY_ALIGN);
        }
        // Makes the entry end 4096 bytes past the package: with a size of 0x5000 and an offset of
        // 0x3000 the length becomes 0x3000 and the end 0x6000. The minimum keeps the subtraction
        // from wrapping for an offset beyond the end, which the next check then refuses.
        uint64_t ulLength = pstLayout->ulSize - std::min<uint64_t>(stFile.FileOffset, pstLayout->ulSize) +
                            PKG_BODY_ALIGN;
        if (stFile.FileOffset > pstLayout->ulSize || stFile.FileOffset + ulLength > 0xFFFFFFFFu) {
            fprintf(stderr, "mkpackage: --entry-beyond-end %u: offset out of reach\n", ulEntry);
            return PKG_ERR_FAIL;
        }
        stFile.FileLength = static_cast<uint32_t>(ulLength);
    }
    return PKG_OK;
}

// Runs the steps in an order that matters: plan, table, bodies, encipherment, CRC, head, binding
// signature, fold, signature, and last the faults that must break a finished package. Each step
// reads back from the file what the earlier ones wrote, so moving one changes what the CRC or a
// signature covers. The descriptor must be open for reading and writing and the file must start
// out empty.
int PKG_Build(int iFd, const PKG_DESC_S &stDesc, const PKG_DEFECT_S &stDefect, const char *pszKeyPath,
              PKG_LAYOUT_S *pstLayout)
{
    uint32_t ulNum = stDesc.ulEntries;
    for (uint32_t i = 0; i < stDesc.vstEntry.size(); i++) {
        // With a count of 0 the number of entries grows to the highest defined index plus 1. With
        // a given count, a defined entry at or beyond it is an error rather than being dropped
        // silently.
        if (stDesc.vstEntry[i].bDefined && i >= ulNum) {
            if (stDesc.ulEntries != 0) {
                fprintf(stderr, "mkpackage: entry %u lies beyond the entry count %u\n", i, stDesc.ulEntries);
                return PKG_ERR_FAIL;
            }
            ulNum = i + 1;
        }
    }
    std::vector<PKG_PLACE_S> vstPlace;
    int iRet = PKG_PlanLayout(stDesc, ulNum, &vstPlace, pstLayout);
    if (iRet == PKG_OK) {
        iRet = PKG_StoreTable(stDesc, stDefect, pstLayout);
    }
    if (iRet != PKG_OK) {
        return iRet;
    }

    // Header area with an empty head and signature block, the table, then the bodies.
    if (ftruncate(iFd, static_cast<off_t>(pstLayout->ulSize)) != 0) {
        perror("mkpackage: ftruncate");
        return PKG_ERR_WRITE;
    }
    // The binding signature takes the last 512 bytes of the list's area: the list (text and NUL) must
    // end before it.
    const bool bBinding = !stDefect.bNoBinding && !stDefect.bNoSignature;
    // The area from 0x100 to 0x400 holds 768 bytes, so with a binding signature the list may have
    // 767 characters and its NUL. Without one the full 1280 bytes are available.
    if (bBinding && (stDefect.bUntermCompat || stDesc.strCompat.size() + 1 > PKG_HEAD_BIND_OFS - PKG_HEAD_COMPAT_OFS)) {
        fprintf(stderr,
                "mkpackage: compatibility list of %zu characters%s reaches the binding signature at offset %u "
                "(at most %u characters; --no-binding leaves the binding signature out)\n",
                stDesc.strCompat.size(), stDefect.bUntermCompat ? " without terminator" : "", PKG_HEAD_BIND_OFS,
                PKG_HEAD_BIND_OFS - PKG_HEAD_COMPAT_OFS - 1);
        return PKG_ERR_FAIL;
    }
    std::vector<char> vcCompat(PKG_HEAD_COMPAT_LEN);
    iRet = PKG_PutText(stDesc.strCompat, stDefect.bUntermCompat, vcCompat.data(), vcCompat.size(),
                       "compatibility list");
    if (iRet != PKG_OK) {
        return iRet;
    }
    // A falsified count changes only the stored number; the table still holds the real records.
    uint32_t ulFileNum = stDefect.bFileNum ? stDefect.ulFileNum : ulNum;
    uint8_t aucNum[4] = {static_cast<uint8_t>(ulFileNum), static_cast<uint8_t>(ulFileNum >> 8),
                         static_cast<uint8_t>(ulFileNum >> 16), static_cast<uint8_t>(ulFileNum >> 24)};
    iRet = PKG_WriteAll(iFd, reinterpret_cast<const uint8_t *>(vcCompat.data()), vcCompat.size(), PKG_HEAD_COMPAT_OFS);
    if (iRet == PKG_OK) {
        iRet = PKG_WriteAll(iFd, aucNum, sizeof aucNum, PKG_HEAD_FILENUM_OFS);
    }
    if (iRet == PKG_OK && ulNum > 0) {
        // The records are written field by field in little-endian order, whatever the host.
        std::vector<uint8_t> vucTable(ulNum * sizeof(PKG_FILE_S));
        for (uint32_t i = 0; i < ulNum; i++) {
            const PKG_FILE_S &stFile = pstLayout->vstFile[i];
            uint8_t *puc = &vucTable[i * sizeof(PKG_FILE_S)];
            memcpy(puc, stFile.FileName, sizeof stFile.FileName);
            uint32_t aulField[3] = {stFile.FileLength, stFile.FileOffset, stFile.FlashOffset};
            for (int f = 0; f < 3; f++) {
                for (int b = 0; b < 4; b++) {
                    // The numbers follow the 128-byte name at offsets 128, 132 and 136 of the
                    // record, lowest byte first: 0x1000 is stored as 00 10 00 00. The four
                    // reserved bytes keep the zeros of the fresh buffer.
                    puc[128 + 4 * f + b] = static_cast<uint8_t>(aulField[f] >> (8 * b));
                }
            }
        }
        iRet = PKG_WriteAll(iFd, vucTable.data(), vucTable.size(), PKG_HEAD_TABLE_OFS);
    }
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[PKG_COPY_BUF]);
    if (iRet == PKG_OK && !pBuf) {
        fprintf(stderr, "mkpackage: no memory\n");
        iRet = PKG_ERR_FAIL;
    }
    for (size_t i = 0; iRet == PKG_OK && i < vstPlace.size(); i++) {
        iRet = PKG_WriteBody(iFd, stDesc.vstEntry[vstPlace[i].ulEntry], vstPlace[i], pBuf.get());
    }
    pBuf.reset();
    if (iRet != PKG_OK) {
        return iRet;
    }

    // Encipherment: every range starts from the key material itself, as every decrypt task does
    // (the program entry's four parts together equal one run over its whole units).
    uint8_t aucMaterial[PKG_KEY_MATERIAL_LEN];
    // The key factor leaves out field 3, so the key is known before the CRC is. That allows the
    // CRC to be taken over the enciphered bytes.
    PKG_KeyMaterial(PKG_KeyFactor(stDesc.astrField), aucMaterial);
    // All bodies must be in place by now: the cipher works on the file itself, and a body written
    // afterwards would overwrite enciphered bytes with plain ones.
    for (const PKG_RANGE_S &stRange : pstLayout->vstRange) {
        iRet = PKG_CipherRange(iFd, stRange.ulStart, stRange.ulLength, PKG_SAMPLE_STRIDE, aucMaterial, true, nullptr,
                               nullptr);
        if (iRet != PKG_OK) {
            return iRet;
        }
    }

    // CRC, then the version head that carries it, then the binding signature over the ordered chunks,
    // then the fold over everything (the binding area included, as older readers compute it).
    uint8_t aucAcc[32];
    memset(aucAcc, PKG_FOLD_PRESET, sizeof aucAcc);
    std::vector<PKG_SHA> vSha;
    // One pass yields the CRC from 0x1000 to the end, the fold of every chunk but the first, and
    // the chunk digests for the binding. The first chunk has to wait, because it holds the head,
    // which in turn needs this CRC; its slot in vSha is still zero.
    iRet = PKG_ScanFile(iFd, PKG_HEAD_AREA_LEN, true, false, &pstLayout->ulCrc, aucAcc, &vSha);
    if (iRet != PKG_OK) {
        return iRet;
    }
    std::string strHead;
    for (uint32_t i = 0; i < PKG_HEAD_FIELD_NUM; i++) {
        // Only the exact text "auto" in field 3 is replaced, by the CRC in decimal. Any other text
        // is stored as given, so a package with a wrong CRC can be described too. Every field, the
        // last included, is followed by a separator.
        strHead += (i == 3 && stDesc.astrField[3] == "auto") ? std::to_string(pstLayout->ulCrc) : stDesc.astrField[i];
        strHead += '$';
    }
    pstLayout->strHead = strHead;
    char acHead[PKG_HEAD_VERSION_LEN];
    iRet = PKG_PutText(strHead, stDefect.bUntermHead, acHead, sizeof acHead, "version head");
    if (iRet == PKG_OK) {
        iRet = PKG_WriteAll(iFd, reinterpret_cast<const uint8_t *>(acHead), sizeof acHead, PKG_HEAD_VERSION_OFS);
    }
    if (iRet == PKG_OK && !vSha.empty()) {
        // Fills the open first slot now that the head is in the file. The binding area and the
        // signature block count as zeros here, because neither signature exists yet and the
        // binding signature cannot cover itself.
        iRet = PKG_FirstChunkSha(iFd, pstLayout->ulSize, PKG_HEAD_BIND_OFS, &vSha[0]);
    }
    if (iRet != PKG_OK) {
        return iRet;
    }
    PKG_BindDigest(vSha, pstLayout->ulSize, pstLayout->aucBindDigest);
    if (bBinding) {
        uint8_t aucArea[PKG_HEAD_BIND_LEN];
        iRet = PKG_SignBinding(pszKeyPath, pstLayout->aucBindDigest, aucArea);
        if (iRet == PKG_OK && stDefect.bBadBinding) {
            size_t ulSignLen = 0;
            // Finds the end of the signature as the last non-zero byte, since the area behind it
            // is zero. This avoids having to know the key's length here.
            for (size_t i = 0; i < PKG_HEAD_BIND_LEN; i++) {
                ulSignLen = aucArea[i] != 0 ? i + 1 : ulSignLen;
            }
            aucArea[ulSignLen - 1] ^= 0xFF;
        }
        if (iRet == PKG_OK) {
            iRet = PKG_WriteAll(iFd, aucArea, sizeof aucArea, PKG_HEAD_BIND_OFS);
        }
    } else if (stDefect.bBadBinding) {
        fprintf(stderr, "mkpackage: --bad-binding needs a binding signature\n");
        iRet = PKG_ERR_FAIL;
    }
    if (iRet == PKG_OK) {
        // Must come after the binding area is written, faulty or not, because the fold covers it.
        // The signature block itself is read as zeros, so writing it later does not change the
        // digest.
        iRet = PKG_FoldFirstChunk(iFd, pstLayout->ulSize, aucAcc);
    }
    if (iRet != PKG_OK) {
        return iRet;
    }
    // The layout reports the package's true digest, even when a different one is signed on purpose
    // below.
    memcpy(pstLayout->aucDigest, aucAcc, sizeof aucAcc);

    uint8_t aucBlock[PKG_HEAD_SIGN_LEN] = {};
    size_t ulSignLen = 0;
    if (!stDefect.bNoSignature) {
        uint8_t aucSigned[32];
        memcpy(aucSigned, aucAcc, sizeof aucSigned);
        if (stDefect.bWrongDigest) {
            // One flipped bit gives a signature that opens properly but carries a digest that does
            // not match the file, unlike a damaged signature block.
            aucSigned[31] ^= 0x01;
        }
        iRet = PKG_SignDigest(pszKeyPath, aucSigned, aucBlock);
        if (iRet != PKG_OK) {
            return iRet;
        }
        for (size_t i = 0; i < PKG_HEAD_SIGN_LEN; i++) {
            ulSignLen = aucBlock[i] != 0 ? i + 1 : ulSignLen;
        }
    }
    if (stDefect.bBadSignature) {
        // The length stays 0 when signing was switched off, and there is then no byte to invert.
        if (ulSignLen == 0) {
            fprintf(stderr, "mkpackage: --bad-signature needs a signature\n");
            return PKG_ERR_FAIL;
        }
        aucBlock[ulSignLen - 1] ^= 0xFF;
    }
    iRet = PKG_WriteAll(iFd, aucBlock, sizeof aucBlock, PKG_HEAD_SIGN_OFS);
    if (iRet != PKG_OK) {
        return iRet;
    }

    // Faults made after signing.
    for (uint64_t ulPos : stDefect.vFlip) {
        uint8_t ucByte = 0;
        // The range is checked against the full size, since truncation comes later; a flipped byte
        // may therefore be cut off again. An offset listed twice ends up with its old value.
        if (ulPos >= pstLayout->ulSize || pread(iFd, &ucByte, 1, static_cast<off_t>(ulPos)) != 1) {
            fprintf(stderr, "mkpackage: --flip-byte %llu lies outside the package\n",
                    static_cast<unsigned long long>(ulPos));
            return PKG_ERR_FAIL;
        }
        ucByte ^= 0xFF;
        iRet = PKG_WriteAll(iFd, &ucByte, 1, ulPos);
        if (iRet != PKG_OK) {
            return iRet;
        }
    }
    if (stDefect.bTruncate) {
        // A negative value counts from the end: -100 on a package of 20,480 bytes leaves 20,380.
        // Zero empties the file, and a size above the present one is refused, so this step never
        // extends the package.
        int64_t lSize = stDefect.lTruncate >= 0 ? stDefect.lTruncate
                                                : static_cast<int64_t>(pstLayout->ulSize) + stDefect.lTruncate;
        if (lSize < 0 || static_cast<uint64_t>(lSize) > pstLayout->ulSize) {
            fprintf(stderr, "mkpackage: --truncate %lld outside the package\n",
                    static_cast<long long>(stDefect.lTruncate));
            return PKG_ERR_FAIL;
        }
        if (ftruncate(iFd, static_cast<off_t>(lSize)) != 0) {
            perror("mkpackage: ftruncate");
            return PKG_ERR_WRITE;
        }
        // Only the size follows the cut; the CRC and both digests in the layout still describe the
        // whole package.
        pstLayout->ulSize = static_cast<uint64_t>(lSize);
    }
    return PKG_OK;
}
} // namespace

int PKG_BuildPackage(const PKG_DESC_S &stDesc, const PKG_DEFECT_S &stDefect, const char *pszOut,
                     const char *pszKeyPath, PKG_LAYOUT_S *pstLayout)
{
    // Checked before the output is opened, so a missing key does not cost the caller an existing
    // file at that path.
    if (!stDefect.bNoSignature && (pszKeyPath == nullptr || pszKeyPath[0] == '\0')) {
        fprintf(stderr, "mkpackage: a private key is needed to sign the package\n");
        return PKG_ERR_FAIL;
    }
    // Emptying an existing file matters: extending it later then yields zeros, and every gap that
    // no step writes is zero instead of old data. Read access is needed because the cipher, the
    // scan and the byte flips read the file back.
    PKG_FD_S stOut(open(pszOut, O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (stOut.iFd < 0) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", pszOut, strerror(errno));
        return PKG_ERR_OPEN;
    }
    int iRet = PKG_Build(stOut.iFd, stDesc, stDefect, pszKeyPath, pstLayout);
    // Closed by hand because a write error may surface only here, and the destructor would drop
    // it. Setting the descriptor to -1 keeps the destructor from closing it again.
    int iClose = close(stOut.iFd);
    stOut.iFd = -1;
    // A close failure is reported only if the build itself succeeded, so the first error is the
    // one returned.
    if (iRet == PKG_OK && iClose != 0) {
        perror("mkpackage: close");
        iRet = PKG_ERR_WRITE;
    }
    if (iRet != PKG_OK) {
        // No half-made package is left behind to be mistaken for a good one.
        unlink(pszOut);
    }
    return iRet;
}
