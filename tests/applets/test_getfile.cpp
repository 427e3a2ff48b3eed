// The getfile applet through the real executable: command-line grammar, ranges, messages and exit
// status.
#define UPDATE_LOG_UNIT "getfile"
#include "update_log.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {
struct RUN_S {
    int iStatus; // exit status, -1 when the applet did not end normally
    std::string strOut;
};

// The same seed gives the same bytes on every run, so a test can rebuild its data. Each generator
// word yields up to eight bytes, lowest first, and the inner bound cuts the last word short: for a
// length of 10 the second word supplies only two bytes.
Bytes RandomBytes(size_t ulLen, unsigned uiSeed)
{
    std::mt19937_64 gen(uiSeed);
    Bytes v(ulLen);
    for (size_t i = 0; i < ulLen; i += 8) {
        uint64_t ull = gen();
        for (size_t k = 0; k < 8 && i + k < ulLen; ++k) {
            v[i + k] = static_cast<unsigned char>(ull >> (8 * k));
        }
    }
    return v;
}

class GetfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array, and the
        // folder name may be taken from it only after the call.
        char szTemplate[] = "/tmp/getfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
        m_strSrc = (m_dir / "Program.bin").string();
        m_strOut = (m_dir / "out.bin").string();
        m_src = RandomBytes(300000, 7);
        Write(m_strSrc, m_src);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static void Write(const std::string &strPath, const Bytes &v)
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
    }
    static Bytes Read(const std::string &strPath)
    {
        std::ifstream in(strPath, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Runs "update getfile" with the words given, each passed as one argument, after the shell commands
    // strSetUp (which may set limits for it).
    static RUN_S Run(const std::vector<std::string> &vArgs, const std::string &strSetUp = "")
    {
        std::string strCmd = strSetUp + FUNC_Quote(UPDATE_BINARY) + " getfile";
        for (const std::string &strArg : vArgs) {
            strCmd += " " + FUNC_Quote(strArg);
        }
        strCmd += " 2>&1";
        RUN_S stRun{-1, ""};
        FILE *pf = popen(strCmd.c_str(), "r");
        if (pf == nullptr) {
            return stRun;
        }
        char acBuf[512];
        for (size_t ul; (ul = fread(acBuf, 1, sizeof(acBuf), pf)) > 0;) {
            stRun.strOut.append(acBuf, ul);
        }
        int iStatus = pclose(pf);
        if (WIFEXITED(iStatus)) {
            stRun.iStatus = WEXITSTATUS(iStatus);
        }
        return stRun;
    }
    // The bytes the range should give: the source's bytes from the offset on, 0xFF past its end.
    Bytes Expected(size_t ulOffset, size_t ulLen) const
    {
        Bytes v(ulLen, 0xFF);
        for (size_t i = 0; i < ulLen && ulOffset + i < m_src.size(); ++i) {
            v[i] = m_src[ulOffset + i];
        }
        return v;
    }

    fs::path m_dir;
    std::string m_strSrc;
    std::string m_strOut;
    Bytes m_src;
};

const char *const USAGE = "Please input as : getfile imagedir imagestartaddr imagelen targetdir\n";

TEST_F(GetfileTest, WrongNumberOfOperandsGivesTheUsage)
{
    const std::vector<std::vector<std::string>> avArgs = {
        {},
        {m_strSrc, "0", "10"},
        {m_strSrc, "0", "10", m_strOut, "extra"},
    };
    for (const auto &vArgs : avArgs) {
        RUN_S stRun = Run(vArgs);
        // An exit status keeps only eight bits, so an exit value of -1 is seen here as 255.
        EXPECT_EQ(stRun.iStatus, 255) << vArgs.size() << " operands";
        EXPECT_EQ(stRun.strOut, USAGE) << vArgs.size() << " operands";
    }
    EXPECT_FALSE(fs::exists(m_strOut));
}

TEST_F(GetfileTest, Ranges)
{
    const size_t ulSize = m_src.size();
    struct {
        const char *pszCase;
        std::string strOffset;
        std::string strLen;
        size_t ulOffset; // as the applet reads the text
        size_t ulLen;
    } const astCases[] = {
        {"start", "0", "1000", 0, 1000},
        {"whole file", "0", std::to_string(ulSize), 0, ulSize},
        {"end", std::to_string(ulSize - 1000), "1000", ulSize - 1000, 1000},
        {"runs past the end", std::to_string(ulSize - 10), "5000", ulSize - 10, 5000},
        {"starts past the end", std::to_string(ulSize + 100), "3000", ulSize + 100, 3000},
        {"length 0", "1234", "0", 1234, 0},
        {"more than one buffer", "17", "2500000", 17, 2500000},
        // Pieces of the range are copied side by side: those past the end are all 0xFF.
        {"more than one buffer, running past the end", "100", "3500000", 100, 3500000},
        {"more than one buffer, starting past the end", std::to_string(ulSize + 1), "2200000", ulSize + 1, 2200000},
        {"numbers as the C library reads them", "  +12abc", "7 bytes", 12, 7},
        {"non-numeric text reads as 0", "start", "100", 0, 100},
        {"offset beyond 2 GiB", "3000000000", "10", 3000000000u, 10},
    };
    for (const auto &stCase : astCases) {
        Write(m_strOut, RandomBytes(ulSize + 9000, 3)); // an older, longer output is truncated
        RUN_S stRun = Run({m_strSrc, stCase.strOffset, stCase.strLen, m_strOut});
        EXPECT_EQ(stRun.iStatus, 0) << stCase.pszCase << ": " << stRun.strOut;
        EXPECT_EQ(stRun.strOut, "") << stCase.pszCase;
        EXPECT_TRUE(Read(m_strOut) == Expected(stCase.ulOffset, stCase.ulLen)) << stCase.pszCase;
    }
    EXPECT_TRUE(Read(m_strSrc) == m_src); // the source is only read
}

TEST_F(GetfileTest, Failures)
{
    const std::string strNoDir = (m_dir / "nodir" / "out.bin").string();
    // /dev/full opens normally but refuses every write, so that case gets as far as writing.
    // /proc/self/mem opens but cannot be read at address 0, so the failure comes after the output
    // was created. The length 4294967296 is 2 to the power 32, one more than an unsigned 32-bit
    // number holds.
    struct {
        const char *pszCase;
        std::vector<std::string> vArgs;
        std::string strMsg;
        bool bOutCreated;
    } const astCases[] = {
        {"missing input", {(m_dir / "absent.bin").string(), "0", "10", m_strOut}, "open program.bin file failed!\n",
         false},
        {"input cannot be opened for writing", {m_dir.string(), "0", "10", m_strOut},
         "open program.bin file failed!\n", false},
        {"negative offset", {m_strSrc, "-1", "10", m_strOut}, "lseek program.bin file failed!\n", false},
        {"negative length", {m_strSrc, "0", "-1", m_strOut}, "malloc memery failed!\n", false},
        {"unwritable output", {m_strSrc, "0", "10", strNoDir}, "open image failed! \n", false},
        {"output device full", {m_strSrc, "0", "100000", "/dev/full"}, "write new file failed!\n", false},
        {"read error", {"/proc/self/mem", "0", "10", m_strOut}, "read file failed! iReadFd = -1\n", true},
        {"offset out of range", {m_strSrc, "99999999999", "10", m_strOut},
         "imagestartaddr out of range: 99999999999\n", false},
        {"length out of range", {m_strSrc, "0", "4294967296", m_strOut}, "imagelen out of range: 4294967296\n",
         false},
    };
    for (const auto &stCase : astCases) {
        // Removing the output of the case before makes the existence check below speak for this
        // run alone; removing an absent file is no error.
        fs::remove(m_strOut);
        RUN_S stRun = Run(stCase.vArgs);
        EXPECT_EQ(stRun.iStatus, 255) << stCase.pszCase;
        EXPECT_EQ(stRun.strOut, stCase.strMsg) << stCase.pszCase;
        EXPECT_EQ(fs::exists(m_strOut), stCase.bOutCreated) << stCase.pszCase;
        if (stCase.bOutCreated) {
            EXPECT_EQ(fs::file_size(m_strOut), 0u) << stCase.pszCase; // a failed read leaves it empty
        }
    }
}

TEST_F(GetfileTest, OutputThatIsTheInputIsRefusedAndTheInputKept)
{
    // The same file under any of its names: truncating the output would destroy the input first.
    const std::string strSymlink = (m_dir / "link.bin").string();
    const std::string strHardlink = (m_dir / "hard.bin").string();
    ASSERT_EQ(symlink(m_strSrc.c_str(), strSymlink.c_str()), 0);
    ASSERT_EQ(link(m_strSrc.c_str(), strHardlink.c_str()), 0);
    const std::string strDotted = (m_dir / "." / fs::path(m_strSrc).filename()).string();
    for (const std::string &strOut : {m_strSrc, strDotted, strSymlink, strHardlink}) {
        RUN_S stRun = Run({m_strSrc, "100", "5000", strOut});
        EXPECT_EQ(stRun.iStatus, 255) << strOut;
        EXPECT_EQ(stRun.strOut, "output " + strOut + " is the input file " + m_strSrc + " itself, nothing copied\n");
        EXPECT_TRUE(Read(m_strSrc) == m_src) << strOut;
    }
    // Reading through a link to the output file's own input is the same refusal.
    RUN_S stRun = Run({strSymlink, "0", "10", strHardlink});
    EXPECT_EQ(stRun.iStatus, 255);
    EXPECT_TRUE(Read(m_strSrc) == m_src);
}

TEST_F(GetfileTest, WriteFailureInsideALargeRange)
{
    // An output that refuses its bytes past 1 MiB (the file size limit, its signal ignored) in the middle
    // of a range of several pieces, copied by more than one thread.
    const std::string strBig = (m_dir / "big.bin").string();
    Write(strBig, RandomBytes(6u << 20, 5));
    RUN_S stRun = Run({strBig, "7", "5000000", m_strOut}, "trap '' XFSZ; ulimit -f 1024; ");
    EXPECT_EQ(stRun.iStatus, 255);
    EXPECT_EQ(stRun.strOut, "write new file failed!\n");
}

TEST_F(GetfileTest, OutputIsCreatedWithModeLessUmask)
{
    RUN_S stRun = Run({m_strSrc, "0", "10", m_strOut});
    ASSERT_EQ(stRun.iStatus, 0) << stRun.strOut;
    // The mask can only be read by setting it, so the second call puts the old value back. The
    // applet inherited the same mask; with 022 the expected mode is 0755.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(m_strOut).permissions(), static_cast<fs::perms>(0777 & ~mask));
}

TEST_F(GetfileTest, LongPathsAreUsedWhole)
{
    // A path longer than 254 characters names exactly the file given, not a shortened one.
    fs::path deep = m_dir;
    // Six folder names of 50 characters, each well within the limit for a single name, add 306
    // characters with their separators and bring the whole path to 338.
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(50, static_cast<char>('a' + i));
    }
    fs::create_directories(deep);
    std::string strOut = (deep / "out.bin").string();
    ASSERT_GT(strOut.size(), 300u);
    RUN_S stRun = Run({m_strSrc, "5", "100", strOut});
    EXPECT_EQ(stRun.iStatus, 0) << stRun.strOut;
    EXPECT_TRUE(Read(strOut) == Expected(5, 100));
}

TEST_F(GetfileTest, LargeEntryMatchesDd)
{
    // A 64 MiB entry at an odd offset of a larger file, against dd of the same range.
    const std::string strBig = (m_dir / "big.bin").string();
    const std::string strRef = (m_dir / "ref.bin").string();
    const size_t ulOffset = 1234567;
    const size_t ulLen = 64u << 20;
    // The 4321 bytes behind the range mean the copy has to stop at the requested length, not at
    // the end of the source.
    Write(strBig, RandomBytes(ulOffset + ulLen + 4321, 11));
    RUN_S stRun = Run({strBig, std::to_string(ulOffset), std::to_string(ulLen), m_strOut});
    ASSERT_EQ(stRun.iStatus, 0) << stRun.strOut;
    // The iflag words make dd count skip and count in bytes while it still copies in 1 MiB blocks;
    // without them both would be taken as numbers of blocks.
    std::string strDd = "dd if=" + FUNC_Quote(strBig) + " of=" + FUNC_Quote(strRef) +
                        " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(ulOffset) +
                        " count=" + std::to_string(ulLen) + " 2>/dev/null";
    ASSERT_EQ(system(strDd.c_str()), 0);
    std::string strCmp = "cmp " + FUNC_Quote(strRef) + " " + FUNC_Quote(m_strOut);
    EXPECT_EQ(system(strCmp.c_str()), 0);
    // cmp only shows that both files agree; the size check shows that the full 64 MiB were copied.
    EXPECT_EQ(fs::file_size(m_strOut), ulLen);
}
} // namespace
