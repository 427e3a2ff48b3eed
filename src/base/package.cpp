// The update package's entry table, the extraction of one entry and the clearing of the encryption
// marker.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "package.h"
#include "update_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

uint64_t g_ulFileNum = 0;

UPDATE_FILE_S *UPDATE_GetPartition(const char *pszBinFile)
{
    g_ulFileNum = 0;
    FD_GUARD_S stFd(open(pszBinFile, O_RDONLY));
    if (stFd.iFd < 0) {
        UPDATE_LOG("Get patifition failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    if (lseek(stFd.iFd, UPDATE_HEAD_FILENUM_OFS, SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    // The count is little-endian; a file that ends inside it has no entries.
    unsigned char aucNum[4] = {};
    ssize_t lRead = FUNC_ReadFull(stFd.iFd, aucNum, sizeof(aucNum));
    uint64_t ulNum = 0;
    if (lRead == static_cast<ssize_t>(sizeof(aucNum))) {
        ulNum = uint64_t(aucNum[0]) | uint64_t(aucNum[1]) << 8 | uint64_t(aucNum[2]) << 16 |
                uint64_t(aucNum[3]) << 24;
    }
    if (ulNum == 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }

    // The count comes from outside: a table that would be longer than the whole file is refused
    // rather than allocated. A file that merely ends inside its table is served, its missing records
    // absent.
    struct stat stStat {};
    if (fstat(stFd.iFd, &stStat) != 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    uint64_t ulTableLen = ulNum * sizeof(UPDATE_FILE_S);
    if (ulTableLen > static_cast<uint64_t>(stStat.st_size)) {
        UPDATE_LOG("Entry count %" PRIu64 " is more than BinFile:%s can hold (%lld bytes)\n", ulNum, pszBinFile,
                   static_cast<long long>(stStat.st_size));
        return nullptr;
    }

    uint64_t ulRecords = std::max<uint64_t>(ulNum, UPDATE_TABLE_MIN_ENTRIES);
    auto *pstFileStruct = static_cast<UPDATE_FILE_S *>(calloc(ulRecords, sizeof(UPDATE_FILE_S)));
    if (pstFileStruct == nullptr) {
        UPDATE_LOG("malloc pstFileStruct failed.\n");
        return nullptr;
    }
    if (FUNC_ReadFull(stFd.iFd, pstFileStruct, ulTableLen) < 0) {
        UPDATE_LOG("Read image file failed.\n");
        free(pstFileStruct);
        return nullptr;
    }
    g_ulFileNum = ulNum;
    return pstFileStruct;
}

int UPDATE_CheckEntryBounds(const char *pszBinFile, const UPDATE_FILE_S *pstFileStruct, uint64_t ulFileNum)
{
    struct stat stStat {};
    if (pstFileStruct == nullptr || stat(pszBinFile, &stStat) != 0) {
        UPDATE_LOG("Get patifition failed. BinFile:%s\n", pszBinFile);
        return UPDATE_ERR_OPEN;
    }
    const uint64_t ulSize = static_cast<uint64_t>(stStat.st_size);
    for (uint64_t i = 0; i < ulFileNum; ++i) {
        const UPDATE_FILE_S &stFile = pstFileStruct[i];
        if (stFile.FileLength != 0 && uint64_t(stFile.FileOffset) + stFile.FileLength > ulSize) {
            UPDATE_LOG("Entry %" PRIu64 " (%s, offset %u, length %u) runs past the end of BinFile:%s (%" PRIu64
                       " bytes), package refused\n",
                       i, UPDATE_EntryName(stFile).c_str(), stFile.FileOffset, stFile.FileLength, pszBinFile, ulSize);
            return UPDATE_ERR_FAIL;
        }
    }
    return UPDATE_OK;
}

int UPDATE_GetBinFile(const char *pszBinFile, uint64_t ulOffset, uint64_t ulLength, const char *pszUnpackFileName,
                      mode_t uiMode)
{
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[UPDATE_BIN_COPY_LEN]());
    if (pucBuf == nullptr) {
        printf("malloc head memery failed!\n");
        fflush(stdout);
        return UPDATE_ERR_NOMEM;
    }
    FD_GUARD_S stIn(open(pszBinFile, O_RDONLY));
    if (stIn.iFd < 0) {
        UPDATE_LOG("Get Binfile: %s failed\n", pszBinFile);
        return UPDATE_ERR_OPEN;
    }
    if (ulOffset > static_cast<uint64_t>(INT64_MAX) ||
        lseek(stIn.iFd, static_cast<off_t>(ulOffset), SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return UPDATE_ERR_SEEK;
    }
    FD_GUARD_S stOut(FUNC_OpenFresh(pszUnpackFileName, uiMode));
    if (stOut.iFd < 0) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return UPDATE_ERR_OPEN;
    }

    // A body that runs past the end of the package ends where the package ends.
    uint64_t ulRemain = ulLength;
    while (ulRemain > 0) {
        size_t ulWant = static_cast<size_t>(std::min<uint64_t>(ulRemain, UPDATE_BIN_COPY_LEN));
        ssize_t lRead = read(stIn.iFd, pucBuf.get(), ulWant);
        if (lRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            UPDATE_LOG("read bin file fail\n");
            return UPDATE_ERR_READ;
        }
        if (lRead == 0) {
            break;
        }
        if (FUNC_WriteFull(stOut.iFd, pucBuf.get(), static_cast<size_t>(lRead)) != 0) {
            UPDATE_LOG("write new file fail\n");
            return UPDATE_ERR_WRITE;
        }
        ulRemain -= static_cast<uint64_t>(lRead);
    }
    return UPDATE_OK;
}

int UPDATE_DelEncryptFlag(const char *pszBinFile)
{
    FD_GUARD_S stFd(open(pszBinFile, O_RDWR));
    if (stFd.iFd < 0) {
        return UPDATE_ERR_FAIL;
    }
    if (lseek(stFd.iFd, 0, SEEK_SET) < 0) {
        return UPDATE_ERR_FAIL;
    }
    std::array<char, UPDATE_HEAD_VERSION_LEN> acHead{};
    ssize_t lRead = FUNC_ReadFull(stFd.iFd, acHead.data(), acHead.size());
    if (lRead < 0) {
        return UPDATE_ERR_FAIL;
    }

    // The marker is the last field: the text after the second-to-last '$'. The head's text ends at
    // its first zero byte, or with the field when it has none.
    size_t ulTextLen = strnlen(acHead.data(), static_cast<size_t>(lRead));
    size_t ulLast = SIZE_MAX;
    size_t ulPos = SIZE_MAX;
    for (size_t i = 0; i < ulTextLen; ++i) {
        if (acHead[i] == '$') {
            if (ulLast != SIZE_MAX) {
                ulPos = ulLast + 1;
            }
            ulLast = i;
        }
    }
    if (ulPos == SIZE_MAX) {
        return UPDATE_ERR_FAIL;
    }

    // 16 zero bytes from the marker on, but never past the version head into the compatibility list.
    static const char s_acZero[16] = {};
    size_t ulLen = std::min(sizeof(s_acZero), UPDATE_HEAD_VERSION_LEN - ulPos);
    if (lseek(stFd.iFd, static_cast<off_t>(ulPos), SEEK_SET) < 0 ||
        FUNC_WriteFull(stFd.iFd, s_acZero, ulLen) != 0) {
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

std::string UPDATE_EntryName(const UPDATE_FILE_S &stFile)
{
    return std::string(stFile.FileName, strnlen(stFile.FileName, sizeof(stFile.FileName)));
}
