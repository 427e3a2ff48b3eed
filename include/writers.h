// The partition writers: one image of the package onto one partition of the disk, with retries.
#ifndef WRITERS_H
#define WRITERS_H

#include <cstdint>

#define UPDATE_WRITE_TRIES 10
#define UPDATE_WRITE_CMD_LEN 512

// How a command line with clean-up steps keeps its status: the essential steps, joined by "&&", run in
// a group; the status of the first one that failed (0 when none did) is kept over the clean-up that
// always follows, and is the status of the line:
//     "{ a && b" UPDATE_CMD_KEEP_STATUS "cleanup1; cleanup2" UPDATE_CMD_GIVE_STATUS
#define UPDATE_CMD_KEEP_STATUS "; }; st=$?; "
#define UPDATE_CMD_GIVE_STATUS "; exit $st"

// Both writers take the partition's device path (the very text of one slot of g_pstUpdateInfo, which
// chooses the command line), the package path, the temporary file for the extracted entry, the
// partition size in bytes, and the entry's offset and length in the package. They run the command
// line up to UPDATE_WRITE_TRIES times, 1 second apart: 0 when a try succeeded, -1 when none did or the
// command line cannot be built.
//
// UPDATE_WriteSsd extracts the program image into the temporary file and copies that onto the
// partition; UPDATE_WriteSsdDirect copies the program partition straight out of the package. All
// other partitions are written alike by both.
[[nodiscard]] int UPDATE_WriteSsd(const char *pszDev, const char *pszBinFile, const char *pszTmpFile,
                                  uint64_t ulPartSize, uint64_t ulFileOffset, uint64_t ulFileLength);
[[nodiscard]] int UPDATE_WriteSsdDirect(const char *pszDev, const char *pszBinFile, const char *pszTmpFile,
                                        uint64_t ulPartSize, uint64_t ulFileOffset, uint64_t ulFileLength);

#endif
