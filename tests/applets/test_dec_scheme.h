// Test support for the aes_decrypt applet: a temporary folder, file helpers, a runner for the real
// executable, and an enciphering side of the package scheme written independently of the applet
// (mbed TLS enciphers the blocks).
#ifndef TEST_DEC_SCHEME_H
#define TEST_DEC_SCHEME_H

#include "dec.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <random>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace dectest {

using Bytes = std::vector<uint8_t>;
using Record = std::array<uint8_t, 64>;

// A folder of its own under /tmp, removed with everything in it.
class TmpDir {
public:
    TmpDir()
    {
        char szTemplate[] = "/tmp/test_dec.XXXXXX";
        const char *psz = mkdtemp(szTemplate);
        EXPECT_NE(psz, nullptr);
        m_strPath = psz ? psz : "/tmp";
    }
    ~TmpDir()
    {
        const std::string strCmd = "rm -rf '" + m_strPath + "'";
        (void)!system(strCmd.c_str());
    }
    std::string Path(const std::string &strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

// What a child wrote into the pipe until it closed it, once the child has ended; *piWait its status.
inline std::string DrainChild(int iReadFd, pid_t iPid, int *piWait)
{
    std::string strOut;
    char acBuf[256];
    ssize_t lRead;
    while ((lRead = read(iReadFd, acBuf, sizeof(acBuf))) > 0) {
        strOut.append(acBuf, static_cast<size_t>(lRead));
    }
    close(iReadFd);
    *piWait = 0;
    waitpid(iPid, piWait, 0);
    return strOut;
}

inline Bytes RandomBytes(size_t ulLen, uint32_t ulSeed)
{
    std::mt19937 stRng(ulSeed);
    Bytes aucOut(ulLen);
    for (size_t i = 0; i < ulLen; i += 4) {
        const uint32_t ulWord = stRng();
        memcpy(&aucOut[i], &ulWord, std::min<size_t>(4, ulLen - i));
    }
    return aucOut;
}

inline Record RandomRecord(uint32_t ulSeed)
{
    const Bytes auc = RandomBytes(64, ulSeed);
    Record stRec;
    std::copy(auc.begin(), auc.end(), stRec.begin());
    return stRec;
}

inline void WriteFile(const std::string &strPath, const Bytes &aucData)
{
    std::ofstream stOut(strPath, std::ios::binary | std::ios::trunc);
    stOut.write(reinterpret_cast<const char *>(aucData.data()), static_cast<std::streamsize>(aucData.size()));
    ASSERT_TRUE(stOut.good()) << strPath;
}

inline Bytes ReadFile(const std::string &strPath)
{
    std::ifstream stIn(strPath, std::ios::binary | std::ios::ate);
    if (!stIn) {
        return {};
    }
    Bytes aucData(static_cast<size_t>(stIn.tellg()));
    stIn.seekg(0);
    stIn.read(reinterpret_cast<char *>(aucData.data()), static_cast<std::streamsize>(aucData.size()));
    return aucData;
}

// A key-factor file of whole records, each with a name and the given key field.
inline void WriteKeyFile(const std::string &strPath, const std::vector<Record> &astRecords)
{
    Bytes aucFile;
    for (size_t j = 0; j < astRecords.size(); j++) {
        KEYFAC_REC_S stRec = {};
        snprintf(stRec.szEntryName, sizeof(stRec.szEntryName), "entry%zu", j);
        memcpy(stRec.aucKeyMaterial, astRecords[j].data(), 64);
        const uint8_t *puc = reinterpret_cast<const uint8_t *>(&stRec);
        aucFile.insert(aucFile.end(), puc, puc + sizeof(stRec));
    }
    WriteFile(strPath, aucFile);
}

inline uint64_t KeyPos(uint32_t ulRecord) { return 192ull * ulRecord + 128; }

// ----- the enciphering side of the scheme -------------------------------------------------------
inline uint8_t Rotl(uint8_t uc, unsigned n) { return static_cast<uint8_t>(((uc << n) | (uc >> (8 - n))) & 0xff); }

inline std::array<uint8_t, 32> Fold(const Record &stRec)
{
    std::array<uint8_t, 32> stState{};
    for (unsigned i = 0; i < 32; i++) {
        stState[i] = static_cast<uint8_t>(stRec[i] ^ stRec[32 + (7 * i + 3) % 32]);
    }
    return stState;
}

inline void Advance(std::array<uint8_t, 32> &stState)
{
    for (unsigned j = 0; j < 32; j++) {
        stState[j] ^= Rotl(stState[(j + 31) % 32], 3);
    }
}

// Offsets of the 16 samples within their strides.
inline std::array<uint64_t, 16> SampleOffsets(uint64_t ulStride)
{
    std::array<uint64_t, 16> stOfs{};
    uint8_t ucGen = 0xA5;
    for (unsigned i = 1; i < 16; i++) {
        ucGen = Rotl(ucGen, 5);
        stOfs[i] = ucGen % ulStride;
    }
    return stOfs;
}

inline void EncryptBlock(const std::array<uint8_t, 32> &stKey, uint8_t *pucBlock)
{
    mbedtls_aes_context stMbed;
    mbedtls_aes_init(&stMbed);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&stMbed, stKey.data(), 256), 0);
    uint8_t aucOut[16];
    EXPECT_EQ(mbedtls_aes_crypt_ecb(&stMbed, MBEDTLS_AES_ENCRYPT, pucBlock, aucOut), 0);
    memcpy(pucBlock, aucOut, 16);
    mbedtls_aes_free(&stMbed);
}

// Enciphers [ulStart, ulStart + ulLen) of aucFile as the applet deciphers it; ulLen 0 runs to the end
// of the file, ulStride 0 is the contiguous mode. Returns the number of blocks.
inline uint64_t Encrypt(Bytes &aucFile, uint64_t ulStart, uint64_t ulLen, uint64_t ulStride, const Record &stRec)
{
    const uint64_t ulSize = aucFile.size();
    if (ulLen == 0) {
        ulLen = ulSize > ulStart ? ulSize - ulStart : 0;
    }
    const uint64_t ulEnd = ulStart + ulLen;
    std::array<uint8_t, 32> stKey = Fold(stRec);
    uint64_t ulBlocks = 0;
    if (ulStride == 0) {
        for (uint64_t p = ulStart; p + 16 <= std::min(ulEnd, ulSize); p += 16, ulBlocks++) {
            Advance(stKey);
            EncryptBlock(stKey, &aucFile[p]);
        }
        return ulBlocks;
    }
    const std::array<uint64_t, 16> stOfs = SampleOffsets(ulStride);
    for (uint64_t p = ulStart; p < ulEnd; p += 16 * ulStride, ulBlocks++) {
        uint64_t aulAt[16];
        for (unsigned i = 0; i < 16; i++) {
            aulAt[i] = p + i * ulStride + stOfs[i];
        }
        // A block is enciphered when its last stride begins inside the range (its last sample may
        // lie past the range end) and all its samples lie inside the file.
        if (p + 15 * ulStride >= ulEnd || aulAt[15] >= ulSize) {
            break;
        }
        uint8_t aucBlock[16];
        for (unsigned i = 0; i < 16; i++) {
            aucBlock[i] = aucFile[aulAt[i]];
        }
        Advance(stKey);
        EncryptBlock(stKey, aucBlock);
        for (unsigned i = 0; i < 16; i++) {
            aucFile[aulAt[i]] = aucBlock[i];
        }
    }
    return ulBlocks;
}

// ----- running the applet -------------------------------------------------------------------------
struct RunResult {
    int iStatus = -1; // exit status, or -1 when the process did not exit normally
    std::string strOut;
};

// Runs the real executable with the given words after its path; ulFileLimit, when not 0, caps the
// file size the child may write up to (writes beyond it fail instead of raising SIGXFSZ).
inline RunResult RunExecutable(const std::vector<std::string> &astrArgs, rlim_t ulFileLimit = 0)
{
    int aiPipe[2];
    RunResult stRes;
    if (pipe(aiPipe) != 0) {
        ADD_FAILURE() << "pipe";
        return stRes;
    }
    const pid_t iPid = fork();
    if (iPid == 0) {
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        close(aiPipe[0]);
        close(aiPipe[1]);
        if (ulFileLimit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit stLim = {ulFileLimit, ulFileLimit};
            setrlimit(RLIMIT_FSIZE, &stLim);
        }
        std::vector<char *> apszArgv;
        apszArgv.push_back(const_cast<char *>(UPDATE_BINARY));
        for (const auto &str : astrArgs) {
            apszArgv.push_back(const_cast<char *>(str.c_str()));
        }
        apszArgv.push_back(nullptr);
        execv(UPDATE_BINARY, apszArgv.data());
        _exit(127);
    }
    close(aiPipe[1]);
    char acBuf[4096];
    ssize_t lRead;
    while ((lRead = read(aiPipe[0], acBuf, sizeof(acBuf))) > 0) {
        stRes.strOut.append(acBuf, static_cast<size_t>(lRead));
    }
    close(aiPipe[0]);
    int iWait = 0;
    waitpid(iPid, &iWait, 0);
    stRes.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : -1;
    return stRes;
}

// The aes_decrypt command line as the orchestration builds it, without the executable's path.
inline std::vector<std::string> DecArgs(const std::string &strFile, uint64_t ulStart, uint64_t ulLen,
                                        uint64_t ulStride, const std::string &strKeyFile, uint64_t ulKeyPos)
{
    return {"aes_decrypt", "-f", strFile, "-s", std::to_string(ulStart), "-L", std::to_string(ulLen),
            "-S", std::to_string(ulStride), "-K", strKeyFile, "-p", std::to_string(ulKeyPos)};
}

} // namespace dectest

#endif
