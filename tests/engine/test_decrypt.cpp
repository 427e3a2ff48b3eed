// Decryption orchestration: the split of the program entry, the key-factor file, the runs' command
// lines and what the orchestration refuses to run.
#include "dec.h"
#include "decrypt.h"
#include "engine.h"
#include "update.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex s_mutexCmds;
std::vector<std::string> s_vecCmds;
std::string s_strKeyFac; // the key-factor file as the runs would have found it
int s_iFailCalls = 0;

int RecordRun(const char *pszCmd)
{
    std::lock_guard<std::mutex> lock(s_mutexCmds);
    s_vecCmds.emplace_back(pszCmd);
    FILE *pf = fopen(DEC_KEYFAC_FILE, "rb");
    if (pf != nullptr) {
        char acBuf[4096];
        s_strKeyFac.assign(acBuf, fread(acBuf, 1, sizeof(acBuf), pf));
        fclose(pf);
    }
    return s_iFailCalls-- > 0 ? 1 : 0;
}

UPDATE_FILE_S Entry(const char *pszName, uint32_t ulOffset, uint32_t ulLength)
{
    UPDATE_FILE_S stEntry{};
    snprintf(stEntry.FileName, sizeof(stEntry.FileName), "%s", pszName);
    stEntry.FileOffset = ulOffset;
    stEntry.FileLength = ulLength;
    return stEntry;
}

// The key-factor file has one fixed path: processes of this test binary take turns on it.
class DecryptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PART_GetUpdateInfo(&g_pstUpdateInfo), 0);
        m_iLock = open("/var/tmp/.update_keyfac_test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(m_iLock, 0);
        ASSERT_EQ(flock(m_iLock, LOCK_EX), 0);
        s_vecCmds.clear();
        s_strKeyFac.clear();
        s_iFailCalls = 0;
        FUNC_SetSystemHook(RecordRun);
    }
    void TearDown() override
    {
        FUNC_SetSystemHook(nullptr);
        unlink(DEC_KEYFAC_FILE);
        close(m_iLock);
    }
    int m_iLock = -1;
};

TEST(SplitProgram, WholeUnitsLargerPartsFirst)
{
    struct {
        uint32_t ulUnits;
        uint32_t ulTailBytes;
        uint32_t aulPartUnits[4];
    } astCase[] = {
        {4, 0, {1, 1, 1, 1}}, {7, 100, {2, 2, 2, 1}}, {3, 0, {1, 1, 1, 0}}, {0, 5, {0, 0, 0, 0}}, {9, 65535, {3, 2, 2, 2}},
    };
    for (const auto &stCase : astCase) {
        UPDATE_FILE_S astFile[4] = {};
        DEC_TASK_S astTask[4] = {};
        for (int k = 0; k < 4; ++k) {
            astTask[k].pstFile = &astFile[k];
        }
        const UPDATE_FILE_S stProgram = Entry("program.img", 8192, stCase.ulUnits * DEC_UNIT_LEN + stCase.ulTailBytes);
        EXPECT_EQ(UPDATE_SplitProgramParts(astTask, &stProgram), 0);
        uint32_t ulOffset = 8192;
        for (int k = 0; k < 4; ++k) {
            EXPECT_STREQ(astFile[k].FileName, "program.img");
            EXPECT_EQ(astFile[k].FileOffset, ulOffset) << stCase.ulUnits << " part " << k;
            EXPECT_EQ(astFile[k].FileLength, stCase.aulPartUnits[k] * DEC_UNIT_LEN) << stCase.ulUnits << " part " << k;
            ulOffset += astFile[k].FileLength;
        }
    }
}

TEST_F(DecryptTest, SixRunsWithTheirRecordsAndQuotedPackagePath)
{
    std::vector<UPDATE_FILE_S> vecTable = {
        Entry("table", 4096, 10), Entry("u-boot.bin", 8192, 2 * DEC_UNIT_LEN), Entry("config", 0, 0),
        Entry("uImage", 8192 + 2 * DEC_UNIT_LEN, 3 * DEC_UNIT_LEN), Entry("program.img", 8192 + 5 * DEC_UNIT_LEN, 9 * DEC_UNIT_LEN),
    };
    const std::string strKeyFactor(10, 'k');
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/mnt/my usb/Program.bin", vecTable.size(), vecTable.data(), strKeyFactor.c_str()), 0);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(s_vecCmds.size(), 6u);
    std::sort(s_vecCmds.begin(), s_vecCmds.end(), [](const std::string &a, const std::string &b) {
        return a.substr(a.find(" -p ")).size() == b.substr(b.find(" -p ")).size() ? a.substr(a.find(" -p ")) < b.substr(b.find(" -p ")) : a.substr(a.find(" -p ")).size() < b.substr(b.find(" -p ")).size();
    });
    const uint32_t ulProgram = 8192 + 5 * DEC_UNIT_LEN;
    const std::vector<std::string> vecWant = {
        "/tmp/busybox aes_decrypt -f '/mnt/my usb/Program.bin' -s 8192 -L 131072 -S 4096 -K /var/tmp/update_keyfac -p 128",
        "/tmp/busybox aes_decrypt -f '/mnt/my usb/Program.bin' -s 139264 -L 196608 -S 4096 -K /var/tmp/update_keyfac -p 320",
        "/tmp/busybox aes_decrypt -f '/mnt/my usb/Program.bin' -s " + std::to_string(ulProgram) +
            " -L 196608 -S 4096 -K /var/tmp/update_keyfac -p 512",
        "/tmp/busybox aes_decrypt -f '/mnt/my usb/Program.bin' -s " + std::to_string(ulProgram + 3 * DEC_UNIT_LEN) +
            " -L 131072 -S 4096 -K /var/tmp/update_keyfac -p 704",
        "/tmp/busybox aes_decrypt -f '/mnt/my usb/Program.bin' -s " + std::to_string(ulProgram + 5 * DEC_UNIT_LEN) +
            " -L 131072 -S 4096 -K /var/tmp/update_keyfac -p 896",
        "/tmp/busybox aes_decrypt -f '/mnt/my usb/Program.bin' -s " + std::to_string(ulProgram + 7 * DEC_UNIT_LEN) +
            " -L 131072 -S 4096 -K /var/tmp/update_keyfac -p 1088",
    };
    EXPECT_EQ(s_vecCmds, vecWant);

    // Six records: names, then the key material for the whole entries and part 0.
    ASSERT_EQ(s_strKeyFac.size(), 6 * sizeof(KEYFAC_REC_S));
    std::string strMaterial = strKeyFactor + std::string(64 - strKeyFactor.size(), static_cast<char>(DEC_KEY_FILLER));
    EXPECT_EQ(s_strKeyFac.substr(0, 10), "u-boot.bin");
    EXPECT_EQ(s_strKeyFac.substr(128, 64), strMaterial);
    EXPECT_EQ(s_strKeyFac.substr(192, 6), "uImage");
    EXPECT_EQ(s_strKeyFac.substr(320, 64), strMaterial);
    EXPECT_EQ(s_strKeyFac.substr(384, 17), "program.img-part0");
    EXPECT_EQ(s_strKeyFac.substr(512, 64), strMaterial);
    EXPECT_NE(s_strKeyFac.substr(704, 32), strMaterial.substr(0, 32));
    EXPECT_EQ(s_strKeyFac.substr(736, 32), std::string(32, '\0'));

    // The key material does not stay on the disk.
    EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);
}

TEST_F(DecryptTest, KeyFactorFileIsTheOwnersOnly)
{
    struct MODE_HOOK_S {
        static int Run(const char *)
        {
            struct stat st {};
            std::lock_guard<std::mutex> lock(s_mutexCmds);
            s_vecCmds.emplace_back(stat(DEC_KEYFAC_FILE, &st) == 0 ? std::to_string(st.st_mode & 0777) : "missing");
            return 0;
        }
    };
    FUNC_SetSystemHook(MODE_HOOK_S::Run);
    std::vector<UPDATE_FILE_S> vecTable = {Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), ""), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(s_vecCmds.size(), 1u);
    EXPECT_EQ(s_vecCmds[0], std::to_string(0600));
}

TEST_F(DecryptTest, WhatStandsAtTheKeyFactorPathIsNeverWrittenThrough)
{
    // Every user may write /var/tmp: a link or a hard link planted at the key-factor file's name must
    // neither be followed nor have the key material written into its target.
    char szDir[] = "/tmp/keyfac_test.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strVictim = std::string(szDir) + "/victim";
    const std::string strVictimText = "not to be touched";
    enum PLANT_E { PLANT_SYMLINK, PLANT_DANGLING_SYMLINK, PLANT_HARDLINK };
    for (PLANT_E ePlant : {PLANT_SYMLINK, PLANT_DANGLING_SYMLINK, PLANT_HARDLINK}) {
        SCOPED_TRACE(ePlant);
        unlink(strVictim.c_str());
        unlink(DEC_KEYFAC_FILE);
        if (ePlant != PLANT_DANGLING_SYMLINK) {
            FILE *pf = fopen(strVictim.c_str(), "w");
            ASSERT_NE(pf, nullptr);
            fputs(strVictimText.c_str(), pf);
            fclose(pf);
        }
        if (ePlant == PLANT_HARDLINK) {
            ASSERT_EQ(link(strVictim.c_str(), DEC_KEYFAC_FILE), 0);
        } else {
            ASSERT_EQ(symlink(strVictim.c_str(), DEC_KEYFAC_FILE), 0);
        }

        struct LINK_HOOK_S {
            static int Run(const char *)
            {
                struct stat st {};
                std::lock_guard<std::mutex> lock(s_mutexCmds);
                s_vecCmds.emplace_back(lstat(DEC_KEYFAC_FILE, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
                                           ? "own file " + std::to_string(st.st_mode & 0777) + " " +
                                                 std::to_string(st.st_size)
                                           : "not its own file");
                return 0;
            }
        };
        s_vecCmds.clear();
        FUNC_SetSystemHook(LINK_HOOK_S::Run);
        std::vector<UPDATE_FILE_S> vecTable = {Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN)};
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(s_vecCmds.size(), 1u);
        EXPECT_EQ(s_vecCmds[0], "own file " + std::to_string(0600) + " " + std::to_string(sizeof(KEYFAC_REC_S)));

        if (ePlant == PLANT_DANGLING_SYMLINK) {
            EXPECT_NE(access(strVictim.c_str(), F_OK), 0) << "created through the link";
        } else {
            FILE *pf = fopen(strVictim.c_str(), "r");
            ASSERT_NE(pf, nullptr);
            char szBuf[64] = {};
            EXPECT_STREQ(fgets(szBuf, sizeof(szBuf), pf), strVictimText.c_str());
            fclose(pf);
        }
        EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);
    }
    unlink(strVictim.c_str());
    rmdir(szDir);
}

TEST_F(DecryptTest, LinkPlantedWhileTheFileIsMadeIsNeverFollowed)
{
    // Another process plants the link over and over, also between the removal of the old name and the
    // creation of the new file: a call may then fail, but the key material never reaches the target.
    char szDir[] = "/tmp/keyfac_race.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strVictim = std::string(szDir) + "/victim";
    FILE *pf = fopen(strVictim.c_str(), "w");
    ASSERT_NE(pf, nullptr);
    fputs("victim", pf);
    fclose(pf);

    std::atomic<bool> bStop{false};
    std::thread tPlanter([&] {
        while (!bStop.load()) {
            (void)symlink(strVictim.c_str(), DEC_KEYFAC_FILE);
        }
    });
    std::vector<UPDATE_FILE_S> vecTable = {Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN)};
    for (int i = 0; i < 300; ++i) {
        testing::internal::CaptureStdout();
        (void)UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key");
        testing::internal::GetCapturedStdout();
    }
    bStop = true;
    tPlanter.join();

    struct stat st {};
    ASSERT_EQ(stat(strVictim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    unlink(DEC_KEYFAC_FILE);
    unlink(strVictim.c_str());
    rmdir(szDir);
}

TEST_F(DecryptTest, EmptyTasksAreNeverRun)
{
    // A two-unit program entry leaves parts 2 and 3 empty; an empty kernel entry has no task to run.
    std::vector<UPDATE_FILE_S> vecTable = {
        Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN), Entry("c", 0, 0), Entry("uImage", 0, 0),
        Entry("program.img", 8192 + DEC_UNIT_LEN, 2 * DEC_UNIT_LEN + 10),
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_vecCmds.size(), 3u);
    for (const std::string &strCmd : s_vecCmds) {
        EXPECT_EQ(strCmd.find(" -L 0 "), std::string::npos) << strCmd;
    }
}

TEST_F(DecryptTest, OnlyTheEntriesTheTableHolds)
{
    std::vector<UPDATE_FILE_S> vecTable = {Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_vecCmds.size(), 1u);
}

TEST_F(DecryptTest, RangesThatWouldTouchEachOtherAreRefused)
{
    // The kernel's tail is longer than 15 strides: its last sample lies 45 bytes into the 16th stride,
    // 35 bytes past the entry's end. A program entry starting on that very byte would have it as its
    // own first sample: refused before anything runs.
    const uint32_t ulKernelLen = DEC_UNIT_LEN + 15 * DEC_SAMPLE_STRIDE + 10;
    const uint32_t ulKernelOfs = 8192 + DEC_UNIT_LEN;
    std::vector<UPDATE_FILE_S> vecTable = {
        Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN), Entry("c", 0, 0),
        Entry("uImage", ulKernelOfs, ulKernelLen),
        Entry("program.img", ulKernelOfs + ulKernelLen + 35, 4 * DEC_UNIT_LEN),
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("overlap, package refused"), std::string::npos) << strOut;
    EXPECT_TRUE(s_vecCmds.empty());
    EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);

    // Overlapping ranges are refused as well.
    vecTable[4].FileOffset = ulKernelOfs + ulKernelLen - 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(s_vecCmds.empty());

    // Entries end to end share no byte: the program's first stride is touched only at its first byte.
    for (uint32_t ulGap : {0u, 34u, 36u, DEC_SAMPLE_STRIDE}) {
        s_vecCmds.clear();
        vecTable[4].FileOffset = ulKernelOfs + ulKernelLen + ulGap;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), 0) << ulGap;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s_vecCmds.size(), 6u);
    }
}

TEST_F(DecryptTest, OneFailedRunFailsTheCallAfterAllHaveRun)
{
    std::vector<UPDATE_FILE_S> vecTable = {
        Entry("t", 0, 0), Entry("u-boot.bin", 8192, DEC_UNIT_LEN), Entry("c", 0, 0),
        Entry("uImage", 8192 + DEC_UNIT_LEN, DEC_UNIT_LEN), Entry("program.img", 8192 + 2 * DEC_UNIT_LEN, 4 * DEC_UNIT_LEN),
    };
    s_iFailCalls = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_vecCmds.size(), 6u);
    EXPECT_NE(strOut.find("failed!\n"), std::string::npos);
    EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);
}

} // namespace
