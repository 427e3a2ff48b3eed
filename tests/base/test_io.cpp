// File helpers: what the tool creates in shared folders is its own, whatever stood at the name before;
// positioned reads and writes; page-aligned buffers.
#include "update_io.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FreshFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/fresh_test_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + m_strDir + "'").c_str()), 0); }
    std::string Path(const char *pszName) const { return m_strDir + "/" + pszName; }
    std::string m_strDir;
};

TEST_F(FreshFileTest, PlantedFileOrLinkIsReplacedNotWrittenThrough)
{
    const std::string strVictim = Path("victim");
    test_util::WriteFile(strVictim, "precious");
    for (bool bLink : {false, true}) {
        const std::string strTarget = Path("target");
        unlink(strTarget.c_str());
        if (bLink) {
            ASSERT_EQ(symlink(strVictim.c_str(), strTarget.c_str()), 0);
        } else {
            test_util::WriteFile(strTarget, "planted by someone else");
        }
        int iFd = FUNC_OpenFresh(strTarget.c_str(), 0600);
        ASSERT_GE(iFd, 0) << "link " << bLink;
        ASSERT_EQ(FUNC_WriteFull(iFd, "mine", 4), 0);
        close(iFd);
        struct stat stSt {};
        ASSERT_EQ(lstat(strTarget.c_str(), &stSt), 0);
        EXPECT_TRUE(S_ISREG(stSt.st_mode));
        EXPECT_EQ(stSt.st_mode & 07777, 0600u);
        EXPECT_EQ(test_util::ReadFile(strTarget), "mine");
        EXPECT_EQ(test_util::ReadFile(strVictim), "precious");
    }
}

TEST_F(FreshFileTest, ModeIsExactWhateverTheUmask)
{
    mode_t uiOld = umask(0177);
    int iFd = FUNC_OpenFresh(Path("run").c_str(), 0700);
    umask(uiOld);
    ASSERT_GE(iFd, 0);
    close(iFd);
    struct stat stSt {};
    ASSERT_EQ(stat(Path("run").c_str(), &stSt), 0);
    EXPECT_EQ(stSt.st_mode & 07777, 0700u);
}

TEST_F(FreshFileTest, CopyIsWholeAlsoOntoItself)
{
    std::string strBody(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < strBody.size(); i++) {
        strBody[i] = static_cast<char>(i * 131 + 7);
    }
    test_util::WriteFile(Path("src"), strBody);
    ASSERT_EQ(FUNC_CopyFresh(Path("src").c_str(), Path("dst").c_str(), 0700), 0);
    EXPECT_EQ(test_util::ReadFile(Path("dst")), strBody);
    ASSERT_EQ(FUNC_CopyFresh(Path("dst").c_str(), Path("dst").c_str(), 0700), 0);
    EXPECT_EQ(test_util::ReadFile(Path("dst")), strBody);
}

TEST_F(FreshFileTest, MissingSourceLeavesTheDestination)
{
    test_util::WriteFile(Path("dst"), "old");
    EXPECT_NE(FUNC_CopyFresh(Path("absent").c_str(), Path("dst").c_str(), 0600), 0);
    EXPECT_EQ(test_util::ReadFile(Path("dst")), "old");
}

// What another user may have left at a name the tool writes through a shell redirection or locks:
// anything but the running user's own private file with one name is replaced, never written through.
TEST_F(FreshFileTest, OwnFileIsKeptAnythingElseReplaced)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to plant another user's file";
    const std::string strVictim = Path("victim");
    struct PLANT_S {
        const char *pszWhat;
        bool bKept;
        mode_t uiAsk = 0644; // the mode asked for
    };
    const PLANT_S astPlants[] = {
        {"own", true},      {"other user", false}, {"group writable", false}, {"hard link", false},
        {"symlink", false}, {"dangling", false},   {"fifo", false},           {"folder", false},
        // Others could read it, and so may hold it open still: the lock file asks for 0600.
        {"others may read", false, 0600},
    };
    for (const PLANT_S &stPlant : astPlants) {
        const std::string strWhat = stPlant.pszWhat;
        const std::string strTarget = Path("target");
        ASSERT_EQ(system(("rm -rf '" + strTarget + "' '" + strVictim + "'").c_str()), 0);
        test_util::WriteFile(strVictim, "precious");
        if (strWhat == "own" || strWhat == "other user" || strWhat == "group writable" ||
            strWhat == "others may read") {
            test_util::WriteFile(strTarget, "old and more");
            const mode_t uiPlant = strWhat == "group writable" ? 0664 : strWhat == "others may read" ? 0644 : 0600;
            ASSERT_EQ(chmod(strTarget.c_str(), uiPlant), 0);
            ASSERT_EQ(chown(strTarget.c_str(), strWhat == "other user" ? 1000 : 0, 0), 0);
        } else if (strWhat == "hard link") {
            ASSERT_EQ(chmod(strVictim.c_str(), 0600), 0);
            ASSERT_EQ(link(strVictim.c_str(), strTarget.c_str()), 0);
        } else if (strWhat == "symlink" || strWhat == "dangling") {
            ASSERT_EQ(symlink(strWhat == "symlink" ? strVictim.c_str() : Path("made").c_str(), strTarget.c_str()), 0);
        } else if (strWhat == "fifo") {
            ASSERT_EQ(mkfifo(strTarget.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(mkdir(strTarget.c_str(), 0700), 0);
        }
        int iFd = FUNC_OpenOwnOrFresh(strTarget.c_str(), O_RDWR, stPlant.uiAsk);
        ASSERT_GE(iFd, 0) << strWhat;
        ASSERT_EQ(FUNC_PwriteFull(iFd, "new", 3, 0), 0) << strWhat;
        close(iFd);
        struct stat stSt {};
        ASSERT_EQ(lstat(strTarget.c_str(), &stSt), 0) << strWhat;
        EXPECT_TRUE(FUNC_IsOwnFile(stSt)) << strWhat;
        EXPECT_EQ(stSt.st_mode & 07777, stPlant.uiAsk) << strWhat;
        EXPECT_EQ(test_util::ReadFile(strVictim), "precious") << strWhat;
        EXPECT_NE(access(Path("made").c_str(), F_OK), 0) << strWhat;
        // A kept file keeps what it held beyond the bytes written; a replaced one holds only them.
        EXPECT_EQ(test_util::ReadFile(strTarget), stPlant.bKept ? "new and more" : "new") << strWhat;
    }
    ASSERT_EQ(FUNC_PrepareOwnFile(Path("made").c_str(), 0600), 0);
}

} // namespace

namespace {

TEST_F(FreshFileTest, PositionedReadsAndWritesLeaveThePositionAlone)
{
    test_util::WriteFile(Path("f"), "0123456789");
    FD_GUARD_S stFd(open(Path("f").c_str(), O_RDWR));
    ASSERT_GE(stFd.iFd, 0);
    ASSERT_EQ(lseek(stFd.iFd, 2, SEEK_SET), 2);
    char acBuf[16] = {};
    EXPECT_EQ(FUNC_PreadFull(stFd.iFd, acBuf, sizeof(acBuf), 6), 4); // up to the end of the file
    EXPECT_EQ(std::string(acBuf, 4), "6789");
    EXPECT_EQ(FUNC_PreadFull(stFd.iFd, acBuf, 4, 20), 0);            // past the end
    EXPECT_EQ(FUNC_PwriteFull(stFd.iFd, "ab", 2, 12), 0);            // past the end: a hole before
    EXPECT_EQ(lseek(stFd.iFd, 0, SEEK_CUR), 2);
    EXPECT_EQ(FUNC_PreadFull(stFd.iFd, acBuf, 4, uint64_t(INT64_MAX) + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    stFd.Close();
    EXPECT_EQ(test_util::ReadFile(Path("f")), std::string("0123456789\0\0ab", 14));
}

TEST(AlignedBufferTest, StartsOnAPageAndIsZeroFilled)
{
    const size_t ulPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t ulLen : {size_t(0), size_t(1), size_t(4097), size_t(256 * 1024), size_t(1024 * 1024)}) {
        ALIGNED_BUF_PTR pucBuf = FUNC_NewAlignedBuf(ulLen);
        ASSERT_NE(pucBuf, nullptr) << ulLen;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pucBuf.get()) % ulPage, 0u) << ulLen;
        for (size_t i = 0; i < ulLen; ++i) {
            ASSERT_EQ(pucBuf[i], 0) << ulLen << " at " << i;
        }
    }
}

} // namespace
