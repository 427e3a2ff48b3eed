// Partition writers: the command line of every partition, the tries, and the handling of outside paths.
// Every command line goes to a recording hook: nothing here runs mount, dd or rm on a device.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "housekeeping.h"
#include "update.h"
#include "writers.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
using namespace test_util;

std::vector<std::string> g_vecCmds;
std::vector<int> g_vecResults; // result of each try in turn; the last one repeats
std::vector<unsigned int> g_vecPauses;

int RecordCmd(const char *pszCmd)
{
    g_vecCmds.emplace_back(pszCmd);
    if (g_vecResults.empty()) {
        return 0;
    }
    const size_t ulIdx = g_vecCmds.size() - 1;
    return g_vecResults[ulIdx < g_vecResults.size() ? ulIdx : g_vecResults.size() - 1];
}

void RecordPause(unsigned int uiSeconds) { g_vecPauses.push_back(uiSeconds); }

// The partitions' sizes as the writers measure them: none by default (as for a path that is no block
// device), so that no test measures a device of this machine.
struct ROOM_ASK_S {
    std::string strDev;
    int iKind;
};
std::vector<ROOM_ASK_S> g_vecRoomAsks;
uint64_t g_ulRoom = 0;
bool g_bHasRoom = false;
int RecordRoom(const char *pszDev, int iKind, uint64_t *pulRoom)
{
    g_vecRoomAsks.push_back({pszDev, iKind});
    if (!g_bHasRoom) {
        return 1;
    }
    *pulRoom = g_ulRoom;
    return 0;
}

std::string ReplaceAll(std::string strText, const std::string &strFrom, const std::string &strTo)
{
    for (size_t ulPos = strText.find(strFrom); ulPos != std::string::npos;
         ulPos = strText.find(strFrom, ulPos + strTo.size())) {
        strText.replace(ulPos, strFrom.size(), strTo);
    }
    return strText;
}

// True when the shell parses the line; "-n" reads the line without running any of it.
bool ShellParses(const std::string &strLine)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-n", "-c", strLine.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = -1;
    return pid > 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

using WRITER_PF = int (*)(const char *, const char *, const char *, uint64_t, uint64_t, uint64_t);

class WritersTest : public testing::Test {
protected:
    void SetUp() override
    {
        FUNC_SetSystemHook(RecordCmd);
        FUNC_SetSleepHook(RecordPause);
        UPDATE_SetRoomHook(RecordRoom);
        g_vecCmds.clear();
        g_vecResults.clear();
        g_vecPauses.clear();
        g_vecRoomAsks.clear();
        g_bHasRoom = false;
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
    }
    void TearDown() override
    {
        UPDATE_SetRoomHook(nullptr);
        g_pfUpdateLog = nullptr;
        FUNC_SetSleepHook(nullptr);
        FUNC_SetSystemHook(nullptr);
    }

    static const char *Dev(uint32_t ulSlot) { return g_pstUpdateInfo->astSlot[ulSlot].pszDev; }

    // Runs one writer and returns the one command line it ran.
    static std::string LineOf(WRITER_PF pfnWriter, const char *pszDev, const char *pszBin, const char *pszTmp,
                              uint64_t ulPartSize, uint64_t ulOffset, uint64_t ulLength)
    {
        g_vecCmds.clear();
        EXPECT_EQ(pfnWriter(pszDev, pszBin, pszTmp, ulPartSize, ulOffset, ulLength), 0);
        EXPECT_EQ(g_vecCmds.size(), 1u);
        return g_vecCmds.empty() ? std::string() : g_vecCmds[0];
    }
};

struct WRITE_CASE_S {
    const char *pszName;
    uint32_t ulSlot;         // slot whose device is written; UPDATE_SLOT_NUM: a device of no slot
    bool bDirect;            // the line of UPDATE_WriteSsdDirect (program slot only)
    const char *pszTmp;
    uint64_t ulPartSize;
    uint64_t ulOffset;
    uint64_t ulLength;
    const char *pszExpected;
};

const WRITE_CASE_S g_astWriteCases[] = {
    {"kernel", UPDATE_SLOT_UIMAGE, false, "/var/runtime/uImage", 0x8000000, 4096, 1000,
     "{ mkdir -p /mnt/image && mount '/dev/sda3' /mnt/image && rm -rf /mnt/image/* && /tmp/busybox getfile "
     "'/tmp/Program.bin' 4096 1000 '/var/runtime/uImage' && cp '/var/runtime/uImage' /mnt/image; }; st=$?; "
     "umount '/dev/sda3'; rm '/var/runtime/uImage' 2>>/var/log/update.log; exit $st"},
    {"program", UPDATE_SLOT_PROGRAM, false, "/tmp/program.img", 0x40000000, 8192, 2000,
     "dd if=/dev/zero of='/dev/sda8' bs=1024M count=1 2>>/var/log/update.log;/tmp/busybox getfile "
     "'/tmp/Program.bin' 8192 2000 '/tmp/program.img' && dd if='/tmp/program.img' of='/dev/sda8' bs=1M "
     "2>>/var/log/update.log"},
    {"program direct", UPDATE_SLOT_PROGRAM, true, "/tmp/program.img", 0x40000000, 8192, 2000,
     "dd if=/dev/zero of='/dev/sda8' bs=1M count=1024 2>>/var/log/update.log;dd if='/tmp/Program.bin' "
     "of='/dev/sda8'  bs=1M count=1024 skip=8192 iflag=skip_bytes 2>>/var/log/update.log"},
    // The copy counts whole MiB of the partition size given, not of the entry.
    {"program direct, partition size not whole MiB", UPDATE_SLOT_PROGRAM, true, "/tmp/program.img", 0x380000, 7,
     5, "dd if=/dev/zero of='/dev/sda8' bs=1M count=1024 2>>/var/log/update.log;dd if='/tmp/Program.bin' "
        "of='/dev/sda8'  bs=1M count=3 skip=7 iflag=skip_bytes 2>>/var/log/update.log"},
    {"activex", UPDATE_SLOT_ACTIVEX, false, "/var/runtime/activex", 0x8000000, 4294967295u, 4294967295u,
     "umount '/dev/sda6' 2>>/var/log/update.log;{ /tmp/busybox getfile '/tmp/Program.bin' 4294967295 4294967295 "
     "'/var/runtime/activex' && dd if='/var/runtime/activex' of='/dev/sda6' bs=1M; }; st=$?; rm "
     "'/var/runtime/activex' 2>>/var/log/update.log; exit $st"},
    {"u-boot", UPDATE_SLOT_UBOOT, false, "/tmp/u-boot.bin", 0x4000000, 1, 2,
     "/tmp/busybox getfile '/tmp/Program.bin' 1 2 '/tmp/u-boot.bin' && tar xvf /tmp/u-boot.bin && sh "
     "grub_update.sh 2>>/var/log/update.log"},
    // The configuration partition is emptied or made anew; the package is not read.
    {"config", UPDATE_SLOT_CONFIG, false, "/tmp/config.img", 0x40000000, 1, 2,
     "ifmount=$(df |grep -i /var/runtime |wc -l);if [ $ifmount -gt 0 ];then rm -rf /var/runtime/*;else umount "
     "'/dev/sda7' 2>>/var/log/update.log ;mkfs.ext4 '/dev/sda7' -F && mount -t ext4 '/dev/sda7' /var/runtime;fi"},
    {"boot logo zh", UPDATE_SLOT_BOOTLOGO_ZH, false, "/tmp/bootlogo_zh.gz", 0x100000, 10, 20,
     "/tmp/busybox getfile '/tmp/Program.bin' 10 20 '/tmp/bootlogo_zh.gz' && /usr/bin/flash_tool w "
     "'/tmp/bootlogo_zh.gz'"},
    {"boot logo en", UPDATE_SLOT_BOOTLOGO_EN, false, "/tmp/bootlogo_en.gz", 0x100000, 10, 20,
     "/tmp/busybox getfile '/tmp/Program.bin' 10 20 '/tmp/bootlogo_en.gz' && /usr/bin/flash_tool w "
     "'/tmp/bootlogo_en.gz'"},
    {"boot logo non", UPDATE_SLOT_BOOTLOGO_NON, false, "/tmp/bootlogo_non.gz", 0x100000, 10, 20,
     "/tmp/busybox getfile '/tmp/Program.bin' 10 20 '/tmp/bootlogo_non.gz' && /usr/bin/flash_tool w "
     "'/tmp/bootlogo_non.gz'"},
    // A device of no slot gets the kernel partition's mount-and-copy line.
    {"device of no slot", UPDATE_SLOT_NUM, false, "/var/runtime/x", 0x100000, 3, 4,
     "{ mkdir -p /mnt/image && mount '/dev/sdz9' /mnt/image && rm -rf /mnt/image/* && /tmp/busybox getfile "
     "'/tmp/Program.bin' 3 4 '/var/runtime/x' && cp '/var/runtime/x' /mnt/image; }; st=$?; umount '/dev/sdz9'; "
     "rm '/var/runtime/x' 2>>/var/log/update.log; exit $st"},
};

TEST_F(WritersTest, CommandLineOfEveryPartition)
{
    for (const WRITE_CASE_S &stCase : g_astWriteCases) {
        SCOPED_TRACE(stCase.pszName);
        const char *pszDev = stCase.ulSlot < UPDATE_SLOT_NUM ? Dev(stCase.ulSlot) : "/dev/sdz9";
        const std::string strSsd = LineOf(UPDATE_WriteSsd, pszDev, "/tmp/Program.bin", stCase.pszTmp,
                                          stCase.ulPartSize, stCase.ulOffset, stCase.ulLength);
        const std::string strDirect = LineOf(UPDATE_WriteSsdDirect, pszDev, "/tmp/Program.bin", stCase.pszTmp,
                                             stCase.ulPartSize, stCase.ulOffset, stCase.ulLength);
        if (stCase.ulSlot == UPDATE_SLOT_PROGRAM) {
            EXPECT_EQ(stCase.bDirect ? strDirect : strSsd, stCase.pszExpected);
        } else {
            // The twins differ only on the program partition.
            EXPECT_EQ(strSsd, stCase.pszExpected);
            EXPECT_EQ(strDirect, stCase.pszExpected);
        }
        EXPECT_TRUE(ShellParses(strSsd)) << strSsd;
        EXPECT_TRUE(ShellParses(strDirect)) << strDirect;
    }
}

TEST_F(WritersTest, PartitionIsRecognisedByTheBoardRecordsDevicePath)
{
    // A disk other than "sda": the board record's slots carry the new names and the writers follow them.
    const char *pszSaved = g_pstUpdateInfo->astSlot[UPDATE_SLOT_CONFIG].pszDev;
    g_pstUpdateInfo->astSlot[UPDATE_SLOT_CONFIG].pszDev = "/dev/mmcblk0p7";
    const std::string strLine = LineOf(UPDATE_WriteSsd, "/dev/mmcblk0p7", "/tmp/Program.bin", "/tmp/config.img", 1, 0, 0);
    const std::string strOld = LineOf(UPDATE_WriteSsd, "/dev/sda7", "/tmp/Program.bin", "/tmp/config.img", 1, 0, 0);
    g_pstUpdateInfo->astSlot[UPDATE_SLOT_CONFIG].pszDev = pszSaved;
    EXPECT_EQ(strLine.rfind("ifmount=", 0), 0u) << strLine;
    EXPECT_EQ(strOld.rfind("{ mkdir -p /mnt/image", 0), 0u) << strOld;
}

TEST_F(WritersTest, FirstTrySucceedsQuietly)
{
    FILE *pfLog = tmpfile();
    ASSERT_NE(pfLog, nullptr);
    g_pfUpdateLog = pfLog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WriteSsd(Dev(UPDATE_SLOT_ACTIVEX), "/tmp/Program.bin", "/var/runtime/activex", 1, 2, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    g_pfUpdateLog = nullptr;
    const std::string strLog = ReadAll(pfLog);
    fclose(pfLog);

    ASSERT_EQ(g_vecCmds.size(), 1u);
    EXPECT_TRUE(g_vecPauses.empty());
    const size_t ulCmd = strLog.find("]" + g_vecCmds[0] + "\n");
    const size_t ulBegin = strLog.find("]Begin write ssd, ssd:/dev/sda6\n");
    const size_t ulDone = strLog.find("]######## update /dev/sda6 success !!!!!!!\n");
    EXPECT_NE(ulCmd, std::string::npos) << strLog;
    EXPECT_NE(ulBegin, std::string::npos) << strLog;
    EXPECT_NE(ulDone, std::string::npos) << strLog;
    EXPECT_LT(ulCmd, ulBegin);
    EXPECT_LT(ulBegin, ulDone);
}

TEST_F(WritersTest, TenTriesOneSecondApart)
{
    // Every result other than 0 fails the try alike: an exit status, a signal number, "not run".
    for (int iFail : {1, 127, 9, -1}) {
        SCOPED_TRACE(iFail);
        g_vecCmds.clear();
        g_vecPauses.clear();
        g_vecResults = {iFail};
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_WriteSsdDirect(Dev(UPDATE_SLOT_PROGRAM), "/tmp/Program.bin", "/tmp/program.img", 1 << 20,
                                        0, 0),
                  -1);
        const std::string strOut = testing::internal::GetCapturedStdout();

        ASSERT_EQ(g_vecCmds.size(), 10u);
        for (const std::string &strCmd : g_vecCmds) {
            EXPECT_EQ(strCmd, g_vecCmds[0]);
        }
        EXPECT_EQ(g_vecPauses, std::vector<unsigned int>(9, 1));
        std::string strExpected;
        for (int i = 0; i < 10; ++i) {
            strExpected += "\n ssd write failed[" + std::to_string(i) + "].\n";
        }
        strExpected += "ssd write final failed.\n";
        EXPECT_EQ(strOut, strExpected);
    }
}

TEST_F(WritersTest, GoodTryAfterFailedOnesIsASuccess)
{
    g_vecResults = {1, 1, 1, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WriteSsd(Dev(UPDATE_SLOT_UBOOT), "/tmp/Program.bin", "/tmp/u-boot.bin", 1, 2, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n ssd write failed[0].\n\n ssd write failed[1].\n\n ssd write failed[2].\n");
    EXPECT_EQ(g_vecCmds.size(), 4u);
    EXPECT_EQ(g_vecPauses, std::vector<unsigned int>(3, 1));
}

TEST_F(WritersTest, OutsidePathsChangeNoCommandLine)
{
    const char *const apszHostile[] = {
        "/tmp/a b'; reboot; echo '",
        "/tmp/$(rm -rf /)`reboot`",
        "/tmp/x\n/sbin/reboot",
        "-rf /",
        "/tmp/a\"b\\c;d&e|f>g<h",
    };
    for (const WRITE_CASE_S &stCase : g_astWriteCases) {
        const char *pszDev = stCase.ulSlot < UPDATE_SLOT_NUM ? Dev(stCase.ulSlot) : "/dev/sdz9";
        const WRITER_PF pfnWriter = stCase.bDirect ? UPDATE_WriteSsdDirect : UPDATE_WriteSsd;
        const std::string strPlain =
            LineOf(pfnWriter, pszDev, "/tmp/Program.bin", stCase.pszTmp, stCase.ulPartSize, 1, 2);
        for (const char *pszHostile : apszHostile) {
            SCOPED_TRACE(std::string(stCase.pszName) + " / " + pszHostile);
            // As the package path: the line is the plain one with the quoted path in its place.
            EXPECT_EQ(LineOf(pfnWriter, pszDev, pszHostile, stCase.pszTmp, stCase.ulPartSize, 1, 2),
                      ReplaceAll(strPlain, FUNC_Quote("/tmp/Program.bin"), FUNC_Quote(pszHostile)));
            // As the temporary file.
            EXPECT_EQ(LineOf(pfnWriter, pszDev, "/tmp/Program.bin", pszHostile, stCase.ulPartSize, 1, 2),
                      ReplaceAll(strPlain, FUNC_Quote(stCase.pszTmp), FUNC_Quote(pszHostile)));
        }
    }
}

TEST_F(WritersTest, LineThatDoesNotFitIsNeverRun)
{
    const std::string strLong = "/tmp/" + std::string(480, 'p') + "/Program.bin";
    FILE *pfLog = tmpfile();
    ASSERT_NE(pfLog, nullptr);
    g_pfUpdateLog = pfLog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WriteSsd(Dev(UPDATE_SLOT_UIMAGE), strLong.c_str(), "/var/runtime/uImage", 1, 2, 3), -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    g_pfUpdateLog = nullptr;
    fclose(pfLog);
    EXPECT_TRUE(g_vecCmds.empty());
    EXPECT_TRUE(g_vecPauses.empty());
    EXPECT_NE(strOut.find("command line too long"), std::string::npos) << strOut;
}

// The size each partition is measured by: the block device for the lines that copy onto it, the file
// system for the kernel's, none for the lines that write no partition of the disk.
TEST_F(WritersTest, EachPartitionIsMeasuredByHowItTakesItsImage)
{
    const struct {
        uint32_t ulSlot;
        int iKind; // -1: not measured
    } astCases[] = {
        {UPDATE_SLOT_UIMAGE, UPDATE_ROOM_FS},     {UPDATE_SLOT_PROGRAM, UPDATE_ROOM_RAW},
        {UPDATE_SLOT_ACTIVEX, UPDATE_ROOM_RAW},   {UPDATE_SLOT_UBOOT, -1},
        {UPDATE_SLOT_CONFIG, -1},                 {UPDATE_SLOT_BOOTLOGO_ZH, -1},
        {UPDATE_SLOT_BOOTLOGO_EN, -1},            {UPDATE_SLOT_BOOTLOGO_NON, -1},
        {UPDATE_SLOT_NUM, UPDATE_ROOM_FS}, // a device of no slot: the kernel's line
    };
    for (const auto &stCase : astCases) {
        const char *pszDev = stCase.ulSlot < UPDATE_SLOT_NUM ? Dev(stCase.ulSlot) : "/dev/sdz9";
        SCOPED_TRACE(pszDev);
        for (WRITER_PF pfnWriter : {UPDATE_WriteSsd, UPDATE_WriteSsdDirect}) {
            g_vecRoomAsks.clear();
            (void)LineOf(pfnWriter, pszDev, "/tmp/Program.bin", "/tmp/x", 1 << 20, 0, 1);
            if (stCase.iKind < 0) {
                EXPECT_TRUE(g_vecRoomAsks.empty());
            } else {
                ASSERT_EQ(g_vecRoomAsks.size(), 1u);
                EXPECT_EQ(g_vecRoomAsks[0].strDev, pszDev);
                EXPECT_EQ(g_vecRoomAsks[0].iKind, stCase.iKind);
            }
        }
    }
}

// An image larger than its partition is refused before the line runs: the partition keeps what it held.
TEST_F(WritersTest, ImageThatDoesNotFitIsRefusedBeforeThePartitionIsTouched)
{
    const uint64_t ulMiB = 1048576;
    const struct {
        const char *pszName;
        uint32_t ulSlot;
        bool bDirect;
        uint64_t ulPartSize; // what the driver passes (the geometry row's size)
        uint64_t ulRoom;     // what the partition measures
        uint64_t ulLength;
        uint64_t ulToldRoom; // 0: fits
    } astCases[] = {
        {"kernel fits exactly", UPDATE_SLOT_UIMAGE, false, 128 * ulMiB, 30 * ulMiB, 30 * ulMiB, 0},
        {"kernel one byte over", UPDATE_SLOT_UIMAGE, false, 128 * ulMiB, 30 * ulMiB, 30 * ulMiB + 1, 30 * ulMiB},
        {"program over its device", UPDATE_SLOT_PROGRAM, false, 1024 * ulMiB, 16 * ulMiB, 20 * ulMiB, 16 * ulMiB},
        {"program fits a small device", UPDATE_SLOT_PROGRAM, false, 1024 * ulMiB, 1000 * ulMiB, 999 * ulMiB, 0},
        {"direct program over its device", UPDATE_SLOT_PROGRAM, true, 1024 * ulMiB, 16 * ulMiB, 20 * ulMiB,
         16 * ulMiB},
        // The direct copy carries whole MiB of the smaller of the two sizes.
        {"direct program over the copy", UPDATE_SLOT_PROGRAM, true, 8 * ulMiB + 5, 64 * ulMiB, 8 * ulMiB + 1,
         8 * ulMiB},
        {"activex over its device", UPDATE_SLOT_ACTIVEX, false, 128 * ulMiB, 32 * ulMiB, 33 * ulMiB, 32 * ulMiB},
        // The boot loader and the logos write no partition of the disk: nothing to compare.
        {"u-boot", UPDATE_SLOT_UBOOT, false, 64 * ulMiB, 1, 5 * ulMiB, 0},
        {"boot logo", UPDATE_SLOT_BOOTLOGO_NON, true, ulMiB, 1, 5 * ulMiB, 0},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        g_vecCmds.clear();
        g_vecPauses.clear();
        g_bHasRoom = true;
        g_ulRoom = stCase.ulRoom;
        testing::internal::CaptureStdout();
        const int iRet = (stCase.bDirect ? UPDATE_WriteSsdDirect : UPDATE_WriteSsd)(
            Dev(stCase.ulSlot), "/tmp/Program.bin", "/tmp/x.img", stCase.ulPartSize, 4096, stCase.ulLength);
        const std::string strOut = testing::internal::GetCapturedStdout();
        if (stCase.ulToldRoom == 0) {
            EXPECT_EQ(iRet, 0);
            EXPECT_EQ(g_vecCmds.size(), 1u);
            EXPECT_EQ(strOut, "");
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_TRUE(g_vecCmds.empty());
            EXPECT_TRUE(g_vecPauses.empty());
            EXPECT_EQ(strOut, "image of " + std::to_string(stCase.ulLength) + " bytes does not fit " +
                                  Dev(stCase.ulSlot) + ", which takes " + std::to_string(stCase.ulToldRoom) +
                                  " bytes: partition not touched\n");
        }
    }
    // A partition without a size to compare (no block device) is not refused for it.
    g_bHasRoom = false;
    g_vecCmds.clear();
    EXPECT_EQ(UPDATE_WriteSsd(Dev(UPDATE_SLOT_PROGRAM), "/tmp/Program.bin", "/tmp/x.img", ulMiB, 0, 64 * ulMiB), 0);
    EXPECT_EQ(g_vecCmds.size(), 1u);
}

// The zero fill stops at the partition's end when the partition is smaller than the geometry's row.
TEST_F(WritersTest, ZeroFillNeverReachesPastThePartition)
{
    const uint64_t ulMiB = 1048576;
    g_bHasRoom = true;
    g_ulRoom = 1000 * ulMiB;
    EXPECT_EQ(LineOf(UPDATE_WriteSsd, Dev(UPDATE_SLOT_PROGRAM), "/tmp/Program.bin", "/tmp/program.img",
                     1024 * ulMiB, 8192, 2000),
              "dd if=/dev/zero of='/dev/sda8' bs=1000M count=1 2>>/var/log/update.log;/tmp/busybox getfile "
              "'/tmp/Program.bin' 8192 2000 '/tmp/program.img' && dd if='/tmp/program.img' of='/dev/sda8' bs=1M "
              "2>>/var/log/update.log");
    EXPECT_EQ(LineOf(UPDATE_WriteSsdDirect, Dev(UPDATE_SLOT_PROGRAM), "/tmp/Program.bin", "/tmp/program.img",
                     1024 * ulMiB, 8192, 2000),
              "dd if=/dev/zero of='/dev/sda8' bs=1M count=1000 2>>/var/log/update.log;dd if='/tmp/Program.bin' "
              "of='/dev/sda8'  bs=1M count=1000 skip=8192 iflag=skip_bytes 2>>/var/log/update.log");
    // A partition larger than the row keeps the row's fill.
    g_ulRoom = 2048 * ulMiB;
    EXPECT_NE(LineOf(UPDATE_WriteSsdDirect, Dev(UPDATE_SLOT_PROGRAM), "/tmp/Program.bin", "/tmp/program.img",
                     1024 * ulMiB, 8192, 2000)
                  .find("bs=1M count=1024 2>>/var/log/update.log;dd if='/tmp/Program.bin' of='/dev/sda8'  bs=1M "
                        "count=1024 "),
              std::string::npos);
}

// The program lines run by a real shell with stand-in tools: a failing zero fill decides nothing, the
// extraction and the copy decide the try.
TEST_F(WritersTest, ImageCopyNotZeroFillDecidesTheTry)
{
    char szDir[] = "/tmp/writers_fill_XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strDir = szDir;
    // dd and getfile stand-ins: each fails when a file named after its role says so.
    const std::string strTool = strDir + "/tool";
    WriteFile(strTool, "#!/bin/sh\ncase \"$*\" in *if=/dev/zero*) r=zero ;; *getfile*) r=getfile ;; *) r=copy ;; "
                       "esac\necho $r >> '" + strDir + "/calls'\n[ -f '" + strDir + "/'$r.fails ] && exit 1\nexit 0\n");
    ASSERT_EQ(chmod(strTool.c_str(), 0700), 0);
    g_bHasRoom = true;
    g_ulRoom = 1000ULL << 20;
    FUNC_SetSystemHook(nullptr);
    for (WRITER_PF pfnWriter : {UPDATE_WriteSsd, UPDATE_WriteSsdDirect}) {
        FUNC_SetSystemHook(RecordCmd);
        std::string strLine = LineOf(pfnWriter, Dev(UPDATE_SLOT_PROGRAM), "/tmp/Program.bin", "/tmp/program.img",
                                     1ULL << 30, 0, 10);
        strLine = "dd() { '" + strTool + "' \"$@\"; }; " +
                  ReplaceAll(ReplaceAll(strLine, "/tmp/busybox", "'" + strTool + "'"), "/var/log/", strDir + "/");
        const bool bDirect = pfnWriter == UPDATE_WriteSsdDirect;
        const struct {
            const char *pszFails; // the step that fails, or ""
            int iStatus;
            const char *pszCalls;
        } astCases[] = {
            {"", 0, bDirect ? "zero copy " : "zero getfile copy "},
            {"zero", 0, bDirect ? "zero copy " : "zero getfile copy "},
            {"copy", 1, bDirect ? "zero copy " : "zero getfile copy "},
            {"getfile", bDirect ? 0 : 1, bDirect ? "zero copy " : "zero getfile "},
        };
        for (const auto &stCase : astCases) {
            SCOPED_TRACE(std::string(bDirect ? "direct / " : "") + stCase.pszFails);
            for (const char *pszStep : {"zero", "copy", "getfile"}) {
                unlink((strDir + "/" + pszStep + ".fails").c_str());
            }
            unlink((strDir + "/calls").c_str());
            if (*stCase.pszFails != '\0') {
                WriteFile(strDir + "/" + stCase.pszFails + ".fails", "");
            }
            FUNC_SetSystemHook(nullptr);
            EXPECT_EQ(FUNC_System(strLine.c_str()), stCase.iStatus);
            std::string strCalls = ReadFile(strDir + "/calls");
            for (char &c : strCalls) {
                c = c == '\n' ? ' ' : c;
            }
            EXPECT_EQ(strCalls, stCase.pszCalls);
        }
    }
    FUNC_SetSystemHook(RecordCmd);
    std::filesystem::remove_all(strDir);
}

// A package cut short after its check: an entry it no longer holds whole is never written, and a cut
// made while a line runs fails that write; neither is tried again. The configuration partition does
// not read the package.
class CutPackageTest : public WritersTest {
protected:
    void SetUp() override
    {
        WritersTest::SetUp();
        ASSERT_NE(mkdtemp(m_szDir), nullptr);
        m_strPkg = std::string(m_szDir) + "/Program.bin";
        Resize(10000);
    }
    void TearDown() override
    {
        unlink(m_strPkg.c_str());
        rmdir(m_szDir);
        WritersTest::TearDown();
    }
    void Resize(off_t lSize) const
    {
        FILE *pf = fopen(m_strPkg.c_str(), "w");
        ASSERT_NE(pf, nullptr);
        fclose(pf);
        ASSERT_EQ(truncate(m_strPkg.c_str(), lSize), 0);
    }
    char m_szDir[32] = "/tmp/writers_cut_XXXXXX";
    std::string m_strPkg;
};

std::string g_strCutPath; // the package that the next command line cuts to 100 bytes
int CutWhileRunning(const char *pszCmd)
{
    g_vecCmds.emplace_back(pszCmd);
    if (!g_strCutPath.empty()) {
        EXPECT_EQ(truncate(g_strCutPath.c_str(), 100), 0);
    }
    return 0;
}

TEST_F(CutPackageTest, EntryThatThePackageHoldsIsWritten)
{
    for (WRITER_PF pfnWriter : {UPDATE_WriteSsd, UPDATE_WriteSsdDirect}) {
        g_vecCmds.clear();
        EXPECT_EQ(pfnWriter(Dev(UPDATE_SLOT_PROGRAM), m_strPkg.c_str(), "/tmp/program.img", 1 << 20, 4096, 5904), 0);
        EXPECT_EQ(g_vecCmds.size(), 1u);
    }
}

TEST_F(CutPackageTest, EntryPastTheEndIsNotWritten)
{
    const struct {
        uint32_t ulSlot;
        bool bDirect;
    } astCases[] = {{UPDATE_SLOT_UIMAGE, false}, {UPDATE_SLOT_PROGRAM, false}, {UPDATE_SLOT_PROGRAM, true},
                    {UPDATE_SLOT_ACTIVEX, false}, {UPDATE_SLOT_UBOOT, false}, {UPDATE_SLOT_BOOTLOGO_EN, true}};
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(Dev(stCase.ulSlot));
        g_vecCmds.clear();
        g_vecPauses.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ((stCase.bDirect ? UPDATE_WriteSsdDirect : UPDATE_WriteSsd)(Dev(stCase.ulSlot), m_strPkg.c_str(),
                                                                            "/tmp/x.img", 1 << 20, 4096, 5905),
                  -1);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(g_vecCmds.empty());
        EXPECT_TRUE(g_vecPauses.empty());
        EXPECT_EQ(strOut, "package " + m_strPkg +
                              " was cut to 10000 bytes: its entry at 4096 of 5905 bytes is not whole, " +
                              Dev(stCase.ulSlot) + " not written\n");
    }
    // The configuration partition is made anew, whatever the package holds.
    g_vecCmds.clear();
    EXPECT_EQ(UPDATE_WriteSsd(Dev(UPDATE_SLOT_CONFIG), m_strPkg.c_str(), "/tmp/config.img", 1, 4096, 99999), 0);
    EXPECT_EQ(g_vecCmds.size(), 1u);
}

TEST_F(CutPackageTest, CutWhileTheLineRunsFailsTheWrite)
{
    FUNC_SetSystemHook(CutWhileRunning);
    g_strCutPath = m_strPkg;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WriteSsdDirect(Dev(UPDATE_SLOT_PROGRAM), m_strPkg.c_str(), "/tmp/program.img", 1 << 20, 4096,
                                    5904),
              -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    g_strCutPath.clear();
    EXPECT_EQ(g_vecCmds.size(), 1u);
    EXPECT_TRUE(g_vecPauses.empty());
    EXPECT_EQ(strOut, "package " + m_strPkg +
                          " was cut to 100 bytes while /dev/sda8 was written: its entry at 4096 of 5904 bytes is not "
                          "whole\n");
}

// A package that is not there is left to the line, whose tools fail on it.
TEST_F(CutPackageTest, MissingPackageIsLeftToTheLine)
{
    EXPECT_EQ(UPDATE_WriteSsd(Dev(UPDATE_SLOT_UIMAGE), (m_strPkg + ".none").c_str(), "/var/runtime/uImage", 1, 4096,
                              5905),
              0);
    EXPECT_EQ(g_vecCmds.size(), 1u);
}

// The form that keeps the status of the essential steps over the clean-up, run by a real shell on
// harmless commands in a scratch directory.
TEST(WriterCommandForm, EssentialStepsDecideCleanUpAlwaysRuns)
{
    char szDir[] = "/tmp/writers_form_XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    FUNC_SetSystemHook(nullptr);
    const std::string strA = FUNC_Quote(std::string(szDir) + "/a");
    const std::string strB = FUNC_Quote(std::string(szDir) + "/b");
    struct {
        std::string strLine;
        int iStatus;
        bool bEssentialTail; // the step after the failing one ran
    } astCases[] = {
        // A failed first step: later essential steps do not run, the clean-up does, the line fails.
        {"{ false && touch " + strA + UPDATE_CMD_KEEP_STATUS + "touch " + strB + UPDATE_CMD_GIVE_STATUS, 1, false},
        // The status is that of the step that failed, not of the clean-up.
        {"{ true && sh -c 'exit 3' && touch " + strA + UPDATE_CMD_KEEP_STATUS + "touch " + strB + "; true" +
             UPDATE_CMD_GIVE_STATUS,
         3, false},
        // All essential steps good: a failing clean-up does not fail the line.
        {"{ true && touch " + strA + UPDATE_CMD_KEEP_STATUS + "false; touch " + strB + UPDATE_CMD_GIVE_STATUS, 0,
         true},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.strLine);
        unlink((std::string(szDir) + "/a").c_str());
        unlink((std::string(szDir) + "/b").c_str());
        EXPECT_EQ(FUNC_System(stCase.strLine.c_str()), stCase.iStatus);
        EXPECT_EQ(access((std::string(szDir) + "/a").c_str(), F_OK) == 0, stCase.bEssentialTail);
        EXPECT_EQ(access((std::string(szDir) + "/b").c_str(), F_OK), 0);
    }
    unlink((std::string(szDir) + "/a").c_str());
    unlink((std::string(szDir) + "/b").c_str());
    rmdir(szDir);
}

} // namespace
