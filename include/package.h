// Access to the update package "Program.bin": its entry table, one entry's body, the encryption marker.
// The layout itself (UPDATE_IMAGE_HEAD_S, UPDATE_FILE_S) is in update.h.
#ifndef PACKAGE_H
#define PACKAGE_H

#include "update.h"
#include "update_io.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// The entry count of this process's package as UPDATE_GetPartition last read it (0 when none).
extern uint64_t g_ulFileNum;

// The one buffer through which UPDATE_GetBinFile moves a body.
enum : size_t {
    UPDATE_BIN_COPY_LEN = 262144,
};

// Every entry index the board record can name (slots and the entries found from the program slot) lies
// below this; tables hold at least this many records, those the package does not hold all zero.
enum : uint64_t {
    UPDATE_TABLE_MIN_ENTRIES = 16,
};

// Reads the package's entry table and leaves its entry count in g_ulFileNum. Returns a heap table of
// g_ulFileNum records (room for at least UPDATE_TABLE_MIN_ENTRIES, the ones beyond the count zero); the
// records that the file does not hold are zero, that is absent. The caller releases it with free().
// On failure (no package, no entries, a count larger than the file can hold, no memory, a failed read)
// returns nullptr and leaves g_ulFileNum 0.
[[nodiscard]] UPDATE_FILE_S *UPDATE_GetPartition(const char *pszBinFile);

// Releases a table of UPDATE_GetPartition when held in a std::unique_ptr.
struct UPDATE_FREE_S {
    void operator()(void *pv) const { free(pv); }
};
using UPDATE_FILE_TABLE_P = std::unique_ptr<UPDATE_FILE_S, UPDATE_FREE_S>;

// Every present entry (FileLength not 0) of the first ulFileNum records must lie inside the package
// file: a body that runs past its end would be written or run cut short. Checked once the package is
// verified, before anything of it is unpacked, deciphered or written. Results: 0, UPDATE_ERR_OPEN (the
// package cannot be examined), UPDATE_ERR_FAIL (an entry runs past the end; logged).
[[nodiscard]] int UPDATE_CheckEntryBounds(const char *pszBinFile, const UPDATE_FILE_S *pstFileStruct,
                                          uint64_t ulFileNum);

// Copies ulLength bytes from ulOffset of the package into pszUnpackFileName. The output is created
// afresh with the mode uiMode (FUNC_OpenFresh): what stood at that name before, a planted file or link
// included, is removed and never written through. A body that runs past the end of the package gives
// the bytes up to the end. Results: 0, UPDATE_ERR_NOMEM, UPDATE_ERR_OPEN, UPDATE_ERR_SEEK,
// UPDATE_ERR_READ, UPDATE_ERR_WRITE.
[[nodiscard]] int UPDATE_GetBinFile(const char *pszBinFile, uint64_t ulOffset, uint64_t ulLength,
                                    const char *pszUnpackFileName, mode_t uiMode = FUNC_FRESH_MODE_DATA);

// Clears the encryption marker (version head field 5) of a deciphered package in its file.
// Results: 0, or UPDATE_ERR_FAIL on any failure (the file then unchanged).
[[nodiscard]] int UPDATE_DelEncryptFlag(const char *pszBinFile);

// An entry's name as text: its FileName field up to the first zero byte, never past the field's
// 128 bytes (a package may fill the field without a terminator).
std::string UPDATE_EntryName(const UPDATE_FILE_S &stFile);

#endif
