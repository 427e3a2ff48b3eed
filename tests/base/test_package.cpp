// The package's entry table, the extraction of one entry and the clearing of the encryption marker, on
// packages built here: head, compatibility list, signature block, entry count, table and bodies.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "test_util.h"
#include "package.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {
Bytes RandomBytes(size_t ulLen, unsigned uiSeed)
{
    std::mt19937 gen(uiSeed);
    Bytes v(ulLen);
    for (auto &uc : v) {
        uc = static_cast<unsigned char>(gen());
    }
    return v;
}

void PutLe32(Bytes &v, size_t ulPos, uint32_t ulValue)
{
    for (int i = 0; i < 4; ++i) {
        v[ulPos + i] = static_cast<unsigned char>(ulValue >> (8 * i));
    }
}

// One entry as the test wants it in the package.
struct ENTRY_S {
    std::string strName;
    Bytes body;
};

// Lays out a package: head text, compatibility list, signature block of a pattern, entry count, table,
// then the bodies one after the other from offset 4096.
Bytes BuildPackage(const std::vector<ENTRY_S> &vEntries, const std::string &strHead = "V1$x$P1$0$kf$ECI$")
{
    size_t ulTableEnd = UPDATE_HEAD_TABLE_OFS + vEntries.size() * sizeof(UPDATE_FILE_S);
    size_t ulPos = std::max<size_t>(UPDATE_HEAD_AREA_LEN, ulTableEnd);
    Bytes pkg(ulPos, 0);
    memcpy(&pkg[0], strHead.data(), std::min<size_t>(strHead.size(), UPDATE_HEAD_VERSION_LEN));
    const char szCompat[] = "RCX-Q900-T12@64$RCX740-32$";
    memcpy(&pkg[UPDATE_HEAD_COMPAT_OFS], szCompat, sizeof(szCompat));
    for (size_t i = 0; i < UPDATE_HEAD_SIGN_LEN; ++i) {
        pkg[UPDATE_HEAD_SIGN_OFS + i] = static_cast<unsigned char>(i * 7 + 1);
    }
    PutLe32(pkg, UPDATE_HEAD_FILENUM_OFS, static_cast<uint32_t>(vEntries.size()));
    for (size_t i = 0; i < vEntries.size(); ++i) {
        UPDATE_FILE_S stFile{};
        strncpy(stFile.FileName, vEntries[i].strName.c_str(), sizeof(stFile.FileName));
        stFile.FileLength = static_cast<uint32_t>(vEntries[i].body.size());
        stFile.FileOffset = vEntries[i].body.empty() ? 0 : static_cast<uint32_t>(ulPos);
        stFile.FlashOffset = static_cast<uint32_t>(0x1000 * i);
        memcpy(&pkg[UPDATE_HEAD_TABLE_OFS + i * sizeof(stFile)], &stFile, sizeof(stFile));
        pkg.insert(pkg.end(), vEntries[i].body.begin(), vEntries[i].body.end());
        ulPos += vEntries[i].body.size();
    }
    return pkg;
}

UPDATE_FILE_S EntryOf(const Bytes &pkg, size_t ulIndex)
{
    UPDATE_FILE_S stFile;
    memcpy(&stFile, &pkg[UPDATE_HEAD_TABLE_OFS + ulIndex * sizeof(stFile)], sizeof(stFile));
    return stFile;
}

bool IsZero(const UPDATE_FILE_S &stFile)
{
    static const UPDATE_FILE_S s_stZero{};
    return memcmp(&stFile, &s_stZero, sizeof(stFile)) == 0;
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/package_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
        m_strPkg = (m_dir / "Program.bin").string();
        m_strOut = (m_dir / "out.bin").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const std::string &strPath, const Bytes &v) const
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
    }
    Bytes Read(const std::string &strPath) const
    {
        std::ifstream in(strPath, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Runs the table read with its console output captured.
    UPDATE_FILE_TABLE_P GetPartition(const std::string &strPath, std::string *pstrOut)
    {
        testing::internal::CaptureStdout();
        UPDATE_FILE_TABLE_P pTable(UPDATE_GetPartition(strPath.c_str()));
        *pstrOut = testing::internal::GetCapturedStdout();
        return pTable;
    }
    int GetBinFile(const std::string &strPkg, uint64_t ulOffset, uint64_t ulLength, const std::string &strOut,
                   std::string *pstrOut)
    {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_GetBinFile(strPkg.c_str(), ulOffset, ulLength, strOut.c_str());
        *pstrOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    fs::path m_dir;
    std::string m_strPkg;
    std::string m_strOut;
};

std::vector<ENTRY_S> FourteenEntries()
{
    std::vector<ENTRY_S> v;
    for (unsigned i = 0; i < 14; ++i) {
        // Entry 9 is absent (no body), like an optional BIOS image.
        v.push_back({"entry" + std::to_string(i) + ".bin", i == 9 ? Bytes{} : RandomBytes(100 + 37 * i, i)});
    }
    return v;
}

// ----- entry table --------------------------------------------------------------------------------

TEST_F(PackageTest, TableOfAGoodPackage)
{
    Bytes pkg = BuildPackage(FourteenEntries());
    Write(m_strPkg, pkg);
    std::string strOut;
    UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
    ASSERT_NE(pTable, nullptr) << strOut;
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(g_ulFileNum, 14u);
    for (size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(memcmp(&pTable.get()[i], &pkg[UPDATE_HEAD_TABLE_OFS + i * 144], 144), 0) << "entry " << i;
    }
    EXPECT_EQ(UPDATE_EntryName(pTable.get()[3]), "entry3.bin");
    EXPECT_EQ(pTable.get()[9].FileLength, 0u);
    // Room up to every index the board record names, all of it absent.
    for (size_t i = 14; i < UPDATE_TABLE_MIN_ENTRIES; ++i) {
        EXPECT_TRUE(IsZero(pTable.get()[i])) << "entry " << i;
    }
}

TEST_F(PackageTest, TableWithMoreEntriesThanTheHeaderAreaHolds)
{
    std::vector<ENTRY_S> v;
    for (unsigned i = 0; i < 40; ++i) {
        v.push_back({"e" + std::to_string(i), RandomBytes(10, i)});
    }
    Bytes pkg = BuildPackage(v);
    Write(m_strPkg, pkg);
    std::string strOut;
    UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
    ASSERT_NE(pTable, nullptr) << strOut;
    EXPECT_EQ(g_ulFileNum, 40u);
    EXPECT_EQ(memcmp(&pTable.get()[39], &pkg[UPDATE_HEAD_TABLE_OFS + 39 * 144], 144), 0);
}

TEST_F(PackageTest, TableOfAFileThatEndsInsideIt)
{
    Bytes pkg = BuildPackage(FourteenEntries());
    // Three whole records and half of the fourth.
    pkg.resize(UPDATE_HEAD_TABLE_OFS + 3 * 144 + 72);
    Write(m_strPkg, pkg);
    std::string strOut;
    UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
    ASSERT_NE(pTable, nullptr) << strOut;
    EXPECT_EQ(g_ulFileNum, 14u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(memcmp(&pTable.get()[i], &pkg[UPDATE_HEAD_TABLE_OFS + i * 144], 144), 0) << "entry " << i;
    }
    EXPECT_EQ(memcmp(&pTable.get()[3], &pkg[UPDATE_HEAD_TABLE_OFS + 3 * 144], 72), 0);
    const Bytes zero(72, 0);
    EXPECT_EQ(memcmp(reinterpret_cast<const char *>(&pTable.get()[3]) + 72, zero.data(), 72), 0);
    for (size_t i = 4; i < UPDATE_TABLE_MIN_ENTRIES; ++i) {
        EXPECT_TRUE(IsZero(pTable.get()[i])) << "entry " << i;
    }
}

TEST_F(PackageTest, TableRefusals)
{
    const std::string strLog = "Read image file failed. BinFile:" + m_strPkg + "\n";
    const Bytes good = BuildPackage(FourteenEntries());
    struct {
        const char *pszCase;
        size_t ulSize;       // the file is cut to this length (0: as built)
        int64_t llCount;     // the entry count written (-1: as built)
        std::string strMsg;
    } const astCases[] = {
        {"count 0", 0, 0, strLog},
        {"ends before the count", 2048, -1, strLog},
        {"ends inside the count", 2050, -1, strLog},
        {"count larger than the file", 0, 0xffffffff,
         "Entry count 4294967295 is more than BinFile:" + m_strPkg + " can hold (" + std::to_string(good.size()) +
             " bytes)\n"},
        {"table one record longer than the file", 0, static_cast<int64_t>(good.size() / 144 + 1), ""},
    };
    for (const auto &stCase : astCases) {
        Bytes pkg = good;
        if (stCase.llCount >= 0) {
            PutLe32(pkg, UPDATE_HEAD_FILENUM_OFS, static_cast<uint32_t>(stCase.llCount));
        }
        if (stCase.ulSize != 0) {
            pkg.resize(stCase.ulSize);
        }
        Write(m_strPkg, pkg);
        g_ulFileNum = 77;
        std::string strOut;
        UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
        EXPECT_EQ(pTable, nullptr) << stCase.pszCase;
        EXPECT_EQ(g_ulFileNum, 0u) << stCase.pszCase;
        if (!stCase.strMsg.empty()) {
            EXPECT_EQ(strOut, stCase.strMsg) << stCase.pszCase;
        } else {
            EXPECT_NE(strOut.find("Entry count"), std::string::npos) << stCase.pszCase << ": " << strOut;
        }
    }

    std::string strOut;
    EXPECT_EQ(GetPartition((m_dir / "absent.bin").string(), &strOut), nullptr);
    EXPECT_EQ(strOut, "Get patifition failed. BinFile:" + (m_dir / "absent.bin").string() + "\n");
}

TEST_F(PackageTest, TableAsLargeAsTheFileIsServed)
{
    // The largest count the file can hold: the table spans the file from offset 2052 onwards and past
    // its end; what the file does not hold reads as absent.
    Bytes pkg = BuildPackage(FourteenEntries());
    uint32_t ulCount = static_cast<uint32_t>(pkg.size() / 144);
    PutLe32(pkg, UPDATE_HEAD_FILENUM_OFS, ulCount);
    Write(m_strPkg, pkg);
    std::string strOut;
    UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
    ASSERT_NE(pTable, nullptr) << strOut;
    EXPECT_EQ(g_ulFileNum, ulCount);
    EXPECT_TRUE(IsZero(pTable.get()[ulCount - 1]));
}

TEST_F(PackageTest, EntriesMustLieInsideThePackage)
{
    const Bytes good = BuildPackage(FourteenEntries());
    const UPDATE_FILE_S stLast = EntryOf(good, 13);
    const uint32_t ulSize = static_cast<uint32_t>(good.size());
    struct {
        const char *pszCase;
        uint32_t ulOffset;
        uint32_t ulLength;
        int iRet;
    } const astCases[] = {
        {"as built", stLast.FileOffset, stLast.FileLength, 0},
        {"ends at the end of the file", ulSize - 10, 10, 0},
        {"one byte past the end", ulSize - 10, 11, UPDATE_ERR_FAIL},
        {"starts at the end", ulSize, 1, UPDATE_ERR_FAIL},
        {"offset and length beyond 32 bits", 0xfffff000u, 0x2000u, UPDATE_ERR_FAIL},
        {"absent entry with any offset", 0xffffffffu, 0, 0},
    };
    for (const auto &stCase : astCases) {
        Bytes pkg = good;
        PutLe32(pkg, UPDATE_HEAD_TABLE_OFS + 13 * 144 + 128, stCase.ulLength);
        PutLe32(pkg, UPDATE_HEAD_TABLE_OFS + 13 * 144 + 132, stCase.ulOffset);
        Write(m_strPkg, pkg);
        std::string strOut;
        UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
        ASSERT_NE(pTable, nullptr) << stCase.pszCase << ": " << strOut;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckEntryBounds(m_strPkg.c_str(), pTable.get(), g_ulFileNum), stCase.iRet) << stCase.pszCase;
        strOut = testing::internal::GetCapturedStdout();
        if (stCase.iRet == 0) {
            EXPECT_EQ(strOut, "") << stCase.pszCase;
        } else {
            EXPECT_EQ(strOut, "Entry 13 (entry13.bin, offset " + std::to_string(stCase.ulOffset) + ", length " +
                                  std::to_string(stCase.ulLength) + ") runs past the end of BinFile:" + m_strPkg +
                                  " (" + std::to_string(ulSize) + " bytes), package refused\n")
                << stCase.pszCase;
        }
    }

    // Only the records of the count are looked at; a missing package cannot be examined.
    Bytes pkg = good;
    PutLe32(pkg, UPDATE_HEAD_TABLE_OFS + 13 * 144 + 132, ulSize);
    Write(m_strPkg, pkg);
    std::string strOut;
    UPDATE_FILE_TABLE_P pTable = GetPartition(m_strPkg, &strOut);
    ASSERT_NE(pTable, nullptr);
    EXPECT_EQ(UPDATE_CheckEntryBounds(m_strPkg.c_str(), pTable.get(), 13), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckEntryBounds((m_dir / "absent.bin").c_str(), pTable.get(), 14), UPDATE_ERR_OPEN);
    testing::internal::GetCapturedStdout();
}

// ----- extraction ---------------------------------------------------------------------------------

TEST_F(PackageTest, ExtractsEachEntryByteForByte)
{
    std::vector<ENTRY_S> v = FourteenEntries();
    v[5].body = RandomBytes(3 * UPDATE_BIN_COPY_LEN + 17, 99); // several pieces
    v[6].body = RandomBytes(UPDATE_BIN_COPY_LEN, 98);          // exactly one piece
    Bytes pkg = BuildPackage(v);
    Write(m_strPkg, pkg);
    for (size_t i = 0; i < v.size(); ++i) {
        UPDATE_FILE_S stFile = EntryOf(pkg, i);
        std::string strOut;
        ASSERT_EQ(GetBinFile(m_strPkg, stFile.FileOffset, stFile.FileLength, m_strOut, &strOut), 0) << strOut;
        EXPECT_EQ(strOut, "");
        EXPECT_EQ(Read(m_strOut), v[i].body) << "entry " << i;
    }
}

TEST_F(PackageTest, ExtractionIsAFreshFileOfItsOwn)
{
    // The outputs lie in folders that every user may write: whatever stood at the name (a file, a link
    // to another file, a hard link) is replaced, never written through, and the new file has exactly
    // the mode asked for (data by default, the updater to be run 0700), whatever the umask.
    std::vector<ENTRY_S> v = FourteenEntries();
    Bytes pkg = BuildPackage(v);
    Write(m_strPkg, pkg);
    const UPDATE_FILE_S stFile = EntryOf(pkg, 3);
    const std::string strVictim = (m_dir / "victim").string();
    const Bytes victim = RandomBytes(100, 7);
    enum PLANT_E { PLANT_NONE, PLANT_FILE, PLANT_SYMLINK, PLANT_DANGLING_SYMLINK, PLANT_HARDLINK };
    for (PLANT_E ePlant : {PLANT_NONE, PLANT_FILE, PLANT_SYMLINK, PLANT_DANGLING_SYMLINK, PLANT_HARDLINK}) {
        for (mode_t uiMode : {static_cast<mode_t>(0), static_cast<mode_t>(0700)}) {
            SCOPED_TRACE(std::to_string(ePlant) + " mode " + std::to_string(uiMode));
            unlink(m_strOut.c_str());
            unlink(strVictim.c_str());
            if (ePlant != PLANT_DANGLING_SYMLINK) {
                Write(strVictim, victim);
            }
            if (ePlant == PLANT_FILE) {
                Write(m_strOut, victim);
                ASSERT_EQ(chmod(m_strOut.c_str(), 0777), 0);
            } else if (ePlant == PLANT_SYMLINK || ePlant == PLANT_DANGLING_SYMLINK) {
                ASSERT_EQ(symlink(strVictim.c_str(), m_strOut.c_str()), 0);
            } else if (ePlant == PLANT_HARDLINK) {
                ASSERT_EQ(link(strVictim.c_str(), m_strOut.c_str()), 0);
            }
            const mode_t uiOldMask = umask(0);
            testing::internal::CaptureStdout();
            const int iRet = uiMode == 0 ? UPDATE_GetBinFile(m_strPkg.c_str(), stFile.FileOffset, stFile.FileLength,
                                                             m_strOut.c_str())
                                         : UPDATE_GetBinFile(m_strPkg.c_str(), stFile.FileOffset, stFile.FileLength,
                                                             m_strOut.c_str(), uiMode);
            testing::internal::GetCapturedStdout();
            umask(uiOldMask);
            ASSERT_EQ(iRet, 0);
            struct stat stStat {};
            ASSERT_EQ(lstat(m_strOut.c_str(), &stStat), 0);
            EXPECT_TRUE(S_ISREG(stStat.st_mode));
            EXPECT_EQ(stStat.st_nlink, 1u);
            EXPECT_EQ(stStat.st_mode & 07777, uiMode == 0 ? 0600u : 0700u);
            EXPECT_EQ(Read(m_strOut), v[3].body);
            if (ePlant == PLANT_DANGLING_SYMLINK) {
                EXPECT_FALSE(fs::exists(strVictim)) << "created through the link";
            } else {
                EXPECT_EQ(Read(strVictim), victim);
            }
        }
    }
}

TEST_F(PackageTest, ExtractionRangesAtTheEdgesOfThePackage)
{
    Bytes pkg = BuildPackage(FourteenEntries());
    Write(m_strPkg, pkg);
    const uint64_t ulSize = pkg.size();
    struct {
        const char *pszCase;
        uint64_t ulOffset;
        uint64_t ulLength;
        uint64_t ulExpectLen; // bytes from ulOffset on that the output holds
    } const astCases[] = {
        {"length 0", 4096, 0, 0},
        {"whole file", 0, ulSize, ulSize},
        {"last byte", ulSize - 1, 1, 1},
        {"runs past the end", ulSize - 10, 1000, 10},
        {"starts at the end", ulSize, 50, 0},
        {"starts past the end", ulSize + 4096, 50, 0},
        {"largest entry fields", 0xffffffff, 0xffffffff, 0},
    };
    for (const auto &stCase : astCases) {
        Write(m_strOut, RandomBytes(5000, 1)); // an older, longer output is truncated
        std::string strOut;
        EXPECT_EQ(GetBinFile(m_strPkg, stCase.ulOffset, stCase.ulLength, m_strOut, &strOut), 0) << stCase.pszCase;
        Bytes expect;
        if (stCase.ulExpectLen > 0) {
            expect.assign(pkg.begin() + static_cast<ptrdiff_t>(stCase.ulOffset),
                          pkg.begin() + static_cast<ptrdiff_t>(stCase.ulOffset + stCase.ulExpectLen));
        }
        EXPECT_EQ(Read(m_strOut), expect) << stCase.pszCase;
    }
}

TEST_F(PackageTest, ExtractionFailures)
{
    Bytes pkg = BuildPackage(FourteenEntries());
    Write(m_strPkg, pkg);
    const std::string strNoDir = (m_dir / "nodir" / "out.bin").string();
    const std::string strAbsent = (m_dir / "absent.bin").string();
    struct {
        const char *pszCase;
        std::string strPkg;
        uint64_t ulOffset;
        std::string strOut;
        int iRet;
        std::string strMsg;
    } const astCases[] = {
        {"missing package", strAbsent, 4096, m_strOut, UPDATE_ERR_OPEN, "Get Binfile: " + strAbsent + " failed\n"},
        {"output directory missing", m_strPkg, 4096, strNoDir, UPDATE_ERR_OPEN,
         "open pszUnpackFileName file:" + strNoDir + ". fail\n"},
        {"offset beyond any file", m_strPkg, UINT64_MAX, m_strOut, UPDATE_ERR_SEEK,
         "lseek image file failed. BinFile:" + m_strPkg + "\n"},
        {"package is no file", m_dir.string(), 0, m_strOut, UPDATE_ERR_READ, "read bin file fail\n"},
    };
    for (const auto &stCase : astCases) {
        unlink(m_strOut.c_str());
        std::string strOut;
        EXPECT_EQ(GetBinFile(stCase.strPkg, stCase.ulOffset, 1000, stCase.strOut, &strOut), stCase.iRet)
            << stCase.pszCase;
        EXPECT_EQ(strOut, stCase.strMsg) << stCase.pszCase;
    }
    // A package that cannot be opened or sought creates no output.
    unlink(m_strOut.c_str());
    std::string strOut;
    EXPECT_EQ(GetBinFile(strAbsent, 0, 10, m_strOut, &strOut), UPDATE_ERR_OPEN);
    EXPECT_EQ(GetBinFile(m_strPkg, UINT64_MAX, 10, m_strOut, &strOut), UPDATE_ERR_SEEK);
    EXPECT_FALSE(fs::exists(m_strOut));
}

TEST_F(PackageTest, ExtractionWriteFailure)
{
    // A child whose files may not grow past 100 bytes: the write of a 1000-byte body fails.
    Bytes pkg = BuildPackage(FourteenEntries());
    Write(m_strPkg, pkg);
    const test_util::CHILD_RUN_S stRun = test_util::RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit stLimit {};
        stLimit.rlim_cur = stLimit.rlim_max = 100;
        setrlimit(RLIMIT_FSIZE, &stLimit);
        return UPDATE_GetBinFile(m_strPkg.c_str(), 4096, 1000, m_strOut.c_str()) == UPDATE_ERR_WRITE ? 0 : 101;
    });
    ASSERT_TRUE(WIFEXITED(stRun.iStatus));
    EXPECT_EQ(WEXITSTATUS(stRun.iStatus), 0);
    EXPECT_NE(stRun.strOut.find("write new file fail\n"), std::string::npos) << stRun.strOut;
}

TEST_F(PackageTest, ExtractionWithoutMemoryForItsBuffer)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not combine with the address sanitizer";
#else
    Bytes pkg = BuildPackage(FourteenEntries());
    Write(m_strPkg, pkg);
    const test_util::CHILD_RUN_S stRun = test_util::RunInChild([&] {
        // The child runs the extraction with an address space too small for another 256 KiB.
        printf("%s", "");
        long lPage = sysconf(_SC_PAGESIZE);
        unsigned long ulPages = 0;
        FILE *pf = fopen("/proc/self/statm", "r");
        if (pf == nullptr || fscanf(pf, "%lu", &ulPages) != 1) {
            return 100;
        }
        fclose(pf);
        struct rlimit stLimit {};
        stLimit.rlim_cur = stLimit.rlim_max = ulPages * static_cast<unsigned long>(lPage) + 64 * 1024;
        setrlimit(RLIMIT_AS, &stLimit);
        // The heap may still hold a free block of that size from earlier tests of this process (the
        // allocator then raised its mapping threshold and keeps such blocks): take every one of them,
        // so that whatever ran before, no 256 KiB are left to give.
        void *volatile pvTaken = nullptr;
        do {
            pvTaken = malloc(256 * 1024);
        } while (pvTaken != nullptr);
        return UPDATE_GetBinFile(m_strPkg.c_str(), 4096, 100, m_strOut.c_str()) == UPDATE_ERR_NOMEM ? 0 : 101;
    });
    ASSERT_TRUE(WIFEXITED(stRun.iStatus));
    EXPECT_EQ(WEXITSTATUS(stRun.iStatus), 0);
    EXPECT_EQ(stRun.strOut, "malloc head memery failed!\n");
    EXPECT_FALSE(fs::exists(m_strOut));
#endif
}

// ----- encryption marker --------------------------------------------------------------------------

TEST_F(PackageTest, ClearingTheMarkerTouchesNothingElse)
{
    std::string strLong(200, 'v');
    struct {
        const char *pszCase;
        std::string strHead;
        size_t ulPos; // where the marker starts
        size_t ulZero; // zero bytes written from there
    } const astCases[] = {
        {"usual head", "V2.0.1$x$P2.0$123456$kf$ECI$", 24, 16},
        {"empty marker", "V2.0.1$x$P2.0$123456$kf$$", 24, 16},
        {"marker 12 bytes before the end", strLong + "$a$b$c$" + std::string(36, 'w') + "$ECI$", 244, 12},
        {"marker 2 bytes before the end, no terminator", std::string(250, 'v') + "$ab$c$", 254, 2},
        {"head without a terminator", std::string(240, 'v') + "$E$ECI$" + std::string(9, 'z'), 243, 13},
    };
    for (const auto &stCase : astCases) {
        ASSERT_LE(stCase.strHead.size(), 256u) << stCase.pszCase;
        Bytes pkg = BuildPackage(FourteenEntries(), stCase.strHead);
        // The head's padding and the compatibility list behind it carry data that must survive.
        for (size_t i = stCase.strHead.size() + 1; i < 256; ++i) {
            pkg[i] = 0xA5;
        }
        for (size_t i = 256 + 40; i < 256 + 64; ++i) {
            pkg[i] = 0x5A;
        }
        Write(m_strPkg, pkg);
        EXPECT_EQ(UPDATE_DelEncryptFlag(m_strPkg.c_str()), 0) << stCase.pszCase;
        Bytes expect = pkg;
        for (size_t i = 0; i < stCase.ulZero; ++i) {
            expect[stCase.ulPos + i] = 0;
        }
                EXPECT_TRUE(Read(m_strPkg) == expect) << stCase.pszCase;
    }
}

TEST_F(PackageTest, MarkerClearedLeavesFieldsZeroToFour)
{
    Write(m_strPkg, BuildPackage(FourteenEntries(), "V2.0.1$x$P2.0$123456$kf$ECI$"));
    ASSERT_EQ(UPDATE_DelEncryptFlag(m_strPkg.c_str()), 0);
    Bytes pkg = Read(m_strPkg);
    EXPECT_STREQ(reinterpret_cast<const char *>(pkg.data()), "V2.0.1$x$P2.0$123456$kf$");
}

TEST_F(PackageTest, MarkerClearingRefusals)
{
    struct {
        const char *pszCase;
        std::string strHead;
    } const astCases[] = {
        {"one $", "V2.0.1$ECI"},
        {"no $", "V2.0.1 ECI"},
        {"$ only after the text", std::string("abc\0$$$", 7)},
    };
    for (const auto &stCase : astCases) {
        Bytes pkg = BuildPackage(FourteenEntries(), stCase.strHead);
        Write(m_strPkg, pkg);
        EXPECT_EQ(UPDATE_DelEncryptFlag(m_strPkg.c_str()), UPDATE_ERR_FAIL) << stCase.pszCase;
        EXPECT_TRUE(Read(m_strPkg) == pkg) << stCase.pszCase;
    }
    EXPECT_EQ(UPDATE_DelEncryptFlag((m_dir / "absent.bin").c_str()), UPDATE_ERR_FAIL);
    EXPECT_FALSE(fs::exists(m_dir / "absent.bin"));
    EXPECT_EQ(UPDATE_DelEncryptFlag(m_dir.c_str()), UPDATE_ERR_FAIL); // cannot be opened for writing
}

TEST_F(PackageTest, EntryNameStaysInsideItsField)
{
    UPDATE_FILE_S astFile[2];
    memset(astFile, 'n', sizeof(astFile)); // no terminator anywhere
    EXPECT_EQ(UPDATE_EntryName(astFile[0]), std::string(128, 'n'));
    strcpy(astFile[1].FileName, "uImage");
    EXPECT_EQ(UPDATE_EntryName(astFile[1]), "uImage");
}
} // namespace
