// The partition writers: one image of the package onto one partition of the disk, with retries.
#ifndef WRITERS_H
#define WRITERS_H

#include <cstddef>
#include <cstdint>
#include <functional>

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

// ---------------------------------------------------------------------------
// What the writers and the -debug road share.
// ---------------------------------------------------------------------------

// Runs a write line up to UPDATE_WRITE_TRIES times, 1 second apart (none after the last), with the
// failure line of each failed try and the final one. fnCheck, when given, is asked before every try
// (bWritten false) and after the good one (true): a non-zero answer ends the write at once as a failure.
// 0 when a try succeeded, -1 otherwise.
[[nodiscard]] int UPDATE_RunWriteTries(const char *pszCmd, const std::function<int(bool bWritten)> &fnCheck);

// The configuration partition's line: /var/runtime emptied when it is mounted, else the partition
// made anew and mounted there. It reads nothing of a package.
[[nodiscard]] int UPDATE_BuildConfigCmd(char *pszCmd, size_t ulSize, const char *pszDev);

// How a partition takes its image, and so what its size is.
enum UPDATE_ROOM_E : int {
    UPDATE_ROOM_RAW = 0, // copied onto the block device: the size the device reports (BLKGETSIZE64)
    UPDATE_ROOM_FS = 1,  // copied into its file system as a file, after emptying it: the space it then has
};

// The room of the partition pszDev: 0 with *pulRoom in bytes; 1 when it has no size to compare (not a
// block device, or a file system that does not mount). Tests replace the measure with a hook (nullptr
// restores the real one).
using UPDATE_ROOM_PF = int (*)(const char *pszDev, int iKind, uint64_t *pulRoom);
[[nodiscard]] int UPDATE_GetPartitionRoom(const char *pszDev, int iKind, uint64_t *pulRoom);
void UPDATE_SetRoomHook(UPDATE_ROOM_PF pfnRoom);

// What the room rule found of one partition, for the command line that writes it.
struct UPDATE_ROOM_S {
    bool bHasRoom;           // the partition has a size to compare
    uint64_t ulRoom;         // that size, in bytes
    unsigned long ulCopyMiB; // 1-MiB blocks of the direct program copy: whole MiB of the smaller of the
                             // partition size given and the partition
};

// The room rule, the one for every road that writes an image to a partition: the partition pszDev is
// measured as its line takes the image (not at all for the lines that write no partition of the disk:
// configuration, boot loader, boot logos), and an image of ulImageLen bytes must fit it; the direct
// program copy (bDirect, program partition only) must moreover carry the whole image in its blocks.
// ulPartSize is the size the caller gives for the partition (its geometry row). 0 when the image fits
// or there is nothing to compare it with; -1, with both sizes in the message, when it does not, and
// nothing has touched the partition. pstRoom, when given, receives what was measured.
[[nodiscard]] int UPDATE_CheckRoom(bool bDirect, const char *pszDev, uint64_t ulPartSize, uint64_t ulImageLen,
                                   UPDATE_ROOM_S *pstRoom);

// MiB of the program partition's zero fill: the geometry row's size, never past the partition's end
// when its size is known (bHasRoom, ulRoom from UPDATE_GetPartitionRoom).
[[nodiscard]] unsigned long UPDATE_ProgramZeroMiB(bool bHasRoom, uint64_t ulRoom);

#endif
