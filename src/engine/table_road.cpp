// The -table road: the partition-table entry that fits the device model is copied out of the package
// /tmp/Program.bin into /tmp/partition.img for other software of the device. Nothing here writes it
// to the disk.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "devinfo.h"
#include "roads.h"
#include "package.h"
#include "relocate.h"

#include <cstring>

const UPDATE_TABLE_PATHS_S g_stTableDefaultPaths = {"/tmp/Program.bin", "/tmp/partition.img"};
UPDATE_TABLE_PATHS_S g_stTablePaths = g_stTableDefaultPaths;

namespace {
constexpr size_t MODEL_CMP_LEN = 19;

// The two models whose partition table lies at the program slot's entry plus 8.
bool UPDATE_IsAltTableModel(const char *pszModel)
{
    return strncmp(pszModel, "RCX-Q900-T12@64", MODEL_CMP_LEN) == 0 ||
           strncmp(pszModel, "RCX-Q900-T12@128", MODEL_CMP_LEN) == 0;
}
} // namespace

int UPDATE_ReplaceTable(const UPDATE_FILE_S *pstFile, const char *pszBinFile)
{
    UPDATE_LOG_FILE("replace table ......\n");
    UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
                    UPDATE_EntryName(*pstFile).c_str(), static_cast<int>(pstFile->FileLength),
                    static_cast<int>(pstFile->FileOffset), pszBinFile);
    const int iRet = UPDATE_GetBinFile(pszBinFile, pstFile->FileOffset, pstFile->FileLength, g_stTablePaths.pszTableFile);
    if (iRet != 0) {
        UPDATE_LOG_FILE("unpack update to %s failed.\n", g_stTablePaths.pszTableFile);
    }
    return iRet;
}

int UPDATE_HandleTable()
{
    char szModel[DEVINFO_FIELD_LEN] = DEVINFO_UNKNOWN;
    (void)FUNC_GetBoardType(szModel);

    const char *pszBinFile = g_stTablePaths.pszBinFile;
    // The package is read only when nobody else can change or replace it between the reads; a missing
    // one is left to the table read, which says so.
    if (UPDATE_JudgePackage(pszBinFile) == 0) {
        UPDATE_LOG("%s is not a file of this run's own that nobody else can change, no partition table extracted\n",
                   pszBinFile);
        return UPDATE_ERR_FAIL;
    }
    UPDATE_FILE_TABLE_P pstTable(UPDATE_GetPartition(pszBinFile));
    if (!pstTable || g_pstUpdateInfo == nullptr) {
        UPDATE_LOG("no entry table in %s, no partition table extracted\n", pszBinFile);
        return UPDATE_ERR_FAIL;
    }
    const uint64_t ulIndex = UPDATE_IsAltTableModel(szModel)
                                 ? g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry + UPDATE_ENTRY_OFS_PARTTABLE_ALT
                                 : g_pstUpdateInfo->astSlot[UPDATE_SLOT_PARTTABLE].ulEntry;
    // An index at or past the entry count names no entry of this package.
    if (ulIndex >= g_ulFileNum) {
        UPDATE_LOG("partition table entry %lu is not in %s (%lu entries), no partition table extracted\n",
                   static_cast<unsigned long>(ulIndex), pszBinFile, static_cast<unsigned long>(g_ulFileNum));
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_ReplaceTable(&pstTable.get()[ulIndex], pszBinFile);
}
