// The package's entry table and what is read through it: UPDATE_GetPartition on the input as a package
// file, the extraction of the first entries with UPDATE_GetBinFile, and the clearing of the encryption
// marker with UPDATE_DelEncryptFlag on a copy.
#include "fuzz_common.h"
#include "package.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Entries extracted per input: enough to reach records past the first, few enough to stay fast.
constexpr uint64_t FUZZ_EXTRACT_MAX = 4;

int g_iPackageFd = -1;
std::string g_strPackage;
std::string g_strMarkCopy;
std::string g_strEntryOut;

void FUZZ_CheckTable(const UPDATE_FILE_S *pstTable, const std::vector<uint8_t> &vucPackage)
{
    FUZZ_CHECK(g_ulFileNum > 0);
    FUZZ_CHECK(g_ulFileNum * sizeof(UPDATE_FILE_S) <= vucPackage.size());
    // Every record the table promises is there (the sanitizer sees each byte read); those the file does
    // not hold are zero, the others are the file's bytes.
    uint64_t ulRecords = std::max<uint64_t>(g_ulFileNum, UPDATE_TABLE_MIN_ENTRIES);
    const uint8_t *pucTable = reinterpret_cast<const uint8_t *>(pstTable);
    for (uint64_t i = 0; i < ulRecords * sizeof(UPDATE_FILE_S); ++i) {
        uint64_t ulFilePos = UPDATE_HEAD_TABLE_OFS + i;
        uint8_t ucWant = (i < g_ulFileNum * sizeof(UPDATE_FILE_S) && ulFilePos < vucPackage.size())
                             ? vucPackage[ulFilePos]
                             : 0;
        FUZZ_CHECK(pucTable[i] == ucWant);
    }
    for (uint64_t i = 0; i < ulRecords; ++i) {
        std::string strName = UPDATE_EntryName(pstTable[i]);
        FUZZ_CHECK(strName.size() <= sizeof(pstTable[i].FileName));
        FUZZ_CHECK(strName.find('\0') == std::string::npos);
    }
}

// An extracted body is the package's bytes of the entry's range, cut at the end of the package.
void FUZZ_CheckExtract(const UPDATE_FILE_S &stFile, const std::vector<uint8_t> &vucPackage)
{
    int iRet = UPDATE_GetBinFile(g_strPackage.c_str(), stFile.FileOffset, stFile.FileLength, g_strEntryOut.c_str());
    FUZZ_CHECK(iRet == UPDATE_OK);
    std::vector<uint8_t> vucOut = FUZZ_ReadFile(g_strEntryOut);
    uint64_t ulFrom = std::min<uint64_t>(stFile.FileOffset, vucPackage.size());
    uint64_t ulTo = std::min<uint64_t>(ulFrom + stFile.FileLength, vucPackage.size());
    FUZZ_CHECK(vucOut.size() == ulTo - ulFrom);
    FUZZ_CHECK(std::equal(vucOut.begin(), vucOut.end(), vucPackage.begin() + static_cast<ptrdiff_t>(ulFrom)));
}

// Clearing the marker changes only bytes of the version head, and only to zero.
void FUZZ_CheckMarkClear(const std::vector<uint8_t> &vucPackage)
{
    FUZZ_WriteFile(g_strMarkCopy, vucPackage.data(), vucPackage.size());
    int iRet = UPDATE_DelEncryptFlag(g_strMarkCopy.c_str());
    FUZZ_CHECK(iRet == UPDATE_OK || iRet == UPDATE_ERR_FAIL);
    std::vector<uint8_t> vucAfter = FUZZ_ReadFile(g_strMarkCopy);
    // A file shorter than the head may grow by the zeros, never past the head.
    FUZZ_CHECK(vucAfter.size() == vucPackage.size() ||
               (iRet == UPDATE_OK && vucAfter.size() > vucPackage.size() &&
                vucAfter.size() <= UPDATE_HEAD_VERSION_LEN));
    for (size_t i = 0; i < vucAfter.size(); ++i) {
        uint8_t ucBefore = i < vucPackage.size() ? vucPackage[i] : 0;
        if (vucAfter[i] != ucBefore) {
            FUZZ_CHECK(iRet == UPDATE_OK);
            FUZZ_CHECK(i < UPDATE_HEAD_VERSION_LEN);
            FUZZ_CHECK(vucAfter[i] == 0);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_Setup();
    // The package is read through a path, as the tool does; a memory file keeps the disk out of it.
    g_iPackageFd = memfd_create("package", MFD_CLOEXEC);
    if (g_iPackageFd < 0) {
        FUZZ_Fail("memfd_create");
    }
    g_strPackage = "/proc/self/fd/" + std::to_string(g_iPackageFd);
    g_strMarkCopy = FUZZ_Path("marked.bin");
    g_strEntryOut = FUZZ_Path("entry.out");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    std::vector<uint8_t> vucPackage(pucData, pucData + ulSize);
    FUZZ_CHECK(ftruncate(g_iPackageFd, 0) == 0);
    FUZZ_CHECK(pwrite(g_iPackageFd, pucData, ulSize, 0) == static_cast<ssize_t>(ulSize));

    UPDATE_FILE_TABLE_P pstTable(UPDATE_GetPartition(g_strPackage.c_str()));
    if (pstTable == nullptr) {
        FUZZ_CHECK(g_ulFileNum == 0);
    } else {
        FUZZ_CheckTable(pstTable.get(), vucPackage);
        for (uint64_t i = 0; i < std::min(g_ulFileNum, FUZZ_EXTRACT_MAX); ++i) {
            FUZZ_CheckExtract(pstTable.get()[i], vucPackage);
        }
    }
    FUZZ_CheckMarkClear(vucPackage);
    return 0;
}
