// The board's update-information record and the partition geometry of its disk.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "drv.h"
#include "update_io.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {
// The x86 board with an SSD or eMMC disk.
UPDATE_INFO_S g_stSsdUpdateInfo = {
    1,
    0x107f,
    {
        {0, "/dev/parttable"},    // 0 partition table
        {1, "/dev/sda1"},         // 1 boot loader
        {10, "/dev/bootlogo_zh"}, // 2 boot logo zh
        {2, "/dev/sda7"},         // 3 configuration
        {3, "/dev/sda3"},         // 4 kernel
        {0, nullptr},             // 5
        {4, "/dev/sda8"},         // 6 program
        {0, nullptr},             // 7
        {5, "/dev/sda6"},         // 8 web/activex
        {0, nullptr},             // 9
        {6, "/dev/bootlogo_en"},  // 10 boot logo en
        {7, "/dev/bootlogo_non"}, // 11 boot logo non
        {0, nullptr},             // 12
        {15, "/dev/sda5"},        // 13
        {0, nullptr},
        {0, nullptr},
        {0, nullptr},
        {0, nullptr},
        {0, nullptr},
    },
    nullptr,
};

constexpr uint64_t BLK = 0x20000;
const PART_GEOMETRY_S g_astSsdGeometry[29] = {
    {"ssd_or_emmc", 0, 0x100000000ULL, BLK, 1}, // 0 the whole disk
    {"boot", 0x100000, 0x4000000, BLK, 1},
    {"env", 0x4100000, 0x100000, BLK, 1},
    {"cfg", 0x1c300000, 0x40000000, BLK, 1},
    {"kernel", 0x4200000, 0x8000000, BLK, 1},
    {"program", 0x80000000ULL, 0x40000000, BLK, 1},
    {"ActiveX", 0x14300000, 0x8000000, BLK, 1},
    {"backenv", 0xc200000, 0x100000, BLK, 1},
    {"custom", 0x5c600000, 0x100000, BLK, 0},
    {},
    {"kernel_slave", 0xc300000, 0x8000000, BLK, 1}, // 10
    {},
    {"bootlogo_zh.gz", 0x5c400000, 0x100000, BLK, 0}, // 12
    {"bootlogo_en.gz", 0x5c300000, 0x100000, BLK, 0},
    {"bootlogo_non.gz", 0x5c500000, 0x100000, BLK, 0},
    {}, {}, {}, {}, {}, {}, {},
    {"previewlogo.gz", 0x5c700000, 0x100000, BLK, 1}, // 22
    {}, {}, {}, {}, {}, {},
};

const UPDATE_INFO_TAB_S g_astUpdateInfoTab[] = {
    {5, &g_stSsdUpdateInfo},
};

const PART_GEOMETRY_TAB_S g_astGeometryTab[30] = {
    {5, g_astSsdGeometry},
};

// Device names of the six partitions on the reported disk; they live until the process ends.
char g_szSsdName[9];
char g_aszPartDev[6][24];
} // namespace

UPDATE_INFO_S *g_pstUpdateInfo = nullptr;

const UPDATE_INFO_TAB_S *PART_FindUpdateInfo(int iId)
{
    for (const UPDATE_INFO_TAB_S &stRow : g_astUpdateInfoTab) {
        if (stRow.iId == iId) {
            return &stRow;
        }
    }
    return nullptr;
}

const PART_GEOMETRY_TAB_S *PART_FindGeometry(int iId)
{
    for (const PART_GEOMETRY_TAB_S &stRow : g_astGeometryTab) {
        if (stRow.iId == iId) {
            return &stRow;
        }
    }
    return nullptr;
}

int PART_GetUpdateInfo(UPDATE_INFO_S **ppstInfo)
{
    const UPDATE_INFO_TAB_S *pstInfoRow = PART_FindUpdateInfo(5);
    if (pstInfoRow == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    const PART_GEOMETRY_TAB_S *pstGeoRow = PART_FindGeometry(5);
    if (pstGeoRow == nullptr) {
        return UPDATE_ERR_FAIL;
    }
    pstInfoRow->pstInfo->pstGeometry = pstGeoRow->pstGeometry;
    *ppstInfo = pstInfoRow->pstInfo;
    return UPDATE_OK;
}

// A disk name read from the disk list ends at the first character that cannot be part of a device
// name (a line end, a blank), so that no partition path ever carries one.
static void FUNC_CutDeviceName(char *pszName)
{
    for (char *p = pszName; *p != '\0'; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') {
            *p = '\0';
            return;
        }
    }
}

int FUNC_ReadSsdName(const char *pszNameFile, char *pszName)
{
    char szLocal[9] = "sda";
    FILE *pfName = fopen(pszNameFile, "r");
    if (pfName == nullptr) {
        perror("fopen error ");
    } else {
        char szRead[9] = {};
        size_t ulRead = fread(szRead, 1, 8, pfName);
        fclose(pfName);
        FUNC_CutDeviceName(szRead);
        if (ulRead > 0 && szRead[0] != '\0') {
            memcpy(szLocal, szRead, sizeof(szLocal));
        }
    }
    memcpy(pszName, szLocal, sizeof(szLocal));
    return UPDATE_OK;
}

static char s_szDiskNameFile[128] = UPDATE_DISK_NAME_FILE;

void FUNC_SetDiskNameFile(const char *pszPath)
{
    const char *pszFile = pszPath != nullptr ? pszPath : UPDATE_DISK_NAME_FILE;
    if (strlen(pszFile) < sizeof(s_szDiskNameFile)) {
        snprintf(s_szDiskNameFile, sizeof(s_szDiskNameFile), "%s", pszFile);
    }
}

// The disk list's command writes the name file, which only this tool reads. When the file cannot be
// made this tool's own, the command does not run and whatever stands at the name is not read either
// (a FIFO there would hold the start): the name stays "sda".
int FUNC_GetSsdName(char *pszName)
{
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), UPDATE_DISK_NAME_CMD_FMT, s_szDiskNameFile) != 0 ||
        FUNC_SystemInto(szCmd, s_szDiskNameFile, FUNC_FRESH_MODE_DATA) == UPDATE_ERR_FAIL) {
        static const char s_szDefault[9] = "sda";
        memcpy(pszName, s_szDefault, sizeof(s_szDefault));
        return UPDATE_OK;
    }
    return FUNC_ReadSsdName(s_szDiskNameFile, pszName);
}

void UPDATE_SetDiskName(const char *pszDisk)
{
    if (g_pstUpdateInfo == nullptr || strncmp(pszDisk, "sda", 3) == 0) {
        return;
    }
    // At most 8 characters, and never a character that is no part of a device name.
    char szName[sizeof(g_szSsdName)] = {};
    strncpy(szName, pszDisk, sizeof(szName) - 1);
    FUNC_CutDeviceName(szName);
    if (szName[0] == '\0') {
        return;
    }
    memcpy(g_szSsdName, szName, sizeof(g_szSsdName));
    if (strncmp(g_szSsdName, "sd", 2) == 0) {
        g_szSsdName[3] = '\0';
    } else if (strncmp(g_szSsdName, "mmcblk", 6) == 0) {
        g_szSsdName[8] = '\0';
    }
    static const struct {
        uint32_t ulSlot;
        char cPart;
    } s_astPartSlot[6] = {{UPDATE_SLOT_UBOOT, '1'},   {UPDATE_SLOT_CONFIG, '7'},  {UPDATE_SLOT_UIMAGE, '3'},
                          {UPDATE_SLOT_PROGRAM, '8'}, {UPDATE_SLOT_ACTIVEX, '6'}, {UPDATE_SLOT_NO_ROLE, '5'}};
    for (size_t i = 0; i < 6; ++i) {
        snprintf(g_aszPartDev[i], sizeof(g_aszPartDev[i]), "/dev/%s%c", g_szSsdName, s_astPartSlot[i].cPart);
        g_pstUpdateInfo->astSlot[s_astPartSlot[i].ulSlot].pszDev = g_aszPartDev[i];
    }
}

int UPDATE_InitBoardInfo()
{
    if (PART_GetUpdateInfo(&g_pstUpdateInfo) != 0) {
        printf("Failed to get update info");
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    char szName[9];
    (void)FUNC_GetSsdName(szName);
    UPDATE_SetDiskName(szName);
    return UPDATE_OK;
}
