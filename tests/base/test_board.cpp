// Board record selection, the disk name read from the disk list and the partition device names derived
// from it.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "drv.h"
#include "engine.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Selects the record and puts its slot devices back as they were when the test ends, so that the cases
// do not depend on their order.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
        for (size_t i = 0; i < UPDATE_SLOT_NUM; ++i) {
            m_apszDev[i] = g_pstUpdateInfo->astSlot[i].pszDev;
        }
        char szTemplate[] = "/tmp/board_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
    }
    void TearDown() override
    {
        for (size_t i = 0; i < UPDATE_SLOT_NUM; ++i) {
            g_pstUpdateInfo->astSlot[i].pszDev = m_apszDev[i];
        }
        FUNC_SetSystemHook(nullptr);
        fs::remove_all(m_dir);
    }
    std::string Dev(size_t ulSlot) const
    {
        const char *psz = g_pstUpdateInfo->astSlot[ulSlot].pszDev;
        return psz != nullptr ? psz : "(none)";
    }
    std::string WriteNameFile(const std::string &strText) const
    {
        std::string strPath = (m_dir / "name").string();
        std::ofstream(strPath, std::ios::binary) << strText;
        return strPath;
    }

    const char *m_apszDev[UPDATE_SLOT_NUM] = {};
    fs::path m_dir;
};

TEST_F(BoardTest, SelectsTheSsdRecordWithItsGeometry)
{
    const UPDATE_INFO_S *pstInfo = g_pstUpdateInfo;
    EXPECT_EQ(pstInfo->ulMediaType, 1u);
    EXPECT_EQ(pstInfo->ulImageMask, 0x107fu);

    struct {
        size_t ulSlot;
        uint64_t ulEntry;
        const char *pszDev;
    } const astSlots[] = {
        {UPDATE_SLOT_PARTTABLE, 0, "/dev/parttable"}, {UPDATE_SLOT_UBOOT, 1, "/dev/sda1"},
        {UPDATE_SLOT_BOOTLOGO_ZH, 10, "/dev/bootlogo_zh"}, {UPDATE_SLOT_CONFIG, 2, "/dev/sda7"},
        {UPDATE_SLOT_UIMAGE, 3, "/dev/sda3"}, {UPDATE_SLOT_PROGRAM, 4, "/dev/sda8"},
        {UPDATE_SLOT_ACTIVEX, 5, "/dev/sda6"}, {UPDATE_SLOT_BOOTLOGO_EN, 6, "/dev/bootlogo_en"},
        {UPDATE_SLOT_BOOTLOGO_NON, 7, "/dev/bootlogo_non"}, {13, 15, "/dev/sda5"},
    };
    bool abFilled[UPDATE_SLOT_NUM] = {};
    for (const auto &stSlot : astSlots) {
        abFilled[stSlot.ulSlot] = true;
        EXPECT_EQ(pstInfo->astSlot[stSlot.ulSlot].ulEntry, stSlot.ulEntry) << "slot " << stSlot.ulSlot;
        EXPECT_EQ(Dev(stSlot.ulSlot), stSlot.pszDev) << "slot " << stSlot.ulSlot;
    }
    for (size_t i = 0; i < UPDATE_SLOT_NUM; ++i) {
        if (!abFilled[i]) {
            EXPECT_EQ(pstInfo->astSlot[i].ulEntry, 0u) << "slot " << i;
            EXPECT_EQ(pstInfo->astSlot[i].pszDev, nullptr) << "slot " << i;
        }
    }

    ASSERT_NE(pstInfo->pstGeometry, nullptr);
    struct {
        size_t ulRow;
        const char *pszName;
        uint64_t ulOffset;
        uint64_t ulSize;
        uint64_t ulFlag;
    } const astRows[] = {
        {0, "ssd_or_emmc", 0, 0x100000000ULL, 1}, {1, "boot", 0x100000, 0x4000000, 1},
        {2, "env", 0x4100000, 0x100000, 1},       {3, "cfg", 0x1c300000, 0x40000000, 1},
        {4, "kernel", 0x4200000, 0x8000000, 1},   {5, "program", 0x80000000ULL, 0x40000000, 1},
        {6, "ActiveX", 0x14300000, 0x8000000, 1}, {7, "backenv", 0xc200000, 0x100000, 1},
        {8, "custom", 0x5c600000, 0x100000, 0},   {10, "kernel_slave", 0xc300000, 0x8000000, 1},
        {12, "bootlogo_zh.gz", 0x5c400000, 0x100000, 0}, {13, "bootlogo_en.gz", 0x5c300000, 0x100000, 0},
        {14, "bootlogo_non.gz", 0x5c500000, 0x100000, 0}, {22, "previewlogo.gz", 0x5c700000, 0x100000, 1},
    };
    bool abRow[29] = {};
    for (const auto &stRow : astRows) {
        const PART_GEOMETRY_S &stGeo = pstInfo->pstGeometry[stRow.ulRow];
        abRow[stRow.ulRow] = true;
        EXPECT_STREQ(stGeo.szPartName, stRow.pszName) << "row " << stRow.ulRow;
        EXPECT_EQ(stGeo.ulOffset, stRow.ulOffset) << "row " << stRow.ulRow;
        EXPECT_EQ(stGeo.ulSize, stRow.ulSize) << "row " << stRow.ulRow;
        EXPECT_EQ(stGeo.ulBlock, 0x20000u) << "row " << stRow.ulRow;
        EXPECT_EQ(stGeo.ulFlag, stRow.ulFlag) << "row " << stRow.ulRow;
    }
    static const PART_GEOMETRY_S s_stEmpty{};
    for (size_t i = 0; i < 29; ++i) {
        if (!abRow[i]) {
            EXPECT_EQ(memcmp(&pstInfo->pstGeometry[i], &s_stEmpty, sizeof(s_stEmpty)), 0) << "row " << i;
        }
    }
}

TEST_F(BoardTest, IndexTablesAreSearchedById)
{
    ASSERT_NE(PART_FindUpdateInfo(5), nullptr);
    EXPECT_EQ(PART_FindUpdateInfo(5)->pstInfo, g_pstUpdateInfo);
    ASSERT_NE(PART_FindGeometry(5), nullptr);
    EXPECT_EQ(PART_FindGeometry(5)->pstGeometry, g_pstUpdateInfo->pstGeometry);
    for (int iId : {-1, 1, 4, 6, 100}) {
        EXPECT_EQ(PART_FindUpdateInfo(iId), nullptr) << iId;
        EXPECT_EQ(PART_FindGeometry(iId), nullptr) << iId;
    }
}

TEST_F(BoardTest, DiskNameIsReadUpToItsEnd)
{
    struct {
        const char *pszFile;
        size_t ulLen; // bytes of pszFile written (names may hold zero bytes)
        const char *pszName;
    } const astCases[] = {
        {"sda\n", 4, "sda"},
        {"sdb\n", 4, "sdb"},
        {"mmcblk0\n", 8, "mmcblk0"},     // exactly the 8 bytes read: the line end goes
        {"mmcblk0", 7, "mmcblk0"},
        {"mmcblk10p\n", 10, "mmcblk10"}, // only 8 bytes are read
        {"sdc\nsdd\n", 8, "sdc"},        // two SSD lines
        {"nvme0n1\n", 8, "nvme0n1"},
        {"vda\n", 4, "vda"},
        {"dm-0\n", 5, "dm-0"},
        {"", 0, "sda"},                  // no SSD line
        {"\n", 1, "sda"},                // an SSD line without a fourth word
        {"sd b\n", 5, "sd"},
        {"a/../b\n", 7, "a"},
        {"x;rm -r\n", 8, "x"},
        {"sde\0zz", 6, "sde"},
    };
    for (const auto &stCase : astCases) {
        std::string strPath = WriteNameFile(std::string(stCase.pszFile, stCase.ulLen));
        char szName[16];
        memset(szName, 'Z', sizeof(szName));
        EXPECT_EQ(FUNC_ReadSsdName(strPath.c_str(), szName), 0);
        EXPECT_STREQ(szName, stCase.pszName) << "file " << testing::PrintToString(stCase.pszFile);
    }
}

TEST_F(BoardTest, MissingNameFileKeepsTheDefault)
{
    char szName[9];
    testing::internal::CaptureStderr();
    EXPECT_EQ(FUNC_ReadSsdName((m_dir / "absent").c_str(), szName), 0);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(szName, "sda");
    EXPECT_EQ(strErr.rfind("fopen error : ", 0), 0u) << strErr;
}

TEST_F(BoardTest, PartitionNamesPerDiskKind)
{
    // The six slots on the disk, with their partition numbers.
    const size_t aulDiskSlot[] = {UPDATE_SLOT_UBOOT,   UPDATE_SLOT_CONFIG,  UPDATE_SLOT_UIMAGE,
                                  UPDATE_SLOT_PROGRAM, UPDATE_SLOT_ACTIVEX, 13};
    const char acPart[] = {'1', '7', '3', '8', '6', '5'};
    struct {
        const char *pszDisk;
        const char *pszUsed; // the disk part of the device names
    } const astCases[] = {
        {"sda", "sda"},          // the record's own names stand
        {"sdab", "sda"},
        {"sdb", "sdb"},
        {"sdbc", "sdb"},         // "sd" names: first 3 characters
        {"sdc\n", "sdc"},
        {"mmcblk0", "mmcblk0"},
        {"mmcblk0\n", "mmcblk0"}, // never a line end in a device name
        {"mmcblk12", "mmcblk12"},
        {"mmcblk123", "mmcblk12"}, // "mmcblk" names: first 8 characters
        {"vda", "vda"},           // other names as read
        {"nvme0n1", "nvme0n1"},
    };
    for (const auto &stCase : astCases) {
        TearDown();
        SetUp();
        UPDATE_SetDiskName(stCase.pszDisk);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(Dev(aulDiskSlot[i]), std::string("/dev/") + stCase.pszUsed + acPart[i])
                << "disk " << testing::PrintToString(stCase.pszDisk);
        }
        // Devices outside the disk keep theirs.
        EXPECT_EQ(Dev(UPDATE_SLOT_PARTTABLE), "/dev/parttable");
        EXPECT_EQ(Dev(UPDATE_SLOT_BOOTLOGO_ZH), "/dev/bootlogo_zh");
        EXPECT_EQ(Dev(UPDATE_SLOT_BOOTLOGO_EN), "/dev/bootlogo_en");
        EXPECT_EQ(Dev(UPDATE_SLOT_BOOTLOGO_NON), "/dev/bootlogo_non");
    }
}

TEST_F(BoardTest, SdaLeavesTheRecordsOwnNames)
{
    UPDATE_SetDiskName("sda");
    for (size_t i = 0; i < UPDATE_SLOT_NUM; ++i) {
        EXPECT_EQ(g_pstUpdateInfo->astSlot[i].pszDev, m_apszDev[i]) << "slot " << i;
    }
}

// The start-up step end to end: the disk-list command goes to the runner and the name comes back
// through the name file, which the hook writes in place of the device's shell (as its ">" would: by
// the name, following whatever stands there).
std::string g_strHookCmd;
std::string g_strHookNameFile;
int BoardTest_Hook(const char *pszCmd)
{
    g_strHookCmd = pszCmd;
    std::ofstream(g_strHookNameFile, std::ios::binary) << "mmcblk0\n";
    return 0;
}

TEST_F(BoardTest, InitBoardInfoRunsTheDiskListCommand)
{
    // What stands at the name before the start: nothing, this tool's own file, or another's link to a
    // file that must stay as it is. Each time the command writes a plain file of this user's alone.
    const std::string strVictim = (m_dir / "victim").string();
    std::ofstream(strVictim, std::ios::binary) << "victim\n";
    struct {
        const char *pszWhat;
        std::function<void(const std::string &)> fnPlant;
    } const astCases[] = {
        {"nothing", [](const std::string &) {}},
        {"own file", [](const std::string &strName) { std::ofstream(strName, std::ios::binary) << "sdb\n"; }},
        {"link", [&](const std::string &strName) { fs::create_symlink(strVictim, strName); }},
    };
    for (const auto &stCase : astCases) {
        g_strHookNameFile = (m_dir / "name").string();
        fs::remove(g_strHookNameFile);
        stCase.fnPlant(g_strHookNameFile);
        FUNC_SetDiskNameFile(g_strHookNameFile.c_str());
        FUNC_SetSystemHook(BoardTest_Hook);
        g_pstUpdateInfo = nullptr;
        g_strHookCmd.clear();
        EXPECT_EQ(UPDATE_InitBoardInfo(), 0) << stCase.pszWhat;
        FUNC_SetSystemHook(nullptr);
        FUNC_SetDiskNameFile(nullptr);

        EXPECT_EQ(g_strHookCmd, "cat /proc/disk/global | grep -i SSD | awk '{print $4}' > " + g_strHookNameFile)
            << stCase.pszWhat;
        ASSERT_NE(g_pstUpdateInfo, nullptr);
        EXPECT_EQ(Dev(UPDATE_SLOT_PROGRAM), "/dev/mmcblk08") << stCase.pszWhat;
        EXPECT_EQ(Dev(UPDATE_SLOT_UBOOT), "/dev/mmcblk01") << stCase.pszWhat;
        EXPECT_EQ(g_pstUpdateInfo->pstGeometry[5].ulSize, 0x40000000u);
        struct stat stName {};
        ASSERT_EQ(lstat(g_strHookNameFile.c_str(), &stName), 0) << stCase.pszWhat;
        EXPECT_TRUE(S_ISREG(stName.st_mode)) << stCase.pszWhat;
        EXPECT_EQ(stName.st_mode & 07777, 0600u) << stCase.pszWhat;
        std::ifstream in(strVictim, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "victim\n")
            << stCase.pszWhat;
        for (size_t i = 0; i < UPDATE_SLOT_NUM; ++i) {
            g_pstUpdateInfo->astSlot[i].pszDev = m_apszDev[i];
        }
    }
}

// A name file that cannot be made this tool's own (here a folder that is not empty stands there): the
// disk-list command does not run, what stands there is not read, and the record keeps its own names.
TEST_F(BoardTest, ANameFileThatCannotBeMadeOwnIsNeitherWrittenNorRead)
{
    g_strHookNameFile = (m_dir / "name").string();
    fs::create_directories(g_strHookNameFile + "/inside");
    FUNC_SetDiskNameFile(g_strHookNameFile.c_str());
    FUNC_SetSystemHook(BoardTest_Hook);
    g_strHookCmd.clear();
    char szName[9] = "xxxxxxxx";
    EXPECT_EQ(FUNC_GetSsdName(szName), 0);
    FUNC_SetSystemHook(nullptr);
    FUNC_SetDiskNameFile(nullptr);
    EXPECT_EQ(g_strHookCmd, "");
    EXPECT_STREQ(szName, "sda");
    EXPECT_TRUE(fs::is_directory(g_strHookNameFile + "/inside"));
}
} // namespace
