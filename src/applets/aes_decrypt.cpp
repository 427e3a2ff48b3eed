// The aes_decrypt applet: deciphers one byte range of a file in place, one 16-byte block at a time,
// each block under a key of its own that follows from a key record of the key-factor file. Also the
// writer of the program entry's part records in the key-factor file.
//
// Console output only: the applet runs as a child process and uses nothing of the update applet.
#include "update_io.h"
#include "aes.h"
#include "applets.h"
#include "dec.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DEC_FREE_S {
    void operator()(void *pv) const { free(pv); }
};

// Clears the key state and the AES context on every way out of a run.
struct DEC_KEY_GUARD_S {
    DEC_KEY_S st = {};
    DEC_KEY_GUARD_S() = default;
    DEC_KEY_GUARD_S(const DEC_KEY_GUARD_S &) = delete;
    DEC_KEY_GUARD_S &operator=(const DEC_KEY_GUARD_S &) = delete;
    ~DEC_KEY_GUARD_S()
    {
        AES_ClearContext(&st.stCtx);
        volatile uint8_t *pucState = st.aucKeyState;
        for (size_t i = 0; i < sizeof(st.aucKeyState); i++) {
            pucState[i] = 0;
        }
    }
};

// Size of the buffer through which the positioned reads and writes go.
constexpr uint64_t DEC_IO_BUF_LEN = 1u << 20;
// Largest piece of the range mapped at once (at least one unit is mapped).
constexpr uint64_t DEC_MAP_LEN = 16u << 20;

// Buffer of the positioned reads and writes; reports its own failure.
std::unique_ptr<uint8_t[]> DEC_AllocIoBuf()
{
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[DEC_IO_BUF_LEN]);
    if (!pucBuf) {
        printf("malloc buffer failed.\n");
        fflush(stdout);
    }
    return pucBuf;
}

void DEC_PrintLine(const char *pszText)
{
    printf("%s\n", pszText);
    fflush(stdout);
}

// Decimal text as the command line carries it: leading white space, an optional sign, digits up to
// the first other character; text without digits reads as 0. Values must lie in 0 .. 2^31 - 1.
[[nodiscard]] int DEC_ParseNum(const char *pszText, int64_t *plValue)
{
    const char *psz = pszText;
    while (isspace(static_cast<unsigned char>(*psz))) {
        psz++;
    }
    bool bNegative = false;
    if (*psz == '+' || *psz == '-') {
        bNegative = (*psz == '-');
        psz++;
    }
    int64_t lValue = 0;
    for (; isdigit(static_cast<unsigned char>(*psz)); psz++) {
        lValue = lValue * 10 + (*psz - '0');
        if (lValue > INT32_MAX) {
            return UPDATE_ERR_FAIL;
        }
    }
    if (bNegative && lValue != 0) {
        return UPDATE_ERR_FAIL;
    }
    *plValue = lValue;
    return UPDATE_OK;
}

// Copies an option's value into its field; a value that does not fit is refused rather than cut,
// since a cut path or number names something else.
[[nodiscard]] int DEC_CopyValue(char *pszField, size_t ulFieldLen, const char *pszValue)
{
    const size_t ulLen = strlen(pszValue);
    if (ulLen > ulFieldLen - 2) {
        return UPDATE_ERR_FAIL;
    }
    memcpy(pszField, pszValue, ulLen + 1);
    return UPDATE_OK;
}

// Reads the 64-byte key record at ulKeyPos of the key-factor file and folds it into the key state.
[[nodiscard]] int DEC_ReadKeyState(const char *pszKeyFacFile, uint64_t ulKeyPos, uint8_t *pucKeyState)
{
    FD_GUARD_S stKeyFd(open(pszKeyFacFile, O_RDWR));
    if (stKeyFd.iFd < 0) {
        printf("open file %s failed! \n", pszKeyFacFile);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    uint8_t aucRecord[DEC_KEY_MATERIAL_LEN] = {};
    const ssize_t lRead = pread(stKeyFd.iFd, aucRecord, sizeof(aucRecord), static_cast<off_t>(ulKeyPos));
    if (lRead != static_cast<ssize_t>(sizeof(aucRecord))) {
        // A short record would give a wrong key and garble the range.
        printf("read file %s failed! \n", pszKeyFacFile);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    (void)DEC_FoldKeyFactor(aucRecord, pucKeyState);
    memset(aucRecord, 0, sizeof(aucRecord));
    return UPDATE_OK;
}

// One byte of the file at ulPos through the window: 1, 0 at the end of the file (or at or past the
// window's limit), -1 on a read error.
int DEC_WindowByte(DEC_WINDOW_S *pstWin, uint64_t ulPos, uint8_t *pucByte)
{
    if (ulPos < pstWin->ulBase || ulPos - pstWin->ulBase >= pstWin->ulLen) {
        if (ulPos >= pstWin->ulLimit) {
            return 0;
        }
        uint64_t ulWant = pstWin->ulLimit - ulPos;
        if (ulWant > pstWin->ulCap) {
            ulWant = pstWin->ulCap;
        }
        const ssize_t lRead = pread(pstWin->iFd, pstWin->pucBuf, ulWant, static_cast<off_t>(ulPos));
        if (lRead < 0) {
            pstWin->ulLen = 0;
            return UPDATE_ERR_FAIL;
        }
        pstWin->ulBase = ulPos;
        pstWin->ulLen = static_cast<uint64_t>(lRead);
        if (lRead == 0) {
            return 0;
        }
    }
    *pucByte = pstWin->pucBuf[ulPos - pstWin->ulBase];
    return 1;
}

// Number of blocks, from the unit starting at ulPos on, that the sampled mode deciphers: a block is
// deciphered when its last stride begins inside the range (its last sample may then lie up to one
// stride minus one byte past the range end) and its last sample lies inside the file. ulLast is the
// offset of the last sample from the block's start.
uint64_t DEC_SampledBlocks(uint64_t ulPos, uint64_t ulEnd, uint64_t ulSize, uint64_t ulStride, uint64_t ulLast)
{
    const uint64_t ulHead = (DEC_BLOCK_SAMPLES - 1) * ulStride; // start of the last stride
    const uint64_t ulUnit = DEC_BLOCK_SAMPLES * ulStride;
    if (!DEC_BlockDeciphered(ulPos, ulEnd, ulStride) || ulPos >= ulSize || ulSize - ulPos <= ulLast) {
        return 0;
    }
    const uint64_t ulInRange = (ulEnd - ulPos - ulHead - 1) / ulUnit + 1;
    const uint64_t ulInFile = (ulSize - ulPos - ulLast - 1) / ulUnit + 1;
    return std::min(ulInRange, ulInFile);
}

} // namespace

void DEC_DecryptNextBlock(DEC_KEY_S *pstKey, uint8_t *pucBlock)
{
    DEC_AdvanceKey(pstKey->aucKeyState);
    AES_InitContext(&pstKey->stCtx, pstKey->aucKeyState);
    AES_DecryptBlock(&pstKey->stCtx, pucBlock);
}

int DEC_DecryptContiguous(int iFd, const char *pszFile, uint64_t ulStart, uint64_t ulEnd, DEC_KEY_S *pstKey)
{
    std::unique_ptr<uint8_t[]> pucBuf = DEC_AllocIoBuf();
    if (!pucBuf) {
        return UPDATE_ERR_FAIL;
    }
    uint64_t ulPos = ulStart;
    while (ulPos < ulEnd && ulEnd - ulPos >= AES_BLOCK_LEN) {
        uint64_t ulWant = (ulEnd - ulPos) / AES_BLOCK_LEN * AES_BLOCK_LEN;
        if (ulWant > DEC_IO_BUF_LEN) {
            ulWant = DEC_IO_BUF_LEN;
        }
        const ssize_t lRead = pread(iFd, pucBuf.get(), ulWant, static_cast<off_t>(ulPos));
        if (lRead < 0) {
            printf("read file %s failed! \n", pszFile);
            fflush(stdout);
            return UPDATE_ERR_FAIL;
        }
        const size_t ulBlocks = static_cast<size_t>(lRead) / AES_BLOCK_LEN;
        if (ulBlocks == 0) {
            break; // end of the file, possibly after a short block that stays unchanged
        }
        for (size_t i = 0; i < ulBlocks; i++) {
            DEC_DecryptNextBlock(pstKey, pucBuf.get() + i * AES_BLOCK_LEN);
        }
        const size_t ulBytes = ulBlocks * AES_BLOCK_LEN;
        const ssize_t lWritten = pwrite(iFd, pucBuf.get(), ulBytes, static_cast<off_t>(ulPos));
        if (lWritten != static_cast<ssize_t>(ulBytes)) {
            printf("write file %s failed! ulWriteLen = %ld \n", pszFile, static_cast<long>(lWritten));
            fflush(stdout);
            return UPDATE_ERR_FAIL;
        }
        ulPos += ulBytes;
    }
    return UPDATE_OK;
}

// The samples are read and written through a shared mapping of the range, piece by piece: no system
// call per sample, and the runs on the other ranges of the package do not queue behind each other
// on the file as they do with one write per sample. The bytes changed are exactly the samples of the
// blocks deciphered; a block that is not deciphered is not touched.
int DEC_DecryptSampledMap(int iFd, uint64_t *pulPos, uint64_t ulEnd, uint64_t ulStride, DEC_KEY_S *pstKey)
{
    struct stat stStat = {};
    if (fstat(iFd, &stStat) != 0) {
        return UPDATE_ERR_FAIL;
    }
    const uint64_t ulSize = static_cast<uint64_t>(stStat.st_size);
    const uint64_t ulPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t ulUnit = DEC_BLOCK_SAMPLES * ulStride;
    uint64_t aulRel[DEC_BLOCK_SAMPLES];
    for (uint32_t i = 0; i < DEC_BLOCK_SAMPLES; i++) {
        aulRel[i] = DEC_SamplePos(i, ulStride);
    }
    const uint64_t ulLast = aulRel[DEC_BLOCK_SAMPLES - 1];
    const uint64_t ulUnitsPerMap = std::max<uint64_t>(1, DEC_MAP_LEN / ulUnit);

    uint64_t ulPos = *pulPos;
    uint64_t ulBlocks = DEC_SampledBlocks(ulPos, ulEnd, ulSize, ulStride, ulLast);
    while (ulBlocks > 0) {
        const uint64_t ulPiece = std::min(ulBlocks, ulUnitsPerMap);
        // The piece ends behind the last sample of its last block: never past the end of the file.
        const uint64_t ulMapOfs = ulPos / ulPage * ulPage;
        const uint64_t ulMapEnd = ulPos + (ulPiece - 1) * ulUnit + ulLast + 1;
        if (ulMapEnd - ulMapOfs > SIZE_MAX) {
            *pulPos = ulPos;
            return UPDATE_ERR_FAIL;
        }
        const size_t ulMapLen = static_cast<size_t>(ulMapEnd - ulMapOfs);
        void *pvMap = mmap(nullptr, ulMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, static_cast<off_t>(ulMapOfs));
        if (pvMap == MAP_FAILED) {
            *pulPos = ulPos;
            return UPDATE_ERR_FAIL;
        }
        uint8_t *pucMap = static_cast<uint8_t *>(pvMap);
        for (uint64_t b = 0; b < ulPiece; b++) {
            uint8_t *pucUnit = pucMap + (ulPos - ulMapOfs);
            uint8_t aucBlock[AES_BLOCK_LEN];
            for (uint32_t i = 0; i < DEC_BLOCK_SAMPLES; i++) {
                aucBlock[i] = pucUnit[aulRel[i]];
            }
            DEC_DecryptNextBlock(pstKey, aucBlock);
            for (uint32_t i = 0; i < DEC_BLOCK_SAMPLES; i++) {
                pucUnit[aulRel[i]] = aucBlock[i];
            }
            ulPos += ulUnit;
        }
        munmap(pvMap, ulMapLen);
        *pulPos = ulPos;
        ulBlocks -= ulPiece;
    }
    return UPDATE_OK;
}

int DEC_DecryptSampledIo(int iFd, const char *pszFile, uint64_t *pulPos, uint64_t ulEnd, uint64_t ulStride,
                         DEC_KEY_S *pstKey)
{
    std::unique_ptr<uint8_t[]> pucBuf = DEC_AllocIoBuf();
    if (!pucBuf) {
        return UPDATE_ERR_FAIL;
    }
    // A sample is read when its stride begins inside the range, so it lies less than one stride past
    // the range end; reads stop at the end of the file by themselves.
    DEC_WINDOW_S stWin = {iFd, pucBuf.get(), DEC_IO_BUF_LEN, 0, 0, ulEnd + ulStride - 1};
    uint8_t aucBlock[AES_BLOCK_LEN] = {};
    while (*pulPos < ulEnd) {
        const uint64_t ulPos = *pulPos;
        const int iRead = DEC_SampleRead(&stWin, ulPos, ulStride, aucBlock, DEC_BLOCK_SAMPLES, ulEnd - ulPos);
        if (iRead < 0) {
            printf("read file %s failed! \n", pszFile);
            fflush(stdout);
            return UPDATE_ERR_FAIL;
        }
        if (iRead < static_cast<int>(DEC_BLOCK_SAMPLES)) {
            break; // the tail of the range or of the file: left as it is, and not written
        }
        DEC_DecryptNextBlock(pstKey, aucBlock);
        const int iWritten = DEC_SampleWrite(iFd, ulPos, ulStride, aucBlock, DEC_BLOCK_SAMPLES);
        if (iWritten != static_cast<int>(DEC_BLOCK_SAMPLES)) {
            printf("write file %s failed! ulSampleWriteLen = %ld \n", pszFile, static_cast<long>(iWritten));
            fflush(stdout);
            return UPDATE_ERR_FAIL;
        }
        *pulPos = ulPos + DEC_BLOCK_SAMPLES * ulStride;
    }
    return UPDATE_OK;
}

int DEC_DecryptSampled(int iFd, const char *pszFile, uint64_t ulStart, uint64_t ulEnd, uint64_t ulStride,
                       DEC_KEY_S *pstKey)
{
    uint64_t ulPos = ulStart;
    if (DEC_DecryptSampledMap(iFd, &ulPos, ulEnd, ulStride, pstKey) == UPDATE_OK) {
        return UPDATE_OK;
    }
    // Not mappable (from ulPos on): the same samples through positioned reads and writes.
    return DEC_DecryptSampledIo(iFd, pszFile, &ulPos, ulEnd, ulStride, pstKey);
}

uint8_t DEC_RotlByte(uint8_t ucByte, uint32_t ulCount)
{
    ulCount &= 7u;
    if (ulCount == 0) {
        return ucByte;
    }
    return static_cast<uint8_t>((ucByte << ulCount) | (ucByte >> (8u - ulCount)));
}

int DEC_FoldKeyFactor(const uint8_t *pucRecord, uint8_t *pucKeyState)
{
    for (uint32_t i = 0; i < DEC_KEY_STATE_LEN; i++) {
        pucKeyState[i] = static_cast<uint8_t>(pucRecord[i] ^ pucRecord[DEC_KEY_STATE_LEN + DEC_FOLD_PAIR(i)]);
    }
    return UPDATE_OK;
}

void DEC_AdvanceKey(uint8_t *pucKeyState)
{
    pucKeyState[0] ^= DEC_RotlByte(pucKeyState[DEC_KEY_STATE_LEN - 1], DEC_KEY_ROTATION);
    for (uint32_t j = 1; j < DEC_KEY_STATE_LEN; j++) {
        pucKeyState[j] ^= DEC_RotlByte(pucKeyState[j - 1], DEC_KEY_ROTATION);
    }
}

uint64_t DEC_SampleOffset(uint32_t ulSample, uint64_t ulStride)
{
    if (ulSample == 0 || ulStride == 0) {
        return 0;
    }
    uint8_t ucGen = DEC_SAMPLE_SEED;
    for (uint32_t i = 0; i < ulSample; i++) {
        ucGen = DEC_RotlByte(ucGen, DEC_SAMPLE_ROTATION);
    }
    return ucGen % ulStride;
}

uint64_t DEC_SamplePos(uint32_t ulSample, uint64_t ulStride)
{
    return ulSample * ulStride + DEC_SampleOffset(ulSample, ulStride);
}

bool DEC_BlockDeciphered(uint64_t ulBlock, uint64_t ulEnd, uint64_t ulStride)
{
    return ulBlock < ulEnd && ulEnd - ulBlock > (DEC_BLOCK_SAMPLES - 1) * ulStride;
}

int DEC_SampleRead(DEC_WINDOW_S *pstWin, uint64_t ulPos, uint64_t ulStride, uint8_t *pucBuf, uint32_t ulWant,
                   uint64_t ulLeft)
{
    if (ulWant > DEC_BLOCK_SAMPLES) {
        ulWant = DEC_BLOCK_SAMPLES;
    }
    int iCount = 0;
    for (uint32_t i = 0; i < ulWant; i++) {
        // Sample i is taken when its stride begins inside the range, wherever it lies in that stride.
        if (i * ulStride >= ulLeft) {
            break;
        }
        const uint64_t ulRel = DEC_SamplePos(i, ulStride);
        const int iRet = DEC_WindowByte(pstWin, ulPos + ulRel, &pucBuf[i]);
        if (iRet < 0) {
            return UPDATE_ERR_FAIL;
        }
        if (iRet == 0) {
            break;
        }
        iCount++;
    }
    return iCount;
}

int DEC_SampleWrite(int iFd, uint64_t ulPos, uint64_t ulStride, const uint8_t *pucBuf, uint32_t ulCount)
{
    int iCount = 0;
    for (uint32_t i = 0; i < ulCount && i < DEC_BLOCK_SAMPLES; i++) {
        const uint64_t ulAt = ulPos + DEC_SamplePos(i, ulStride);
        if (pwrite(iFd, &pucBuf[i], 1, static_cast<off_t>(ulAt)) != 1) {
            break;
        }
        iCount++;
    }
    return iCount;
}

int DecodePara(int argc, char **argv, AES_CMD_PARA_S *pstCmdPara)
{
    if (argc != 13) {
        return UPDATE_ERR_FAIL;
    }
    for (int i = 1; i + 1 < argc; i++) {
        const char *pszWord = argv[i];
        const char *pszValue = argv[i + 1];
        int iRet = UPDATE_OK;
        if (strcmp(pszWord, "-f") == 0) {
            iRet = DEC_CopyValue(pstCmdPara->szFile, sizeof(pstCmdPara->szFile), pszValue);
        } else if (strcmp(pszWord, "-s") == 0) {
            iRet = DEC_CopyValue(pstCmdPara->szStart, sizeof(pstCmdPara->szStart), pszValue);
        } else if (strcmp(pszWord, "-L") == 0) {
            iRet = DEC_CopyValue(pstCmdPara->szLength, sizeof(pstCmdPara->szLength), pszValue);
        } else if (strcmp(pszWord, "-S") == 0) {
            iRet = DEC_CopyValue(pstCmdPara->szSample, sizeof(pstCmdPara->szSample), pszValue);
        } else if (strcmp(pszWord, "-K") == 0) {
            pstCmdPara->pszKeyFacFile = pszValue;
        } else if (strcmp(pszWord, "-p") == 0) {
            iRet = DEC_CopyValue(pstCmdPara->szKeyPos, sizeof(pstCmdPara->szKeyPos), pszValue);
        }
        if (iRet != UPDATE_OK) {
            return UPDATE_ERR_FAIL;
        }
    }
    return UPDATE_OK;
}

int DEC_AesDecryptMain(int argc, char **argv)
{
    std::unique_ptr<AES_CMD_PARA_S, DEC_FREE_S> pstCmdPara(
        static_cast<AES_CMD_PARA_S *>(calloc(1, sizeof(AES_CMD_PARA_S))));
    if (!pstCmdPara) {
        DEC_PrintLine("malloc pstCmdPara failed.");
        return UPDATE_ERR_FAIL;
    }
    if (DecodePara(argc, argv, pstCmdPara.get()) != UPDATE_OK) {
        DEC_PrintLine("DecodePara failed.");
        return UPDATE_ERR_FAIL;
    }
    if (pstCmdPara->pszKeyFacFile == nullptr) {
        return UPDATE_ERR_FAIL;
    }

    DEC_KEY_GUARD_S stKey;
    int64_t lKeyPos = 0;
    if (DEC_ParseNum(pstCmdPara->szKeyPos, &lKeyPos) != UPDATE_OK) {
        DEC_PrintLine("DecodePara failed.");
        return UPDATE_ERR_FAIL;
    }
    if (DEC_ReadKeyState(pstCmdPara->pszKeyFacFile, static_cast<uint64_t>(lKeyPos), stKey.st.aucKeyState) !=
        UPDATE_OK) {
        return UPDATE_ERR_FAIL;
    }

    int64_t lStart = 0;
    int64_t lLength = 0;
    int64_t lStride = 0;
    if (DEC_ParseNum(pstCmdPara->szStart, &lStart) != UPDATE_OK ||
        DEC_ParseNum(pstCmdPara->szLength, &lLength) != UPDATE_OK ||
        DEC_ParseNum(pstCmdPara->szSample, &lStride) != UPDATE_OK) {
        DEC_PrintLine("DecodePara failed.");
        return UPDATE_ERR_FAIL;
    }
    FD_GUARD_S stFd(open(pstCmdPara->szFile, O_RDWR));
    if (stFd.iFd < 0) {
        printf("open file %s failed! \n", pstCmdPara->szFile);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    if (lLength == 0) {
        struct stat stStat = {};
        if (fstat(stFd.iFd, &stStat) != 0) {
            printf("read file %s failed! \n", pstCmdPara->szFile);
            fflush(stdout);
            return UPDATE_ERR_FAIL;
        }
        lLength = (stStat.st_size > lStart) ? stStat.st_size - lStart : 0;
    }

    const uint64_t ulStart = static_cast<uint64_t>(lStart);
    const uint64_t ulEnd = ulStart + static_cast<uint64_t>(lLength);
    int iRet;
    if (lStride == 0) {
        iRet = DEC_DecryptContiguous(stFd.iFd, pstCmdPara->szFile, ulStart, ulEnd, &stKey.st);
    } else {
        iRet = DEC_DecryptSampled(stFd.iFd, pstCmdPara->szFile, ulStart, ulEnd, static_cast<uint64_t>(lStride),
                                  &stKey.st);
    }
    if (iRet != UPDATE_OK) {
        return UPDATE_ERR_FAIL;
    }
    printf("File %s dec completed. Total of %ld bytes were processed! \n", pstCmdPara->szFile,
           static_cast<long>(lLength));
    fflush(stdout);
    return UPDATE_OK;
}

int UPDATE_WriteKeyFacParts(int iFd, const uint8_t *pucKeyMaterial, const DEC_TASK_S *pstTask)
{
    uint8_t aucRecord[DEC_KEY_MATERIAL_LEN];
    uint8_t aucKeyState[DEC_KEY_STATE_LEN];
    memcpy(aucRecord, pucKeyMaterial, sizeof(aucRecord));
    (void)DEC_FoldKeyFactor(aucRecord, aucKeyState);

    int iRet = UPDATE_OK;
    for (uint32_t k = 0; k < DEC_PART_NUM && iRet == UPDATE_OK; k++) {
        const UPDATE_FILE_S *pstFile = pstTask[k].pstFile;
        char szName[sizeof(KEYFAC_REC_S::szEntryName)] = {};
        const int iNameLen = static_cast<int>(strnlen(pstFile->FileName, sizeof(pstFile->FileName)));
        const int iLen = snprintf(szName, sizeof(szName), "%.*s-part%u", iNameLen, pstFile->FileName, k);
        (void)iLen; // a longer name is cut to 127 characters

        ssize_t lWritten = write(iFd, szName, sizeof(szName));
        if (lWritten == static_cast<ssize_t>(sizeof(szName))) {
            lWritten = write(iFd, aucRecord, sizeof(aucRecord));
            if (lWritten == static_cast<ssize_t>(sizeof(aucRecord))) {
                const uint32_t ulBlocks = pstFile->FileLength / DEC_UNIT_LEN;
                for (uint32_t b = 0; b < ulBlocks; b++) {
                    DEC_AdvanceKey(aucKeyState);
                }
                memcpy(aucRecord, aucKeyState, DEC_KEY_STATE_LEN);
                memset(aucRecord + DEC_KEY_STATE_LEN, 0, DEC_KEY_MATERIAL_LEN - DEC_KEY_STATE_LEN);
                continue;
            }
        }
        printf("write file %s failed! ulWriteLen = %ld \n", DEC_KEYFAC_FILE,
               static_cast<long>(static_cast<uint32_t>(lWritten)));
        fflush(stdout);
        iRet = UPDATE_ERR_FAIL;
    }
    memset(aucRecord, 0, sizeof(aucRecord));
    memset(aucKeyState, 0, sizeof(aucKeyState));
    return iRet;
}
