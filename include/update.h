// Shared records, update-type bits and result codes of the update tool.
#ifndef UPDATE_H
#define UPDATE_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Result codes: 0 is success, every failure is negative.
// ---------------------------------------------------------------------------
enum : int {
    UPDATE_OK = 0,
    UPDATE_ERR_FAIL = -1,     // general failure
    UPDATE_ERR_NOMEM = -2,    // no memory
    UPDATE_ERR_OPEN = -3,     // open failed
    UPDATE_ERR_SEEK = -4,     // seek failed
    UPDATE_ERR_READ = -5,     // read failed
    UPDATE_ERR_WRITE = -6,    // write failed
    UPDATE_ERR_VERSION = -7,  // local version unreadable or package not newer
    UPDATE_ERR_MODEL = -8,    // device model not in the compatibility list
    UPDATE_ERR_CRC = -9,      // CRC mismatch
    UPDATE_ERR_STALL = -10,   // progress did not rise for too long
    UPDATE_ERR_DIGSIG = -12,  // signature digest mismatch
    UPDATE_ERR_INNER_LINE = -13, // forbidden change of product line
};

// ---------------------------------------------------------------------------
// Update-type bits (options record, board record, task record).
// ---------------------------------------------------------------------------
enum : uint16_t {
    UPDATE_TYPE_UIMAGE = 0x1,
    UPDATE_TYPE_PROGRAM = 0x2,
    UPDATE_TYPE_UBOOT = 0x4,
    UPDATE_TYPE_CONFIG = 0x8,
    UPDATE_TYPE_BOOTLOGO = 0x10,
    UPDATE_TYPE_ACTIVEX = 0x20,
    UPDATE_TYPE_UPDATER = 0x40,
    UPDATE_TYPE_OEM = 0x80,
    UPDATE_TYPE_SLAVE_UBOOT = 0x100,
    UPDATE_TYPE_SLAVE_KERNEL = 0x200,
    UPDATE_TYPE_SLAVE_PROGRAM = 0x400,
    UPDATE_TYPE_TVCONFIG = 0x800,
    UPDATE_TYPE_ALL = 0xa3,
};

enum : uint16_t {
    PRINT_MODE_INNER = 0,
    PRINT_MODE_VERSION_ALT = 1, // printed like PRINT_MODE_VERSION
    PRINT_MODE_VERSION = 20,
    PRINT_MODE_USAGE = 30,
};

enum : uint16_t {
    TRANS_TYPE_TFTP = 0,
    TRANS_TYPE_FTP = 1,
    TRANS_TYPE_LOCAL = 3,
    TRANS_TYPE_CLOUD = 5,
};

// ---------------------------------------------------------------------------
// The options record of one run.
// ---------------------------------------------------------------------------
struct UPDATE_OPTION_S {
    uint16_t usUpdateType;
    uint16_t usPrintMode;
    uint16_t usTransType;
    uint16_t usForceFlag;
    uint16_t usCloudFlag;
    uint16_t usRebootFlag;
    uint16_t usDebugFlag;
    uint16_t usPathFlag;
    uint16_t usCheckFlag;
    char szRemote[32];
    char szUser[32];
    char szPassword[32];
    char szPath[512];
    char szCloudUrl[256];
};
static_assert(sizeof(UPDATE_OPTION_S::szRemote) == 32 && sizeof(UPDATE_OPTION_S::szUser) == 32 &&
                  sizeof(UPDATE_OPTION_S::szPassword) == 32 && sizeof(UPDATE_OPTION_S::szPath) == 512 &&
                  sizeof(UPDATE_OPTION_S::szCloudUrl) == 256,
              "options record field sizes");

// ---------------------------------------------------------------------------
// Package layout ("Program.bin"); all numbers little-endian.
// ---------------------------------------------------------------------------
enum : uint32_t {
    UPDATE_HEAD_VERSION_OFS = 0x000,
    UPDATE_HEAD_VERSION_LEN = 256,
    UPDATE_HEAD_COMPAT_OFS = 0x100,
    UPDATE_HEAD_COMPAT_LEN = 1280,
    UPDATE_HEAD_SIGN_OFS = 0x600,
    UPDATE_HEAD_SIGN_LEN = 512,
    UPDATE_HEAD_FILENUM_OFS = 0x800,
    UPDATE_HEAD_TABLE_OFS = 0x804,
    UPDATE_HEAD_AREA_LEN = 0x1000, // the CRC region starts here
};

// One entry of the package's entry table.
struct UPDATE_FILE_S {
    char FileName[128];
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint8_t aucReserved[4];
};
static_assert(sizeof(UPDATE_FILE_S) == 144, "entry record is 144 bytes");
static_assert(offsetof(UPDATE_FILE_S, FileLength) == 128 && offsetof(UPDATE_FILE_S, FileOffset) == 132 &&
                  offsetof(UPDATE_FILE_S, FlashOffset) == 136,
              "entry record field offsets");

// The fixed fields of the package's header area; the entry table follows at 0x804.
#pragma pack(push, 1)
struct UPDATE_IMAGE_HEAD_S {
    char szVersionHead[UPDATE_HEAD_VERSION_LEN];
    char szCompatList[UPDATE_HEAD_COMPAT_LEN];
    uint8_t aucSignBlock[UPDATE_HEAD_SIGN_LEN];
    uint32_t ulFileNum;
};
#pragma pack(pop)
static_assert(sizeof(UPDATE_IMAGE_HEAD_S) == 2052, "package head is 2052 bytes");
static_assert(offsetof(UPDATE_IMAGE_HEAD_S, szCompatList) == UPDATE_HEAD_COMPAT_OFS &&
                  offsetof(UPDATE_IMAGE_HEAD_S, aucSignBlock) == UPDATE_HEAD_SIGN_OFS &&
                  offsetof(UPDATE_IMAGE_HEAD_S, ulFileNum) == UPDATE_HEAD_FILENUM_OFS,
              "package head field offsets");

// ---------------------------------------------------------------------------
// Board update-information record and partition geometry.
// ---------------------------------------------------------------------------
enum : uint32_t {
    UPDATE_SLOT_PARTTABLE = 0,
    UPDATE_SLOT_UBOOT = 1,
    UPDATE_SLOT_BOOTLOGO_ZH = 2,
    UPDATE_SLOT_CONFIG = 3,
    UPDATE_SLOT_UIMAGE = 4,
    UPDATE_SLOT_PROGRAM = 6,
    UPDATE_SLOT_ACTIVEX = 8,
    UPDATE_SLOT_BOOTLOGO_EN = 10,
    UPDATE_SLOT_BOOTLOGO_NON = 11,
    UPDATE_SLOT_NO_ROLE = 13, // no role in the update; its device follows the disk like the others
    UPDATE_SLOT_NUM = 19,
};

// Package entries found from the program slot's entry index.
enum : uint32_t {
    UPDATE_ENTRY_OFS_UPDATER = 4,
    UPDATE_ENTRY_OFS_CUSTOM = 6,
    UPDATE_ENTRY_OFS_BIOS = 7,
    UPDATE_ENTRY_OFS_BIOS_TYPEB = 8,
    UPDATE_ENTRY_OFS_BIOS_TYPEC = 9,
    UPDATE_ENTRY_OFS_PARTTABLE_ALT = 8,
};

struct UPDATE_SLOT_S {
    uint64_t ulEntry;
    const char *pszDev;
};

struct PART_GEOMETRY_S {
    char szPartName[16];
    uint64_t ulOffset;
    uint64_t ulSize;
    uint64_t ulBlock;
    uint64_t ulFlag;
};

struct UPDATE_INFO_S {
    uint64_t ulMediaType;
    uint64_t ulImageMask;
    UPDATE_SLOT_S astSlot[UPDATE_SLOT_NUM];
    const PART_GEOMETRY_S *pstGeometry;
};

struct UPDATE_INFO_TAB_S {
    int32_t iId;
    UPDATE_INFO_S *pstInfo;
};

struct PART_GEOMETRY_TAB_S {
    int32_t iId;
    const PART_GEOMETRY_S *pstGeometry;
};

extern UPDATE_INFO_S *g_pstUpdateInfo;

// The executable as the applets are started: the shell command lines of the decryption and the writers
// run its getfile and aes_decrypt applets, and the packaged updater is unpacked and run there.
#define UPDATE_BUSYBOX_PATH "/tmp/busybox"

#endif
