// Decryption orchestration: the key-factor file and the parallel aes_decrypt runs over a package.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update_io.h"
#include "dec.h"
#include "decrypt.h"
#include "relocate.h"
#include "update.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct DEC_THREAD_S {
    const DEC_TASK_S *pstTask;
    int iRet;
};

void DEC_BuildKeyMaterial(const char *pszKeyFactor, uint8_t *pucKeyMaterial)
{
    memset(pucKeyMaterial, DEC_KEY_FILLER, DEC_KEY_MATERIAL_LEN);
    memcpy(pucKeyMaterial, pszKeyFactor, strnlen(pszKeyFactor, DEC_KEY_MATERIAL_LEN));
}

// Writes all of a buffer; false after a failed or short write, with the console message.
bool DEC_WriteAll(int iFd, const void *pvBuf, size_t ulLen)
{
    ssize_t lWritten = write(iFd, pvBuf, ulLen);
    if (lWritten < 0 || static_cast<size_t>(lWritten) != ulLen) {
        printf("write file %s failed! ulWriteLen = %ld \n", DEC_KEYFAC_FILE,
               static_cast<long>(static_cast<uint32_t>(lWritten)));
        fflush(stdout);
        return false;
    }
    return true;
}

void *UPDATE_DecryptThread(void *pvThread)
{
    auto *pstThread = static_cast<DEC_THREAD_S *>(pvThread);
    const DEC_TASK_S *pstTask = pstThread->pstTask;
    char szCmd[512];
    pstThread->iRet = FUNC_FormatCmd(szCmd, sizeof(szCmd), "%s aes_decrypt -f %s -s %lu -L %lu -S %u -K %s -p %lu",
                                     UPDATE_BUSYBOX_PATH, FUNC_Quote(pstTask->pszBinFile).c_str(),
                                     static_cast<unsigned long>(pstTask->pstFile->FileOffset),
                                     static_cast<unsigned long>(pstTask->pstFile->FileLength), DEC_SAMPLE_STRIDE,
                                     pstTask->pszKeyFacFile, static_cast<unsigned long>(pstTask->ulKeyPos));
    if (pstThread->iRet == 0) {
        pstThread->iRet = FUNC_System(szCmd);
    }
    if (pstThread->iRet != 0) {
        UPDATE_LOG("update decrypt %.128s failed!\n", pstTask->pstFile->FileName);
    }
    return nullptr;
}

// Removes the key material from the disk when the runs are over, whatever their outcome.
struct KEYFAC_FILE_S {
    FD_GUARD_S stFd{-1};
    bool bCreated = false;
    ~KEYFAC_FILE_S()
    {
        stFd.Close();
        if (bCreated) {
            unlink(DEC_KEYFAC_FILE);
        }
    }
};
// The one byte past its range that a sampled run over a task touches: a tail longer than 15 strides
// is one more full block, whose last sample may lie up to a stride past the range end. Returns false
// when the run stays inside its range.
bool DEC_TaskOverhang(const UPDATE_FILE_S *pstFile, uint64_t *pulByte)
{
    const uint64_t ulEnd = static_cast<uint64_t>(pstFile->FileOffset) + pstFile->FileLength;
    const uint64_t ulLastBlock = ulEnd - pstFile->FileLength % DEC_UNIT_LEN;
    if (!DEC_BlockDeciphered(ulLastBlock, ulEnd, DEC_SAMPLE_STRIDE)) {
        return false;
    }
    *pulByte = ulLastBlock + DEC_SamplePos(DEC_BLOCK_SAMPLES - 1, DEC_SAMPLE_STRIDE);
    return *pulByte >= ulEnd;
}

// Whether a sampled run over a task's range reads and writes the byte at ulByte.
bool DEC_TaskTouches(const UPDATE_FILE_S *pstFile, uint64_t ulByte)
{
    const uint64_t ulStart = pstFile->FileOffset;
    const uint64_t ulEnd = ulStart + pstFile->FileLength;
    if (ulByte < ulStart) {
        return false;
    }
    const uint64_t ulBlock = ulStart + (ulByte - ulStart) / DEC_UNIT_LEN * DEC_UNIT_LEN;
    const uint64_t ulWithin = ulByte - ulBlock;
    const uint32_t ulSample = static_cast<uint32_t>(ulWithin / DEC_SAMPLE_STRIDE);
    return DEC_BlockDeciphered(ulBlock, ulEnd, DEC_SAMPLE_STRIDE) &&
           ulWithin == DEC_SamplePos(ulSample, DEC_SAMPLE_STRIDE);
}

// Runs work on one file at once: their ranges must not overlap, and no run's byte past its range may
// be one that another run deciphers.
int DEC_CheckDisjoint(const UPDATE_FILE_S *pstFiles, uint32_t ulTasks)
{
    for (uint32_t t = 0; t < ulTasks; ++t) {
        for (uint32_t u = 0; u < ulTasks; ++u) {
            if (t == u || pstFiles[t].FileLength == 0 || pstFiles[u].FileLength == 0) {
                continue;
            }
            const uint64_t ulStartT = pstFiles[t].FileOffset;
            const uint64_t ulStartU = pstFiles[u].FileOffset;
            uint64_t ulByte = 0;
            const bool bOverlap = ulStartT < ulStartU + pstFiles[u].FileLength &&
                                  ulStartU < ulStartT + pstFiles[t].FileLength;
            if (bOverlap || (DEC_TaskOverhang(&pstFiles[t], &ulByte) && DEC_TaskTouches(&pstFiles[u], ulByte))) {
                UPDATE_LOG("update decrypt: the ranges of %.128s (at %lu) and %.128s (at %lu) overlap, package refused\n",
                           pstFiles[t].FileName, static_cast<unsigned long>(ulStartT), pstFiles[u].FileName,
                           static_cast<unsigned long>(ulStartU));
                return UPDATE_ERR_FAIL;
            }
        }
    }
    return UPDATE_OK;
}
} // namespace

int UPDATE_SplitProgramParts(DEC_TASK_S *pstTasks, const UPDATE_FILE_S *pstProgram)
{
    const uint64_t ulUnits = pstProgram->FileLength / DEC_UNIT_LEN;
    uint64_t ulOffset = pstProgram->FileOffset;
    for (uint32_t k = 0; k < DEC_PART_NUM; ++k) {
        const uint64_t ulPartUnits = ulUnits / DEC_PART_NUM + (k < ulUnits % DEC_PART_NUM ? 1 : 0);
        UPDATE_FILE_S *pstPart = pstTasks[k].pstFile;
        memcpy(pstPart->FileName, pstProgram->FileName, sizeof(pstPart->FileName));
        pstPart->FileOffset = static_cast<uint32_t>(ulOffset);
        pstPart->FileLength = static_cast<uint32_t>(ulPartUnits * DEC_UNIT_LEN);
        pstPart->FlashOffset = 0;
        ulOffset += ulPartUnits * DEC_UNIT_LEN;
    }
    return UPDATE_OK;
}

int UPDATE_DecryptBin(const char *pszBinFile, uint64_t ulFileNum, const UPDATE_FILE_S *pstFileStruct,
                      const char *pszKeyFactor)
{
    uint8_t aucKeyMaterial[DEC_KEY_MATERIAL_LEN];
    DEC_BuildKeyMaterial(pszKeyFactor, aucKeyMaterial);
    char szKeyFacFile[32];
    snprintf(szKeyFacFile, sizeof(szKeyFacFile), "%s", DEC_KEYFAC_FILE);

    // The key material lies in this file in the clear: it is readable by its owner only and removed
    // once every run has ended. Its folder is writable by every user: the file is created afresh,
    // never through a file or link that stood at its name.
    KEYFAC_FILE_S stKeyFac;
    stKeyFac.stFd.iFd = FUNC_OpenFresh(szKeyFacFile, FUNC_FRESH_MODE_DATA);
    if (stKeyFac.stFd.iFd < 0) {
        printf("open file %s failed! \n", szKeyFacFile);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    stKeyFac.bCreated = true;

    DEC_TASK_S astTask[DEC_TASK_NUM] = {};
    UPDATE_FILE_S astFile[DEC_TASK_NUM] = {};
    for (uint32_t t = 0; t < DEC_TASK_NUM; ++t) {
        astTask[t].pstFile = &astFile[t];
    }

    const uint64_t ulUboot = g_pstUpdateInfo->astSlot[UPDATE_SLOT_UBOOT].ulEntry;
    const uint64_t ulUimage = g_pstUpdateInfo->astSlot[UPDATE_SLOT_UIMAGE].ulEntry;
    const uint64_t ulProgram = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry;
    uint32_t j = 0;
    for (uint64_t i = 0; i < ulFileNum; ++i) {
        if ((i == ulUboot || i == ulUimage) && j < DEC_TASK_NUM) {
            astFile[j] = pstFileStruct[i];
            astTask[j].pszBinFile = pszBinFile;
            astTask[j].pszKeyFacFile = szKeyFacFile;
            astTask[j].ulKeyPos = sizeof(KEYFAC_REC_S) * j + offsetof(KEYFAC_REC_S, aucKeyMaterial);
            if (!DEC_WriteAll(stKeyFac.stFd.iFd, astFile[j].FileName, sizeof(astFile[j].FileName)) ||
                !DEC_WriteAll(stKeyFac.stFd.iFd, aucKeyMaterial, sizeof(aucKeyMaterial))) {
                return UPDATE_ERR_FAIL;
            }
            ++j;
        } else if (i == ulProgram && j + DEC_PART_NUM <= DEC_TASK_NUM) {
            (void)UPDATE_SplitProgramParts(&astTask[j], &pstFileStruct[i]);
            for (uint32_t k = j; k < j + DEC_PART_NUM; ++k) {
                astTask[k].pszBinFile = pszBinFile;
                astTask[k].pszKeyFacFile = szKeyFacFile;
                astTask[k].ulKeyPos = sizeof(KEYFAC_REC_S) * k + offsetof(KEYFAC_REC_S, aucKeyMaterial);
            }
            int iRet = UPDATE_WriteKeyFacParts(stKeyFac.stFd.iFd, aucKeyMaterial, &astTask[j]);
            if (iRet != 0) {
                return iRet;
            }
            j += DEC_PART_NUM;
        }
    }
    stKeyFac.stFd.Close();
    memset(aucKeyMaterial, 0, sizeof(aucKeyMaterial));
    if (DEC_CheckDisjoint(astFile, j) != 0) {
        return UPDATE_ERR_FAIL;
    }

    // A task of length 0 would be read by the applet as "to the end of the file": it has nothing to
    // decipher and is not run.
    DEC_THREAD_S astThread[DEC_TASK_NUM] = {};
    pthread_t atThread[DEC_TASK_NUM];
    bool abStarted[DEC_TASK_NUM] = {};
    int iStartErr = 0;
    for (uint32_t t = 0; t < j; ++t) {
        if (astFile[t].FileLength == 0) {
            continue;
        }
        astThread[t].pstTask = &astTask[t];
        UPDATE_LOG("To decrypt -f %.128s \n", astFile[t].FileName);
        iStartErr = pthread_create(&atThread[t], nullptr, UPDATE_DecryptThread, &astThread[t]);
        if (iStartErr != 0) {
            break;
        }
        abStarted[t] = true;
    }
    bool bFailed = false;
    for (uint32_t t = 0; t < j; ++t) {
        if (abStarted[t]) {
            pthread_join(atThread[t], nullptr);
            bFailed = bFailed || astThread[t].iRet != 0;
        }
    }
    if (iStartErr != 0) {
        return iStartErr;
    }
    return bFailed ? UPDATE_ERR_FAIL : UPDATE_OK;
}
