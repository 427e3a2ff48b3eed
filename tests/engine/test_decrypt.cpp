// Decryption orchestration: the split of the program entry, the key-factor file, the runs' command
// lines and what the orchestration refuses to run.
#include "accept.h"
#include "dec.h"
#include "decrypt.h"
#include "devinfo.h"
#include "engine.h"
#include "package.h"
#include "test_util.h"
#include "update.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Hooks take this lock before they touch the recordings below, since runs may overlap. The tests
// read those without it, after UPDATE_DecryptBin has returned.
std::mutex s_mutexCmds;
std::vector<std::string> s_vecCmds;
std::string s_strKeyFac; // the key-factor file as the runs would have found it
// How many of the coming runs report failure; zero or less means that they succeed.
int s_iFailCalls = 0;

// Takes the place of the command runner: it notes the command and copies the key-factor file,
// which is gone by the time the test can look. Each run overwrites the copy, so the last one
// stays.
int RecordRun(const char *pszCmd)
{
    std::lock_guard<std::mutex> lock(s_mutexCmds);
    s_vecCmds.emplace_back(pszCmd);
    FILE *pf = fopen(DEC_KEYFAC_FILE, "rb");
    if (pf != nullptr) {
        char acBuf[4096];
        // The length comes from fread, so the zero bytes inside the records are kept.
        s_strKeyFac.assign(acBuf, fread(acBuf, 1, sizeof(acBuf), pf));
        fclose(pf);
    }
    // The counter drops on each call: starting from 1, the first run returns 1 and those after it
    // return 0.
    return s_iFailCalls-- > 0 ? 1 : 0;
}

// Builds a table entry with the unused name bytes at zero. A name that is too long is cut but
// still terminated.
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
        // The lock is held for the whole test. It has a file of its own, because the key-factor
        // file is created and deleted while a test runs.
        m_iLock = open("/var/tmp/.update_keyfac_test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(m_iLock, 0);
        ASSERT_EQ(flock(m_iLock, LOCK_EX), 0);
        s_vecCmds.clear();
        s_strKeyFac.clear();
        s_iFailCalls = 0;
        // From here on commands are recorded and none reaches a shell.
        FUNC_SetSystemHook(RecordRun);
    }
    void TearDown() override
    {
        FUNC_SetSystemHook(nullptr);
        // The file is removed before the lock is given up, so the next process does not start with
        // this one's key material.
        unlink(DEC_KEYFAC_FILE);
        // Closing the only descriptor releases the flock.
        close(m_iLock);
    }
    int m_iLock = -1;
};

// Units are dealt out evenly and the remainder goes one each to the first parts: 7 units give 2,
// 2, 2, 1 and 9 give 3, 2, 2, 2. Bytes beyond the last whole unit belong to no part, so an entry
// of just 5 bytes gives four empty parts.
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
            // A task only points to its entry, so the caller provides the storage that the split
            // fills.
            astTask[k].pstFile = &astFile[k];
        }
        const UPDATE_FILE_S stProgram = Entry("program.img", 8192, stCase.ulUnits * DEC_UNIT_LEN + stCase.ulTailBytes);
        EXPECT_EQ(UPDATE_SplitProgramParts(astTask, &stProgram), 0);
        // Each part must start where the one before ends. An empty part still gets that offset:
        // with 3 units the fourth sits at 8192 + 196608 = 204800 with length 0.
        uint32_t ulOffset = 8192;
        for (int k = 0; k < 4; ++k) {
            EXPECT_STREQ(astFile[k].FileName, "program.img");
            EXPECT_EQ(astFile[k].FileOffset, ulOffset) << stCase.ulUnits << " part " << k;
            EXPECT_EQ(astFile[k].FileLength, stCase.aulPartUnits[k] * DEC_UNIT_LEN) << stCase.ulUnits << " part " << k;
            ulOffset += astFile[k].FileLength;
        }
    }
}

// U-Boot and the kernel are one run each and the program entry is four, which makes six. The blank
// in the package path shows that it reaches the command line as one quoted word.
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
    // The runs finish in no fixed order, so they are sorted by what follows " -p ". Comparing the
    // length first makes this a numeric order; by text alone 1088 would come before 128.
    std::sort(s_vecCmds.begin(), s_vecCmds.end(), [](const std::string &a, const std::string &b) {
        return a.substr(a.find(" -p ")).size() == b.substr(b.find(" -p ")).size() ? a.substr(a.find(" -p ")) < b.substr(b.find(" -p ")) : a.substr(a.find(" -p ")).size() < b.substr(b.find(" -p ")).size();
    });
    const uint32_t ulProgram = 8192 + 5 * DEC_UNIT_LEN;
    // A record is 192 bytes, a 128-byte name and 64 bytes of key material, and -p is where that
    // material starts: record 0 at 128, record 1 at 192 + 128 = 320, and so on to 5 * 192 + 128 =
    // 1088. The 9 program units split as 3, 2, 2, 2, so the later parts start 3, 5 and 7 units in.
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
    // The 10-character factor is filled up to 64 bytes with DEC_KEY_FILLER.
    std::string strMaterial = strKeyFactor + std::string(64 - strKeyFactor.size(), static_cast<char>(DEC_KEY_FILLER));
    EXPECT_EQ(s_strKeyFac.substr(0, 10), "u-boot.bin");
    EXPECT_EQ(s_strKeyFac.substr(128, 64), strMaterial);
    EXPECT_EQ(s_strKeyFac.substr(192, 6), "uImage");
    EXPECT_EQ(s_strKeyFac.substr(320, 64), strMaterial);
    EXPECT_EQ(s_strKeyFac.substr(384, 17), "program.img-part0");
    EXPECT_EQ(s_strKeyFac.substr(512, 64), strMaterial);
    // Record 3 is part 1. Its material is not the plain factor, and the second half of its 64
    // bytes, from 736 on, is zero.
    EXPECT_NE(s_strKeyFac.substr(704, 32), strMaterial.substr(0, 32));
    EXPECT_EQ(s_strKeyFac.substr(736, 32), std::string(32, '\0'));

    // The key material does not stay on the disk.
    EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);
}

// The mode has to be read from inside the hook, since the file exists only while the runs are
// going.
TEST_F(DecryptTest, KeyFactorFileIsTheOwnersOnly)
{
    // The hook is a plain function pointer, so a static member function serves where a capturing
    // lambda would not convert.
    struct MODE_HOOK_S {
        static int Run(const char *)
        {
            struct stat st {};
            std::lock_guard<std::mutex> lock(s_mutexCmds);
            // The mask removes the file-type bits and leaves the permissions. The result is stored
            // as decimal text, so the comparison below converts 0600 in the same way.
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
    // One run for U-Boot and one for each of the two program units; the 10 bytes left over add
    // none.
    EXPECT_EQ(s_vecCmds.size(), 3u);
    for (const std::string &strCmd : s_vecCmds) {
        EXPECT_EQ(strCmd.find(" -L 0 "), std::string::npos) << strCmd;
    }
}

// The table stops after U-Boot. The count passed in must keep the call from reading the kernel and
// program entries that would come at positions 3 and 4.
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
    // The two entries do not overlap by their lengths; the refusal comes from the sample that lies
    // past the kernel's end.
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), -1);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("overlap, package refused"), std::string::npos) << strOut;
    EXPECT_TRUE(s_vecCmds.empty());
    // A refused package leaves no key material on the disk either.
    EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);

    // Overlapping ranges are refused as well.
    vecTable[4].FileOffset = ulKernelOfs + ulKernelLen - 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(s_vecCmds.empty());

    // Entries end to end share no byte: the program's first stride is touched only at its first byte.
    for (uint32_t ulGap : {0u, 34u, 36u, DEC_SAMPLE_STRIDE}) {
        // The recordings add up over calls, so they are cleared to count each gap's six runs
        // separately.
        s_vecCmds.clear();
        // The gaps 34 and 36 lie on either side of the refused 35. With 34 the program's first
        // byte comes just before the kernel's last sample, and with 36 just after it, so no byte
        // is used twice.
        vecTable[4].FileOffset = ulKernelOfs + ulKernelLen + ulGap;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_DecryptBin("/tmp/Program.bin", vecTable.size(), vecTable.data(), "key"), 0) << ulGap;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s_vecCmds.size(), 6u);
    }
}

// Whichever run reaches the hook first gets the failure. The other five are still started, and the
// call reports -1 once they are done.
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
    // The key-factor file is removed after a failure as well as after a success.
    EXPECT_NE(access(DEC_KEYFAC_FILE, F_OK), 0);
}

// The package as the packager enciphers it, with head fields 0, 2 and 4 of 60 characters each: the
// key factor is their first 64 characters (field 0 and four of field 2), the key material takes no
// filler, and the tool's runs decipher exactly what the packager enciphered.
class PackagerKeyTest : public DecryptTest {
protected:
    void SetUp() override
    {
        DecryptTest::SetUp();
        char szDir[] = "/tmp/decrypt_pkg_XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
        m_stSavedPaths = g_stDevinfoPaths;
        m_strBoard = m_strDir + "/board_type";
        m_strVersion = m_strDir + "/version";
        g_stDevinfoPaths.pszBoardType = m_strBoard.c_str();
        g_stDevinfoPaths.pszVersionFile = m_strVersion.c_str();
        g_stDevinfoPaths.pszVersionAlt = m_strVersion.c_str();
        test_util::WriteFile(m_strBoard, "SIM-NVR-X86\n");
        test_util::WriteFile(m_strVersion, "PUB: B0102P02\nNEW: V1\nINN: NVRX86SIMSTD01-V1.0.0\nBUILD: 2019-03-07\n");
        memset(g_szKeyFactor, 0, sizeof(g_szKeyFactor));
        memset(g_szEncryptFlag, 0, sizeof(g_szEncryptFlag));
        FUNC_SetSystemHook(RunWithTheBuiltTool);
    }
    void TearDown() override
    {
        g_stDevinfoPaths = m_stSavedPaths;
        g_ulFileNum = 0;
        memset(g_szKeyFactor, 0, sizeof(g_szKeyFactor));
        memset(g_szEncryptFlag, 0, sizeof(g_szEncryptFlag));
        std::filesystem::remove_all(m_strDir);
        DecryptTest::TearDown();
    }

    // The runs start this build's executable where the device has it at /tmp/busybox.
    static int RunWithTheBuiltTool(const char *pszCmd)
    {
        std::string strCmd = pszCmd;
        const std::string strBusybox = "/tmp/busybox ";
        if (strCmd.rfind(strBusybox, 0) != 0) {
            return -1;
        }
        strCmd = std::string(UPDATE_BINARY) + " " + strCmd.substr(strBusybox.size()) + " >/dev/null";
        const int iStatus = system(strCmd.c_str());
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }

    // Builds the package with the packager; returns its "key=value" verification lines.
    std::string Build(const std::string &strOut, const std::string &strEncrypt)
    {
        const std::string strMkpackage =
            std::filesystem::path(UPDATE_BINARY).parent_path().string() + "/tools/mkpackage";
        const std::string strKey = m_strDir + "/key.pem";
        const std::string strCmd = "{ [ -f " + strKey + " ] || " + strMkpackage + " genkey -o " + strKey + " -p " +
                                   m_strDir + "/pub_key -b 1024; } >/dev/null && " + strMkpackage + " build -d " +
                                   m_strDir + "/Program.ini -o " + strOut + " -k " + strKey +
                                   " --set package.encrypt=" + strEncrypt + " >/dev/null && " + strMkpackage +
                                   " verify " + strOut;
        return test_util::ReadCommand(strCmd);
    }

    static std::string Value(const std::string &strLines, const std::string &strKey)
    {
        const size_t ulAt = strLines.find("\n" + strKey + "=");
        if (ulAt == std::string::npos) {
            return "<no " + strKey + ">";
        }
        const size_t ulStart = ulAt + strKey.size() + 2;
        return strLines.substr(ulStart, strLines.find('\n', ulStart) - ulStart);
    }

    std::string m_strDir, m_strBoard, m_strVersion;
    DEVINFO_PATHS_S m_stSavedPaths{};
};

TEST_F(PackagerKeyTest, KeyFactorOfSixtyFourCharacters)
{
    std::string strField0 = "NVRX86SIMSTD01-";
    while (strField0.size() < 60) {
        strField0 += static_cast<char>('a' + strField0.size() % 26);
    }
    std::string strField2, strField4;
    for (int i = 0; i < 60; ++i) {
        strField2 += static_cast<char>('A' + i % 26);
        strField4 += static_cast<char>('0' + i % 10);
    }
    test_util::WriteFile(m_strDir + "/Program.ini",
                         "[package]\ninner_version = " + strField0 + "\nfield1 = 0\npub_version = " + strField2 +
                             "\nfield4 = " + strField4 + "\ncompat = SIM-NVR-X86$\n"
                             "[entry 1]\nname = u-boot.bin\nsize = 131072\nfill = random:1\n"
                             "[entry 3]\nname = uImage\nsize = 200000\nfill = random:2\n"
                             "[entry 4]\nname = program.img\nsize = 600000\nfill = random:3\n");
    const std::string strPkg = m_strDir + "/Program.bin";
    const std::string strPlain = m_strDir + "/plain.bin";
    const std::string strVerify = Build(strPkg, "ECI");
    ASSERT_EQ(Value(strVerify, "field5"), "ECI") << strVerify;
    ASSERT_EQ(Value(Build(strPlain, ""), "field5"), "");

    // Acceptance of the enciphered package's head gives the packager's key factor.
    char szHead[256] = {};
    char szList[1280] = {};
    const std::string strHead = test_util::ReadFile(strPkg);
    ASSERT_GE(strHead.size(), 4096u);
    memcpy(szHead, strHead.data(), sizeof(szHead));
    memcpy(szList, strHead.data() + 256, sizeof(szList));
    uint32_t ulCrc = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(UPDATE_CheckUpdateValid(1, 0, 0x63, szHead, szList, &ulCrc), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(g_szKeyFactor), strField0 + strField2.substr(0, 4));
    EXPECT_EQ(std::string(g_szKeyFactor), Value(strVerify, "key_factor"));
    EXPECT_STREQ(g_szEncryptFlag, "ECI");

    // The runs decipher the three entries into what the plain package holds.
    std::unique_ptr<UPDATE_FILE_S, void (*)(void *)> pstTable(UPDATE_GetPartition(strPkg.c_str()), free);
    ASSERT_TRUE(pstTable);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecryptBin(strPkg.c_str(), g_ulFileNum, pstTable.get(), g_szKeyFactor), 0);
    testing::internal::GetCapturedStdout();
    std::unique_ptr<UPDATE_FILE_S, void (*)(void *)> pstPlainTable(UPDATE_GetPartition(strPlain.c_str()), free);
    ASSERT_TRUE(pstPlainTable);
    const std::string strDeciphered = test_util::ReadFile(strPkg);
    const std::string strWant = test_util::ReadFile(strPlain);
    for (int i : {1, 3, 4}) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const UPDATE_FILE_S &stEntry = pstTable.get()[i];
        const UPDATE_FILE_S &stPlain = pstPlainTable.get()[i];
        ASSERT_GT(stEntry.FileLength, 0u);
        EXPECT_TRUE(strDeciphered.substr(stEntry.FileOffset, stEntry.FileLength) ==
                    strWant.substr(stPlain.FileOffset, stPlain.FileLength));
    }
}

} // namespace
