// Helpers of the packager tests: temp directories, whole-file I/O, and reference versions of the
// checks written plainly (bitwise CRC, in-memory fold, the tool's way of opening a signature).
#ifndef PKG_TEST_UTIL_H
#define PKG_TEST_UTIL_H

#include "pkg.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class PKG_TEMP_DIR_S {
public:
    PKG_TEMP_DIR_S()
    {
        const char *pszTmp = getenv("TMPDIR");
        std::string strTemplate = std::string(pszTmp && pszTmp[0] ? pszTmp : "/tmp") + "/mkpackage_test.XXXXXX";
        std::vector<char> vc(strTemplate.begin(), strTemplate.end());
        vc.push_back('\0');
        if (mkdtemp(vc.data()) != nullptr) {
            m_strPath = vc.data();
        }
    }
    ~PKG_TEMP_DIR_S()
    {
        if (!m_strPath.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_strPath, ec);
        }
    }
    PKG_TEMP_DIR_S(const PKG_TEMP_DIR_S &) = delete;
    PKG_TEMP_DIR_S &operator=(const PKG_TEMP_DIR_S &) = delete;
    std::string Path(const std::string &strName) const { return m_strPath + "/" + strName; }
    const std::string &Dir() const { return m_strPath; }

private:
    std::string m_strPath;
};

inline std::vector<uint8_t> PKG_TestRead(const std::string &strPath)
{
    std::ifstream stIn(strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
}

inline void PKG_TestWrite(const std::string &strPath, const std::vector<uint8_t> &vuc)
{
    std::ofstream stOut(strPath, std::ios::binary | std::ios::trunc);
    stOut.write(reinterpret_cast<const char *>(vuc.data()), static_cast<std::streamsize>(vuc.size()));
}

inline void PKG_TestWriteText(const std::string &strPath, const std::string &strText)
{
    std::ofstream stOut(strPath, std::ios::binary | std::ios::trunc);
    stOut << strText;
}

inline std::vector<uint8_t> PKG_TestRandom(size_t ulLen, uint32_t ulSeed)
{
    std::vector<uint8_t> vuc(ulLen);
    uint32_t x = ulSeed * 2654435761u + 1;
    for (auto &uc : vuc) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        uc = static_cast<uint8_t>(x >> 24);
    }
    return vuc;
}

// CRC-32/MPEG-2, one bit at a time.
inline uint32_t PKG_TestCrc(const uint8_t *puc, size_t ulLen)
{
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (size_t i = 0; i < ulLen; i++) {
        ulCrc ^= uint32_t(puc[i]) << 24;
        for (int b = 0; b < 8; b++) {
            ulCrc = (ulCrc & 0x80000000u) ? (ulCrc << 1) ^ 0x04C11DB7u : ulCrc << 1;
        }
    }
    return ulCrc;
}

// The fold digest of a package held in memory.
inline std::vector<uint8_t> PKG_TestFold(std::vector<uint8_t> vucFile)
{
    for (size_t i = 1536; i < 2048 && i < vucFile.size(); i++) {
        vucFile[i] = 0;
    }
    std::vector<uint8_t> vucAcc(32, 0x36);
    for (size_t ulPos = 0; ulPos < vucFile.size(); ulPos += 262144) {
        size_t ulLen = std::min<size_t>(262144, vucFile.size() - ulPos);
        uint8_t aucSha[32];
        mbedtls_sha256_ret(vucFile.data() + ulPos, ulLen, aucSha, 0);
        for (int i = 0; i < 32; i++) {
            vucAcc[i] ^= static_cast<uint8_t>(aucSha[i] + 0x9B);
        }
    }
    return vucAcc;
}

// The binding digest of a package held in memory: SHA-256 over "package-order-v1", the length as 8
// bytes little-endian and the SHA-256 of every 262,144-byte chunk in order, bytes 1,024 to 2,047 zero.
inline std::vector<uint8_t> PKG_TestBindDigest(std::vector<uint8_t> vucFile)
{
    for (size_t i = 1024; i < 2048 && i < vucFile.size(); i++) {
        vucFile[i] = 0;
    }
    std::string strMsg = "package-order-v1";
    for (int i = 0; i < 8; i++) {
        strMsg += static_cast<char>(static_cast<uint64_t>(vucFile.size()) >> (8 * i));
    }
    for (size_t ulPos = 0; ulPos < vucFile.size(); ulPos += 262144) {
        uint8_t aucSha[32];
        mbedtls_sha256_ret(vucFile.data() + ulPos, std::min<size_t>(262144, vucFile.size() - ulPos), aucSha, 0);
        strMsg.append(reinterpret_cast<const char *>(aucSha), 32);
    }
    std::vector<uint8_t> vucDigest(32);
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(strMsg.data()), strMsg.size(), vucDigest.data(), 0);
    return vucDigest;
}

// mbed TLS's own check of a binding area (RSASSA-PKCS1-v1_5, SHA-256) with a public key file: 0 holds.
inline int PKG_TestBindVerify(const std::string &strPubPath, const uint8_t *pucArea, const std::vector<uint8_t> &vucHash)
{
    FILE *pstFile = fopen(strPubPath.c_str(), "r");
    if (pstFile == nullptr) {
        return -1;
    }
    mbedtls_rsa_context stRsa;
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    int iRet = mbedtls_mpi_read_file(&stRsa.N, 16, pstFile);
    if (iRet == 0) {
        iRet = mbedtls_mpi_read_file(&stRsa.E, 16, pstFile);
    }
    fclose(pstFile);
    if (iRet == 0) {
        stRsa.len = mbedtls_mpi_size(&stRsa.N);
        iRet = mbedtls_rsa_pkcs1_verify(&stRsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32,
                                        vucHash.data(), pucArea);
    }
    mbedtls_rsa_free(&stRsa);
    return iRet;
}

// Opens a signature block as the tool does: key lines read with mpi_read_file (radix 16), key
// length from the modulus' bit length, PKCS#1 v1.5 public decryption into a 32-byte buffer.
// Returns the library's code (0: opened) and the message in pvucDigest (32 bytes, zero-padded).
inline int PKG_TestToolOpen(const std::string &strPubPath, const uint8_t *pucBlock, std::vector<uint8_t> *pvucDigest)
{
    pvucDigest->assign(32, 0);
    FILE *pstFile = fopen(strPubPath.c_str(), "r");
    if (pstFile == nullptr) {
        return -1;
    }
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    mbedtls_entropy_init(&stEntropy);
    mbedtls_ctr_drbg_init(&stDrbg);
    int iRet = mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy,
                                     reinterpret_cast<const unsigned char *>("rsa_decrypt"), 11);
    mbedtls_rsa_context stRsa;
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    if (iRet == 0) {
        iRet = mbedtls_mpi_read_file(&stRsa.N, 16, pstFile);
    }
    if (iRet == 0) {
        iRet = mbedtls_mpi_read_file(&stRsa.E, 16, pstFile);
    }
    if (iRet == 0) {
        stRsa.len = (mbedtls_mpi_bitlen(&stRsa.N) + 7) >> 3;
        size_t ulOut = 0;
        iRet = mbedtls_rsa_pkcs1_decrypt(&stRsa, mbedtls_ctr_drbg_random, &stDrbg, MBEDTLS_RSA_PUBLIC, &ulOut,
                                         pucBlock, pvucDigest->data(), 32);
    }
    mbedtls_rsa_free(&stRsa);
    mbedtls_ctr_drbg_free(&stDrbg);
    mbedtls_entropy_free(&stEntropy);
    fclose(pstFile);
    return iRet;
}

// Runs a command line and returns its exit status (-1 when it did not exit); output into *pstrOut.
inline int PKG_TestRun(const std::string &strCmd, std::string *pstrOut = nullptr)
{
    FILE *pstPipe = popen((strCmd + " 2>&1").c_str(), "r");
    if (pstPipe == nullptr) {
        return -1;
    }
    std::string strOut;
    char acBuf[4096];
    size_t ulGot;
    while ((ulGot = fread(acBuf, 1, sizeof acBuf, pstPipe)) > 0) {
        strOut.append(acBuf, ulGot);
    }
    int iStatus = pclose(pstPipe);
    if (pstrOut != nullptr) {
        *pstrOut = strOut;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Value of "key=" in key=value output, or "<missing>".
inline std::string PKG_TestValue(const std::string &strOut, const std::string &strKey)
{
    std::istringstream stIn(strOut);
    std::string strLine;
    while (std::getline(stIn, strLine)) {
        if (strLine.compare(0, strKey.size() + 1, strKey + "=") == 0) {
            return strLine.substr(strKey.size() + 1);
        }
    }
    return "<missing>";
}

#endif
