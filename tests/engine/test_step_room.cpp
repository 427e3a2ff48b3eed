// The room pass of an installation step: every image the step writes from the package is held against
// its partition before the first partition is touched, so that a step writes all its images or none.
// The partitions' sizes come from a hook and every command line goes to a recording hook: nothing here
// measures, mounts or writes a device.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "image_loop.h"
#include "update.h"
#include "writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MIB = 1048576;

std::vector<std::string> g_vecCmds;
int RecordCmd(const char *pszCmd)
{
    g_vecCmds.emplace_back(pszCmd);
    return 0;
}

// The partitions measured, in turn, and their sizes: a device not in the map has no size to compare.
std::vector<std::string> g_vecAsked;
std::map<std::string, uint64_t> g_mapRoom;
int RoomOf(const char *pszDev, int iKind, uint64_t *pulRoom)
{
    (void)iKind;
    g_vecAsked.emplace_back(pszDev);
    auto it = g_mapRoom.find(pszDev);
    if (it == g_mapRoom.end()) {
        return 1;
    }
    *pulRoom = it->second;
    return 0;
}

// The images of the standard package by entry: boot loader 1, kernel 3, program 4, activex 5, the
// logos 6, 7 and 10; the configuration partition's entry 2 is absent, as its line reads none.
const std::map<uint64_t, uint32_t> g_mapEntryLength = {
    {1, 64 * 1024},       {3, 3 * MIB + 12345}, {4, 5 * MIB + 777}, {5, 300 * 1024 + 5},
    {6, 20000},           {7, 20000},           {10, 20000},
};
constexpr uint32_t PROGRAM_LEN = 5 * MIB + 777;

class StepRoomTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
        FUNC_SetSystemHook(RecordCmd);
        UPDATE_SetRoomHook(RoomOf);
        ASSERT_NE(mkdtemp(m_szDir), nullptr);
        // A package that is not there: the writer leaves it to its line, which the hook records.
        m_strPkg = std::string(m_szDir) + "/Program.bin";
        Reset();
    }
    void Reset()
    {
        g_vecCmds.clear();
        g_vecAsked.clear();
        // Partitions as the device has them: all large enough.
        g_mapRoom = {{"/dev/sda3", 30 * MIB}, {"/dev/sda8", 1024 * MIB}, {"/dev/sda6", 32 * MIB},
                     {"/dev/sda1", 8 * MIB},  {"/dev/sda7", 32 * MIB}};
        memset(m_astEntry, 0, sizeof(m_astEntry));
        uint32_t ulOffset = 4096;
        for (const auto &stEntry : g_mapEntryLength) {
            m_astEntry[stEntry.first].FileOffset = ulOffset;
            m_astEntry[stEntry.first].FileLength = stEntry.second;
            ulOffset += stEntry.second;
        }
        m_stTask.pstOption = &m_stOption;
        m_stTask.pszBinFile = m_strPkg.c_str();
        m_stTask.pstFileStruct = m_astEntry;
        m_stTask.ulFileNum = 16;
    }
    void TearDown() override
    {
        rmdir(m_szDir);
        UPDATE_SetRoomHook(nullptr);
        FUNC_SetSystemHook(nullptr);
    }

    // Runs the pass over the step ulMask named pszStep on the model pszModel; its output in *pstrOut.
    int Check(uint64_t ulMask, const char *pszStep, const char *pszModel, std::string *pstrOut)
    {
        m_stTask.ulTaskMask = ulMask;
        m_stTask.pszImageName = pszStep;
        testing::internal::CaptureStdout();
        const int iRet = UPDATE_CheckStepRoom(&m_stTask, ulMask, pszModel);
        *pstrOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    char m_szDir[32] = "/tmp/step_room_XXXXXX";
    std::string m_strPkg;
    UPDATE_OPTION_S m_stOption {};
    UPDATE_FILE_S m_astEntry[16];
    UPDATE_TASK_S m_stTask {};
};

std::string Refusal(uint64_t ulLength, const char *pszDev, uint64_t ulRoom, const char *pszStep)
{
    return "image of " + std::to_string(ulLength) + " bytes does not fit " + pszDev + ", which takes " +
           std::to_string(ulRoom) + " bytes: partition not touched\n" + pszStep +
           ": an image does not fit its partition, none of the step's images written.\n";
}

// The "All.bin" step of the board (kernel, program, activex) and single-image steps, with partitions
// of other sizes than the geometry's rows.
TEST_F(StepRoomTest, EveryImageOfTheStepIsHeldAgainstItsPartition)
{
    const uint64_t ulAll = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX;
    const struct {
        const char *pszName;
        uint64_t ulMask;
        const char *pszStep;
        const char *pszModel;
        std::map<std::string, uint64_t> mapRoom; // changed sizes (0: no size to compare)
        std::vector<std::string> vecAsked;       // partitions measured, in order
        const char *pszRefusedDev;               // nullptr: the step may be written
        uint64_t ulLength;                       // the refused image's length
        uint64_t ulToldRoom;                     // and the room it was told to have
    } astCases[] = {
        // The fault this pass mends: the kernel comes first, the small program partition second.
        {"all, program partition of 4 MiB", ulAll, "All.bin", "SIM-NVR-X86", {{"/dev/sda8", 4 * MIB}},
         {"/dev/sda3", "/dev/sda8"}, "/dev/sda8", PROGRAM_LEN, 4 * MIB},
        {"all, the extracting writer of the model family", ulAll, "All.bin", "RCX740-64", {{"/dev/sda8", 4 * MIB}},
         {"/dev/sda3", "/dev/sda8"}, "/dev/sda8", PROGRAM_LEN, 4 * MIB},
        {"all, the last image does not fit", ulAll, "All.bin", "SIM-NVR-X86", {{"/dev/sda6", 300 * 1024}},
         {"/dev/sda3", "/dev/sda8", "/dev/sda6"}, "/dev/sda6", 300 * 1024 + 5, 300 * 1024},
        {"all, kernel file system too small", ulAll, "All.bin", "SIM-NVR-X86", {{"/dev/sda3", 2 * MIB}},
         {"/dev/sda3"}, "/dev/sda3", 3 * MIB + 12345, 2 * MIB},
        // Partitions smaller than their rows that still hold their images are written.
        {"all, partitions smaller than their rows", ulAll, "All.bin", "SIM-NVR-X86",
         {{"/dev/sda3", 3 * MIB + 12345}, {"/dev/sda8", 16 * MIB}, {"/dev/sda6", 1 * MIB}},
         {"/dev/sda3", "/dev/sda8", "/dev/sda6"}, nullptr, 0, 0},
        {"all, no partition with a size", ulAll, "All.bin", "SIM-NVR-X86",
         {{"/dev/sda3", 0}, {"/dev/sda8", 0}, {"/dev/sda6", 0}}, {"/dev/sda3", "/dev/sda8", "/dev/sda6"}, nullptr,
         0, 0},
        // The direct copy carries whole MiB of the partition: 6 MiB less a byte carries 5 MiB, short of the
        // image; the family's extraction copies the whole file, which fits.
        {"program, direct copy short of the image", UPDATE_TYPE_PROGRAM, "Program.bin", "SIM-NVR-X86",
         {{"/dev/sda8", 6 * MIB - 1}}, {"/dev/sda8"}, "/dev/sda8", PROGRAM_LEN, 5 * MIB},
        {"program, extracted copy in the same partition", UPDATE_TYPE_PROGRAM, "Program.bin", "RCX740-128",
         {{"/dev/sda8", 6 * MIB - 1}}, {"/dev/sda8"}, nullptr, 0, 0},
        {"uImage alone", UPDATE_TYPE_UIMAGE, "uImage.bin", "SIM-NVR-X86", {{"/dev/sda3", 3 * MIB}}, {"/dev/sda3"},
         "/dev/sda3", 3 * MIB + 12345, 3 * MIB},
        // Steps whose lines write no partition of the disk, or read no entry, are not measured.
        {"u-boot", UPDATE_TYPE_UBOOT, "Uboot.bin", "SIM-NVR-X86", {{"/dev/sda1", 1}}, {}, nullptr, 0, 0},
        {"config", UPDATE_TYPE_CONFIG, "Config.bin", "SIM-NVR-X86", {{"/dev/sda7", 1}}, {}, nullptr, 0, 0},
        {"boot logos", UPDATE_TYPE_BOOTLOGO, "Bootlog.bin", "SIM-NVR-X86",
         {{"/dev/bootlogo_zh", 1}, {"/dev/bootlogo_en", 1}, {"/dev/bootlogo_non", 1}}, {}, nullptr, 0, 0},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        Reset();
        for (const auto &stRoom : stCase.mapRoom) {
            if (stRoom.second == 0) {
                g_mapRoom.erase(stRoom.first);
            } else {
                g_mapRoom[stRoom.first] = stRoom.second;
            }
        }
        std::string strOut;
        const int iRet = Check(stCase.ulMask, stCase.pszStep, stCase.pszModel, &strOut);
        EXPECT_EQ(g_vecAsked, stCase.vecAsked);
        EXPECT_TRUE(g_vecCmds.empty()) << g_vecCmds.front();
        if (stCase.pszRefusedDev == nullptr) {
            EXPECT_EQ(iRet, 0);
            EXPECT_EQ(strOut, "");
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_EQ(strOut, Refusal(stCase.ulLength, stCase.pszRefusedDev, stCase.ulToldRoom, stCase.pszStep));
        }
    }
}

// The pass and the writer hold an image to the same rule: what the pass lets through, the writer
// writes; what it refuses, the writer refuses too, without running its line.
TEST_F(StepRoomTest, PassAndWriterAgree)
{
    for (uint64_t ulRoom : {4 * MIB, 5 * MIB, 6 * MIB - 1, 6 * MIB, 1024 * MIB}) {
        for (bool bFamily : {false, true}) {
            SCOPED_TRACE(std::to_string(ulRoom) + (bFamily ? " family" : ""));
            g_mapRoom["/dev/sda8"] = ulRoom;
            std::string strOut;
            const int iPass = Check(UPDATE_TYPE_PROGRAM, "Program.bin", bFamily ? "RCX740-32" : "Unknown", &strOut);
            g_vecCmds.clear();
            testing::internal::CaptureStdout();
            const int iWrite = (bFamily ? UPDATE_WriteSsd : UPDATE_WriteSsdDirect)(
                "/dev/sda8", m_strPkg.c_str(), "/tmp/program.img", g_pstUpdateInfo->pstGeometry[5].ulSize,
                m_astEntry[4].FileOffset, m_astEntry[4].FileLength);
            (void)testing::internal::GetCapturedStdout();
            EXPECT_EQ(iWrite, iPass);
            EXPECT_EQ(g_vecCmds.size(), iPass == 0 ? 1u : 0u);
        }
    }
}

} // namespace
