// Re-reading a package: head fields, compatibility list, entry table, CRC and signature, printed
// as "key=value" lines for the tests.
#include "pkg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Upper limit on the entry table: 1,048,576 records, however many the head claims.
const uint64_t PKG_READ_TABLE_MAX = 1u << 20;

// Up to ulLen bytes at ulPos; the rest of the buffer stays zero.
int PKG_ReadAt(int iFd, uint8_t *pucBuf, size_t ulLen, uint64_t ulPos)
{
    // An empty table arrives with the data pointer of an empty vector, which may be null and must
    // not reach memset.
    if (ulLen == 0) {
        return PKG_OK;
    }
    memset(pucBuf, 0, ulLen);
    // pread takes its own offset and leaves the file position alone, so this and PKG_ScanFile can
    // share the descriptor. A short count is no error here: a truncated head reads as zeros.
    ssize_t lGot = pread(iFd, pucBuf, ulLen, static_cast<off_t>(ulPos));
    if (lGot < 0) {
        perror("mkpackage: read");
        return PKG_ERR_READ;
    }
    return PKG_OK;
}

// Text up to the first NUL, or the whole field if there is none; the flag tells the two apart.
// Four bytes "AB\0C" give "AB" and true, "ABCD" gives "ABCD" and false.
std::string PKG_BoundedText(const uint8_t *pucField, size_t ulSize, bool *pbTerminated)
{
    const uint8_t *pucNul = static_cast<const uint8_t *>(memchr(pucField, 0, ulSize));
    *pbTerminated = pucNul != nullptr;
    return std::string(reinterpret_cast<const char *>(pucField), pucNul ? size_t(pucNul - pucField) : ulSize);
}

// Field 3 as the tool takes it: its first 10 characters read as a signed decimal, low 32 bits.
uint32_t PKG_HeadCrcOf(const std::string &strField)
{
    // The cut comes before the parsing, so blanks and a sign use up some of the ten characters. It
    // also keeps the sum below 10^10, far inside int64_t.
    std::string str = strField.substr(0, 10);
    size_t i = 0;
    while (i < str.size() && isspace(static_cast<unsigned char>(str[i]))) {
        i++;
    }
    bool bNeg = false;
    if (i < str.size() && (str[i] == '+' || str[i] == '-')) {
        bNeg = str[i] == '-';
        i++;
    }
    int64_t lValue = 0;
    for (; i < str.size() && isdigit(static_cast<unsigned char>(str[i])); i++) {
        lValue = lValue * 10 + (str[i] - '0');
    }
    // The conversion wraps modulo 2^32: "-1" becomes 4294967295 and "9999999999" becomes
    // 1410065407. Without any digit the result is 0.
    return static_cast<uint32_t>(bNeg ? -lValue : lValue);
}

// Keeps each value on one output line. The backslash is doubled so that a literal "\x0a" in the
// text differs from an escaped line feed; bytes from 0x7F up are escaped one by one, so UTF-8 text
// shows as hex.
std::string PKG_Escape(const std::string &str)
{
    std::string strOut;
    for (unsigned char c : str) {
        if (c == '\\') {
            strOut += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char szHex[8];
            snprintf(szHex, sizeof szHex, "\\x%02x", c);
            strOut += szHex;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut;
}

std::string PKG_Hex(const uint8_t *pucData, size_t ulLen)
{
    std::string str;
    char szHex[4];
    for (size_t i = 0; i < ulLen; i++) {
        snprintf(szHex, sizeof szHex, "%02x", pucData[i]);
        str += szHex;
    }
    return str;
}

// Assembled byte by byte, so neither host byte order nor alignment matters: 01 02 00 00 gives 513.
// The casts come before the shifts because a promoted int could not hold a top byte of 0x80 or
// more shifted by 24.
uint32_t PKG_Le32(const uint8_t *puc)
{
    return uint32_t(puc[0]) | uint32_t(puc[1]) << 8 | uint32_t(puc[2]) << 16 | uint32_t(puc[3]) << 24;
}
} // namespace

// The return value reports only open, read and scan failures. A wrong CRC, signature or binding
// still returns PKG_OK and shows in the flags of *pstRead, so callers must look at both.
int PKG_ReadPackage(const char *pszPath, const char *pszPubPath, PKG_READ_S *pstRead)
{
    *pstRead = PKG_READ_S();
    int iFd = open(pszPath, O_RDONLY);
    if (iFd < 0) {
        fprintf(stderr, "mkpackage: cannot open %s: %s\n", pszPath, strerror(errno));
        return PKG_ERR_OPEN;
    }
    struct stat stSt;
    // Holds everything before the entry table, and is used again for the signature and binding
    // after the file is closed.
    uint8_t aucHead[PKG_HEAD_TABLE_OFS];
    int iRet = fstat(iFd, &stSt) == 0 ? PKG_OK : PKG_ERR_READ;
    if (iRet == PKG_OK) {
        pstRead->ulSize = static_cast<uint64_t>(stSt.st_size);
        iRet = PKG_ReadAt(iFd, aucHead, sizeof aucHead, 0);
    }
    if (iRet == PKG_OK) {
        pstRead->strHead = PKG_BoundedText(aucHead + PKG_HEAD_VERSION_OFS, PKG_HEAD_VERSION_LEN,
                                           &pstRead->bHeadTerminated);
        // Splits at each '$' and keeps empty parts: "a$b$" gives "a", "b" and "", and an empty
        // head gives one empty field. At the last part ulDollar is npos, and substr clamps the
        // huge length to the rest of the text.
        for (size_t ulBegin = 0;;) {
            size_t ulDollar = pstRead->strHead.find('$', ulBegin);
            pstRead->vstrField.push_back(pstRead->strHead.substr(ulBegin, ulDollar - ulBegin));
            if (ulDollar == std::string::npos) {
                break;
            }
            ulBegin = ulDollar + 1;
        }
        if (pstRead->vstrField.size() > 3) {
            pstRead->ulHeadCrc = PKG_HeadCrcOf(pstRead->vstrField[3]);
        }
        pstRead->strCompat = PKG_BoundedText(aucHead + PKG_HEAD_COMPAT_OFS, PKG_HEAD_COMPAT_LEN,
                                             &pstRead->bCompatTerminated);
        // Kept as stored, even if fewer records are loaded below.
        pstRead->ulFileNum = PKG_Le32(aucHead + PKG_HEAD_FILENUM_OFS);
        // The records the file holds, at most what the count says.
        uint64_t ulHeld = pstRead->ulSize > PKG_HEAD_TABLE_OFS
                              ? (pstRead->ulSize - PKG_HEAD_TABLE_OFS) / sizeof(PKG_FILE_S)
                              : 0;
        // A count of 5 in a file with room for two and a half records loads 2, because the
        // division drops the partial one. Thus the count alone never sets the size of the
        // allocation.
        uint64_t ulRecords = std::min<uint64_t>({pstRead->ulFileNum, ulHeld, PKG_READ_TABLE_MAX});
        std::vector<uint8_t> vucTable(ulRecords * sizeof(PKG_FILE_S));
        iRet = PKG_ReadAt(iFd, vucTable.data(), vucTable.size(), PKG_HEAD_TABLE_OFS);
        for (uint64_t i = 0; iRet == PKG_OK && i < ulRecords; i++) {
            const uint8_t *puc = &vucTable[i * sizeof(PKG_FILE_S)];
            PKG_FILE_S stFile;
            // Decoded at fixed offsets instead of copying the whole record, so the numbers come
            // out right on any host. The name may lack a NUL and must be read through
            // PKG_BoundedText.
            memcpy(stFile.FileName, puc, sizeof stFile.FileName);
            stFile.FileLength = PKG_Le32(puc + 128);
            stFile.FileOffset = PKG_Le32(puc + 132);
            stFile.FlashOffset = PKG_Le32(puc + 136);
            memcpy(stFile.aucReserved, puc + 140, sizeof stFile.aucReserved);
            pstRead->vstFile.push_back(stFile);
        }
    }
    if (iRet == PKG_OK) {
        // PKG_ScanFile XORs into this buffer without presetting it, so the preset has to happen
        // first.
        memset(pstRead->aucFileDigest, PKG_FOLD_PRESET, sizeof pstRead->aucFileDigest);
        std::vector<PKG_SHA> vSha;
        iRet = PKG_ScanFile(iFd, PKG_HEAD_AREA_LEN, true, true, &pstRead->ulFileCrc, pstRead->aucFileDigest, &vSha);
        // A head without field 3 counts as bad, whatever CRC the scan gave.
        pstRead->bCrcOk = pstRead->vstrField.size() > 3 && pstRead->ulHeadCrc == pstRead->ulFileCrc;
        // The scan cleared only the signature block in the first chunk. The binding digest needs
        // the binding area cleared as well, since a signature cannot cover itself, so entry 0 is
        // replaced. An empty file has no entry to replace.
        if (iRet == PKG_OK && !vSha.empty()) {
            iRet = PKG_FirstChunkSha(iFd, pstRead->ulSize, PKG_HEAD_BIND_OFS, &vSha[0]);
        }
        PKG_BindDigest(vSha, pstRead->ulSize, pstRead->aucBindDigest);
    }
    close(iFd);
    if (iRet == PKG_OK && pszPubPath != nullptr && pszPubPath[0] != '\0') {
        const uint8_t *pucBlock = aucHead + PKG_HEAD_SIGN_OFS;
        // A failure here, even an unreadable public key file, only leaves the flag false; iRet
        // stays as it was.
        pstRead->bSignatureOpened = PKG_OpenSignature(pszPubPath, pucBlock, pstRead->aucSignedDigest) == PKG_OK;
        pstRead->bSignatureOk =
            pstRead->bSignatureOpened && memcmp(pstRead->aucSignedDigest, pstRead->aucFileDigest, 32) == 0;
        const uint8_t *pucArea = aucHead + PKG_HEAD_BIND_OFS;
        // An all-zero area means that no binding was written, which is printed as "missing" rather
        // than "bad".
        pstRead->bBindingPresent = std::any_of(pucArea, pucArea + PKG_HEAD_BIND_LEN, [](uint8_t uc) { return uc != 0; });
        pstRead->bBindingOk = pstRead->bBindingPresent &&
                              PKG_CheckBinding(pszPubPath, pucArea, pucBlock, pstRead->aucBindDigest) == PKG_OK;
    }
    return iRet;
}

// bWithKey should be set only if PKG_ReadPackage got a public key; otherwise the signature and
// binding lines describe checks that never ran.
void PKG_PrintPackage(const PKG_READ_S &stRead, bool bWithKey)
{
    printf("size=%llu\n", static_cast<unsigned long long>(stRead.ulSize));
    printf("head=%s\n", PKG_Escape(stRead.strHead).c_str());
    printf("head_terminated=%s\n", stRead.bHeadTerminated ? "yes" : "no");
    // Surplus fields get no line of their own but still appear in "head=".
    for (size_t i = 0; i < stRead.vstrField.size() && i < PKG_HEAD_FIELD_NUM; i++) {
        printf("field%zu=%s\n", i, PKG_Escape(stRead.vstrField[i]).c_str());
    }
    printf("compat=%s\n", PKG_Escape(stRead.strCompat).c_str());
    printf("compat_terminated=%s\n", stRead.bCompatTerminated ? "yes" : "no");
    printf("file_num=%u\n", stRead.ulFileNum);
    for (size_t i = 0; i < stRead.vstFile.size(); i++) {
        const PKG_FILE_S &stFile = stRead.vstFile[i];
        bool bTerminated = false;
        std::string strName =
            PKG_BoundedText(reinterpret_cast<const uint8_t *>(stFile.FileName), sizeof stFile.FileName, &bTerminated);
        // The name comes last because PKG_Escape leaves spaces as they are, so only the end of the
        // line marks where it stops.
        printf("entry.%zu=length=%u offset=%u flash_offset=%u name_terminated=%s name=%s\n", i, stFile.FileLength,
               stFile.FileOffset, stFile.FlashOffset, bTerminated ? "yes" : "no", PKG_Escape(strName).c_str());
    }
    printf("crc_head=%u\n", stRead.ulHeadCrc);
    printf("crc_file=%u\n", stRead.ulFileCrc);
    printf("crc=%s\n", stRead.bCrcOk ? "ok" : "bad");
    printf("digest=%s\n", PKG_Hex(stRead.aucFileDigest, 32).c_str());
    printf("bind_digest=%s\n", PKG_Hex(stRead.aucBindDigest, 32).c_str());
    if (bWithKey) {
        printf("signed_digest=%s\n", stRead.bSignatureOpened ? PKG_Hex(stRead.aucSignedDigest, 32).c_str() : "");
        // "bad" means that the block opened but held another digest; "unopened" means that no
        // digest came out of it.
        printf("signature=%s\n", stRead.bSignatureOk ? "ok" : stRead.bSignatureOpened ? "bad" : "unopened");
        printf("binding=%s\n", stRead.bBindingOk ? "ok" : stRead.bBindingPresent ? "bad" : "missing");
    }
    {
        // Fields that the head lacks count as empty, as in the tool.
        std::string astrField[PKG_HEAD_FIELD_NUM];
        // The fixed array gives PKG_KeyFactor all PKG_HEAD_FIELD_NUM strings even when the head
        // was split into fewer.
        for (size_t i = 0; i < PKG_HEAD_FIELD_NUM && i < stRead.vstrField.size(); i++) {
            astrField[i] = stRead.vstrField[i];
        }
        std::string strFactor = PKG_KeyFactor(astrField);
        uint8_t aucMaterial[PKG_KEY_MATERIAL_LEN];
        PKG_KeyMaterial(strFactor, aucMaterial);
        printf("key_factor=%s\n", PKG_Escape(strFactor).c_str());
        printf("key_material=%s\n", PKG_Hex(aucMaterial, sizeof aucMaterial).c_str());
    }
    fflush(stdout);
}
