// The getfile command line: GETFILE_Main on the input's words, with the image and target words
// replaced by files of the scratch directory. The output file may not grow past a small limit, so a
// large length costs a failed write instead of the disk.
//
// Input: the command-line words one per line, a zero byte, then the contents of the image file.
#include "applets.h"
#include "fuzz_common.h"

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {
constexpr size_t FUZZ_MAX_WORDS = 8;
// Largest file the target may write; lengths beyond it end in a write failure.
constexpr rlim_t FUZZ_FILE_LIMIT = 256 * 1024;

std::string g_strImage;
std::string g_strTarget;

// The image word names the image, a missing file, the scratch directory or the target itself
// ("image", "missing", "dir", "target"; any other word by a hash of it).
std::string FUZZ_ImagePath(const std::string &strWord)
{
    switch (FUZZ_Choice(strWord, {"image", "missing", "dir", "target"})) {
    case 0:
        return g_strImage;
    case 1:
        return FUZZ_Path("missing");
    case 2:
        return FUZZ_Path("");
    default:
        return g_strTarget;
    }
}

// The target word names the target, the scratch directory, a file in a missing directory or the
// image itself ("target", "dir", "nodir", "image"; any other word by a hash of it).
std::string FUZZ_TargetPath(const std::string &strWord)
{
    switch (FUZZ_Choice(strWord, {"target", "dir", "nodir", "image"})) {
    case 0:
        return g_strTarget;
    case 1:
        return FUZZ_Path("");
    case 2:
        return FUZZ_Path("missing/out");
    default:
        return g_strImage;
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_Setup();
    g_strImage = FUZZ_Path("Program.bin");
    g_strTarget = FUZZ_Path("entry.out");
    struct rlimit stLimit = {FUZZ_FILE_LIMIT, FUZZ_FILE_LIMIT};
    if (setrlimit(RLIMIT_FSIZE, &stLimit) != 0) {
        FUZZ_Fail("setrlimit");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    // A write past the limit fails instead of ending the process. The fuzzer sets its own handlers
    // after LLVMFuzzerInitialize, so this one is set here.
    static bool s_bXfszIgnored = false;
    if (!s_bXfszIgnored) {
        signal(SIGXFSZ, SIG_IGN);
        s_bXfszIgnored = true;
    }
    FUZZ_SPLIT_S stIn = FUZZ_SplitAtZero(pucData, ulSize);
    std::vector<std::string> vstrWords = FUZZ_Words(stIn.strText, FUZZ_MAX_WORDS);
    bool bPlainRun = false;
    if (vstrWords.size() == 5) {
        std::string strImage = FUZZ_ImagePath(vstrWords[1]);
        std::string strTarget = FUZZ_TargetPath(vstrWords[4]);
        bPlainRun = strImage == g_strImage && strTarget == g_strTarget;
        vstrWords[1] = strImage;
        vstrWords[4] = strTarget;
    }
    FUZZ_WriteFile(g_strImage, stIn.vucRest.data(), stIn.vucRest.size());
    FUZZ_WriteFile(g_strTarget, std::string("old contents"));

    std::vector<std::string> vstrRun = vstrWords;
    std::vector<char *> vpszArgv = FUZZ_Argv(vstrRun);
    int iRet = GETFILE_Main(static_cast<int>(vstrRun.size()), vpszArgv.data());
    FUZZ_CHECK(iRet == 0 || iRet == -1);
    FUZZ_CHECK(iRet == -1 || vstrWords.size() == 5);

    // The source is only read.
    if (vstrWords.size() != 5 || vstrWords[4] != g_strImage) {
        FUZZ_CHECK(FUZZ_ReadFile(g_strImage) == stIn.vucRest);
    }
    // A copy between the two plain files holds exactly the range: the image's bytes, then 0xFF past
    // its end.
    uint64_t ulStart = 0;
    uint64_t ulLength = 0;
    if (iRet == 0 && bPlainRun && FUZZ_PlainNumber(vstrWords[2], &ulStart) &&
        FUZZ_PlainNumber(vstrWords[3], &ulLength)) {
        std::vector<uint8_t> vucOut = FUZZ_ReadFile(g_strTarget);
        FUZZ_CHECK(vucOut.size() == ulLength);
        for (uint64_t i = 0; i < ulLength; ++i) {
            uint64_t ulAt = ulStart + i;
            FUZZ_CHECK(vucOut[i] == (ulAt < stIn.vucRest.size() ? stIn.vucRest[ulAt] : 0xFF));
        }
    }
    return 0;
}
