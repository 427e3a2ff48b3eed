// The aes_decrypt command line: DecodePara on the words as they come, then DEC_AesDecryptMain on the
// same words with every file value (the word after "-f" or "-K") replaced by a file of the scratch
// directory, so that nothing but scratch copies is ever deciphered in place.
//
// Input: the command-line words one per line, a zero byte, then the contents of the file to decipher.
#include "applets.h"
#include "dec.h"
#include "fuzz_common.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// More words than the applet takes, so that wrong counts are tried too.
constexpr size_t FUZZ_MAX_WORDS = 16;
constexpr size_t FUZZ_KEYFAC_LEN = 8 * sizeof(KEYFAC_REC_S);

std::vector<uint8_t> g_vucKeyFac;
std::string g_strData;
std::string g_strKeyFac;
std::string g_strMapCopy;
std::string g_strIoCopy;

// The scratch path that stands for a file value: which one follows from the word ("data", "keyfac",
// "missing", "dir", any other word by a hash of it), so the fuzzer can steer between a package copy,
// the key-factor file, a missing file and a directory.
std::string FUZZ_ScratchFile(const std::string &strWord)
{
    switch (FUZZ_Choice(strWord, {"data", "keyfac", "missing", "dir"})) {
    case 0:
        return g_strData;
    case 1:
        return g_strKeyFac;
    case 2:
        return FUZZ_Path("missing");
    default:
        return FUZZ_Path("");
    }
}

// Every value DecodePara takes as a file is the word after "-f" or "-K" (in the words as they stand
// after the replacements to its left).
bool FUZZ_IsFileOption(const std::string &strWord) { return strWord == "-f" || strWord == "-K"; }

void FUZZ_CheckField(const char *pszField, size_t ulSize)
{
    FUZZ_CHECK(memchr(pszField, '\0', ulSize) != nullptr);
    FUZZ_CHECK(strlen(pszField) <= ulSize - 2);
}

// The value of an option as the applet takes it (the last pair wins), when it is a plain number.
bool FUZZ_OptionNumber(const std::vector<std::string> &vstrWords, const char *pszOption, uint64_t *pulValue)
{
    const std::string *pstrValue = nullptr;
    for (size_t i = 1; i + 1 < vstrWords.size(); ++i) {
        if (vstrWords[i] == pszOption) {
            pstrValue = &vstrWords[i + 1];
        }
    }
    return pstrValue != nullptr && FUZZ_PlainNumber(*pstrValue, pulValue);
}

// The two ways of the sampled mode give the same file and leave the key in the same state: the
// mapping way (with its fallback) on one copy, the positioned way alone on another.
void FUZZ_CompareSampledWays(const std::vector<uint8_t> &vucData, uint64_t ulStart, uint64_t ulLength,
                             uint64_t ulStride)
{
    uint64_t ulEnd = ulStart + (ulLength != 0 ? ulLength : (vucData.size() > ulStart ? vucData.size() - ulStart : 0));
    DEC_KEY_S stMapKey = {};
    (void)DEC_FoldKeyFactor(g_vucKeyFac.data() + 128, stMapKey.aucKeyState);
    DEC_KEY_S stIoKey = stMapKey;

    FUZZ_WriteFile(g_strMapCopy, vucData.data(), vucData.size());
    FUZZ_WriteFile(g_strIoCopy, vucData.data(), vucData.size());
    int iMapFd = open(g_strMapCopy.c_str(), O_RDWR);
    int iIoFd = open(g_strIoCopy.c_str(), O_RDWR);
    FUZZ_CHECK(iMapFd >= 0 && iIoFd >= 0);
    int iMapRet = DEC_DecryptSampled(iMapFd, g_strMapCopy.c_str(), ulStart, ulEnd, ulStride, &stMapKey);
    uint64_t ulPos = ulStart;
    int iIoRet = DEC_DecryptSampledIo(iIoFd, g_strIoCopy.c_str(), &ulPos, ulEnd, ulStride, &stIoKey);
    close(iMapFd);
    close(iIoFd);
    FUZZ_CHECK(iMapRet == 0 && iIoRet == 0);
    FUZZ_CHECK(memcmp(stMapKey.aucKeyState, stIoKey.aucKeyState, sizeof(stMapKey.aucKeyState)) == 0);
    FUZZ_CHECK(FUZZ_ReadFile(g_strMapCopy) == FUZZ_ReadFile(g_strIoCopy));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_Setup();
    g_strData = FUZZ_Path("Program.bin");
    g_strKeyFac = FUZZ_Path("update_keyfac");
    g_strMapCopy = FUZZ_Path("map.bin");
    g_strIoCopy = FUZZ_Path("io.bin");
    g_vucKeyFac.resize(FUZZ_KEYFAC_LEN);
    for (size_t i = 0; i < g_vucKeyFac.size(); ++i) {
        g_vucKeyFac[i] = static_cast<uint8_t>(i * 151 + 7);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    FUZZ_SPLIT_S stIn = FUZZ_SplitAtZero(pucData, ulSize);
    std::vector<std::string> vstrWords = FUZZ_Words(stIn.strText, FUZZ_MAX_WORDS);

    // The parser alone touches no file: it sees the words unchanged.
    {
        std::vector<std::string> vstrRaw = vstrWords;
        std::vector<char *> vpszArgv = FUZZ_Argv(vstrRaw);
        AES_CMD_PARA_S stPara = {};
        int iRet = DecodePara(static_cast<int>(vstrRaw.size()), vpszArgv.data(), &stPara);
        FUZZ_CHECK(iRet == 0 || iRet == -1);
        FUZZ_CHECK(iRet == -1 || vstrRaw.size() == 13);
        FUZZ_CheckField(stPara.szFile, sizeof(stPara.szFile));
        FUZZ_CheckField(stPara.szStart, sizeof(stPara.szStart));
        FUZZ_CheckField(stPara.szLength, sizeof(stPara.szLength));
        FUZZ_CheckField(stPara.szSample, sizeof(stPara.szSample));
        FUZZ_CheckField(stPara.szKeyPos, sizeof(stPara.szKeyPos));
    }

    for (size_t i = 1; i + 1 < vstrWords.size(); ++i) {
        if (FUZZ_IsFileOption(vstrWords[i])) {
            vstrWords[i + 1] = FUZZ_ScratchFile(vstrWords[i + 1]);
        }
    }
    FUZZ_WriteFile(g_strData, stIn.vucRest.data(), stIn.vucRest.size());
    FUZZ_WriteFile(g_strKeyFac, g_vucKeyFac.data(), g_vucKeyFac.size());

    std::vector<std::string> vstrRun = vstrWords;
    std::vector<char *> vpszArgv = FUZZ_Argv(vstrRun);
    int iRet = DEC_AesDecryptMain(static_cast<int>(vstrRun.size()), vpszArgv.data());
    FUZZ_CHECK(iRet == 0 || iRet == -1);

    // Deciphering in place keeps the file's size and touches nothing before the range's start nor past
    // its end: in the sampled mode a block whose last stride begins inside the range takes its last
    // sample from that stride, up to one stride minus one byte past the end.
    std::vector<uint8_t> vucAfter = FUZZ_ReadFile(g_strData);
    FUZZ_CHECK(vucAfter.size() == stIn.vucRest.size());
    uint64_t ulStart = 0;
    uint64_t ulLength = 0;
    uint64_t ulStride = 0;
    bool bStart = FUZZ_OptionNumber(vstrWords, "-s", &ulStart);
    bool bLength = FUZZ_OptionNumber(vstrWords, "-L", &ulLength);
    bool bStride = FUZZ_OptionNumber(vstrWords, "-S", &ulStride);
    if (bStart) {
        size_t ulKeep = static_cast<size_t>(std::min<uint64_t>(ulStart, vucAfter.size()));
        FUZZ_CHECK(std::equal(vucAfter.begin(), vucAfter.begin() + static_cast<ptrdiff_t>(ulKeep),
                              stIn.vucRest.begin()));
    }
    if (bStart && bLength && ulLength != 0 && bStride) {
        uint64_t ulReach = ulStart + ulLength + (ulStride > 0 ? ulStride - 1 : 0);
        size_t ulFrom = static_cast<size_t>(std::min<uint64_t>(ulReach, vucAfter.size()));
        FUZZ_CHECK(std::equal(vucAfter.begin() + static_cast<ptrdiff_t>(ulFrom), vucAfter.end(),
                              stIn.vucRest.begin() + static_cast<ptrdiff_t>(ulFrom)));
    }
    // The range the command line names, through both ways of the sampled mode.
    if (bStart && bLength && bStride && ulStride > 0 && ulStart <= INT32_MAX && ulLength <= INT32_MAX &&
        ulStride <= INT32_MAX) {
        FUZZ_CompareSampledWays(stIn.vucRest, ulStart, ulLength, ulStride);
    }
    return 0;
}
