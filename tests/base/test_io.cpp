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

// A file that nobody but the running user can change or replace: the file itself is the user's own
// (one name unless more are allowed), and no folder on its path lets another user rename or remove a
// name of it. Each case lays out a fresh folder, opens what it names and judges the open file.
TEST_F(FreshFileTest, PrivateFileByItsFoldersAndNames)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to lay out another user's files and folders";
    struct CASE_S {
        const char *pszWhat;
        const char *pszSetup; // shell lines run in the case's folder
        const char *pszPath;  // opened, then judged, relative to the case's folder
        nlink_t ulMaxLinks;
        bool bPrivate;
    };
    const CASE_S astCases[] = {
        {"own file", "echo x > f; chmod 600 f", "f", 1, true},
        {"readable by all", "echo x > f; chmod 644 f", "f", 1, true},
        {"spelt with . and //", "mkdir d; echo x > d/f", "./d//f", 1, true},
        {"writable by the group", "echo x > f; chmod 660 f", "f", 1, false},
        {"another user's file", "echo x > f; chown 1000 f", "f", 1, false},
        {"a second name", "echo x > f; ln f g", "f", 1, false},
        {"a second name allowed", "echo x > f; ln f g", "f", 2, true},
        {"the name is a link", "echo x > f; ln -s f g", "g", 1, false},
        {"through a linked folder", "mkdir d; echo x > d/f; ln -s d e", "e/f", 1, false},
        {"folder writable by all", "mkdir -m 777 d; echo x > d/f", "d/f", 1, false},
        {"folder writable by the group", "mkdir -m 775 d; echo x > d/f", "d/f", 1, false},
        {"sticky folder of root", "mkdir -m 1777 d; echo x > d/f", "d/f", 1, true},
        {"sticky folder of another user", "mkdir -m 1777 d; chown 1000 d; echo x > d/f", "d/f", 1, false},
        {"folder of another user", "mkdir d; chown 1000 d; echo x > d/f", "d/f", 1, false},
        {"deeper folder of another user", "mkdir -p d/e; chown 1000 d; echo x > d/e/f", "d/e/f", 1, false},
        {"a fifo", "mkfifo f", "f", 1, false},
        {"a folder", "mkdir f", "f", 1, false},
    };
    for (const CASE_S &stCase : astCases) {
        const std::string strDir = Path("case");
        ASSERT_EQ(system(("rm -rf '" + strDir + "' && mkdir -m 700 '" + strDir + "' && cd '" + strDir + "' && { " +
                          stCase.pszSetup + "; }")
                             .c_str()),
                  0)
            << stCase.pszWhat;
        const std::string strPath = strDir + "/" + stCase.pszPath;
        FD_GUARD_S stFd(open(strPath.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_GE(stFd.iFd, 0) << stCase.pszWhat;
        EXPECT_EQ(FUNC_IsPrivateFile(stFd.iFd, strPath.c_str(), stCase.ulMaxLinks), stCase.bPrivate) << stCase.pszWhat;
    }
}

// The name judged must be the file that is open, as it is now; a relative name is judged from the
// working folder on, up to the root.
TEST_F(FreshFileTest, PrivateFileIsTheFileOpen)
{
    test_util::WriteFile(Path("f"), "first");
    FD_GUARD_S stFd(open(Path("f").c_str(), O_RDONLY));
    ASSERT_GE(stFd.iFd, 0);
    EXPECT_TRUE(FUNC_IsPrivateFile(stFd.iFd, Path("f").c_str()));
    EXPECT_FALSE(FUNC_IsPrivateFile(stFd.iFd, Path("absent").c_str()));
    EXPECT_FALSE(FUNC_IsPrivateFile(stFd.iFd, (Path("f") + "/").c_str()));
    EXPECT_FALSE(FUNC_IsPrivateFile(stFd.iFd, "/"));
    EXPECT_FALSE(FUNC_IsPrivateFile(stFd.iFd, ""));

    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(m_strDir.c_str()), 0);
    const bool bRelative = FUNC_IsPrivateFile(stFd.iFd, "f");
    ASSERT_EQ(chdir(szCwd), 0);
    EXPECT_TRUE(bRelative);

    // Replaced at its name after the open: the name no longer leads to the file judged.
    test_util::WriteFile(Path("g"), "second");
    ASSERT_EQ(rename(Path("g").c_str(), Path("f").c_str()), 0);
    EXPECT_FALSE(FUNC_IsPrivateFile(stFd.iFd, Path("f").c_str()));
}

TEST_F(FreshFileTest, CopyFromTheOpenFileWhateverStandsAtItsName)
{
    test_util::WriteFile(Path("src"), "judged");
    FD_GUARD_S stFd(open(Path("src").c_str(), O_RDONLY));
    ASSERT_GE(stFd.iFd, 0);
    ASSERT_EQ(lseek(stFd.iFd, 3, SEEK_SET), 3);
    test_util::WriteFile(Path("other"), "swapped in");
    ASSERT_EQ(rename(Path("other").c_str(), Path("src").c_str()), 0);
    ASSERT_EQ(FUNC_CopyFreshFrom(stFd.iFd, Path("src").c_str(), 0600), 0);
    EXPECT_EQ(test_util::ReadFile(Path("src")), "judged"); // whole, from the first byte
    EXPECT_EQ(lseek(stFd.iFd, 0, SEEK_CUR), 3);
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
