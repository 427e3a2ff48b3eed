// CRC-32/MPEG-2 of the package body, the fold digest of the whole package, and the RSA key,
// signature and public key file (mbed TLS).
#include "pkg.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <array>
#include <memory>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// CRC-32/MPEG-2: polynomial 0x04C11DB7, MSB first, preset 0xFFFFFFFF, no final XOR.
// ---------------------------------------------------------------------------
struct PKG_CRC_TABLE_S {
    // aulEntry[0] is the classic table; aulEntry[k][i] is byte i followed by k zero bytes.
    uint32_t aulEntry[8][256];
    PKG_CRC_TABLE_S()
    {
        // Runs each byte value through eight single-bit steps from the top of the register. For i
        // = 1 the bit reaches the top after seven shifts and the eighth drops it, so entry 1 is
        // the polynomial itself, 0x04C11DB7.
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t ulReg = i << 24;
            for (int iBit = 0; iBit < 8; iBit++) {
                ulReg = (ulReg & 0x80000000u) ? (ulReg << 1) ^ 0x04C11DB7u : ulReg << 1;
            }
            aulEntry[0][i] = ulReg;
        }
        // Each row feeds one more zero byte into the row before it, so the rows must be built in
        // rising k. For example, aulEntry[1][1] is 0xC11DB700 ^ aulEntry[0][4] = 0xC11DB700 ^
        // 0x130476DC = 0xD219C1DC.
        for (int k = 1; k < 8; k++) {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t ulPrev = aulEntry[k - 1][i];
                aulEntry[k][i] = (ulPrev << 8) ^ aulEntry[0][ulPrev >> 24];
            }
        }
    }
};
// Filled during static initialisation and only read afterwards. An initialiser of a global in
// another source file must not call PKG_CrcUpdate, as the table may not be filled yet.
static const PKG_CRC_TABLE_S g_stCrcTable;

// Continues from ulCrc and applies neither preset nor final XOR, so a long input can be passed in
// pieces of any size by handing each result to the next call. The first call takes 0xFFFFFFFF;
// "123456789" then gives 0x0376E6E7. With ulLen 0 the value comes back unchanged.
uint32_t PKG_CrcUpdate(const uint8_t *pucData, size_t ulLen, uint32_t ulCrc)
{
    const uint32_t(*T)[256] = g_stCrcTable.aulEntry;
    // Eight bytes per step, then byte by byte.
    for (; ulLen >= 8; ulLen -= 8, pucData += 8) {
        // The register affects only the next four bytes, so it is merged into them, most
        // significant byte first; the following four are taken as they are.
        uint32_t a = ulCrc ^ (uint32_t(pucData[0]) << 24 | uint32_t(pucData[1]) << 16 | uint32_t(pucData[2]) << 8 |
                              uint32_t(pucData[3]));
        uint32_t b = uint32_t(pucData[4]) << 24 | uint32_t(pucData[5]) << 16 | uint32_t(pucData[6]) << 8 |
                     uint32_t(pucData[7]);
        // A byte's table is chosen by how many bytes of the step follow it: the first has seven
        // behind it and uses T[7], the last has none and uses T[0]. As the CRC is linear, the
        // eight lookups can simply be XORed.
        ulCrc = T[7][a >> 24] ^ T[6][(a >> 16) & 0xFF] ^ T[5][(a >> 8) & 0xFF] ^ T[4][a & 0xFF] ^ T[3][b >> 24] ^
                T[2][(b >> 16) & 0xFF] ^ T[1][(b >> 8) & 0xFF] ^ T[0][b & 0xFF];
    }
    // At most seven bytes are left here.
    for (size_t i = 0; i < ulLen; i++) {
        ulCrc = (ulCrc << 8) ^ T[0][(ulCrc >> 24) ^ pucData[i]];
    }
    return ulCrc;
}

namespace {
// Reads up to ulLen bytes at ulPos; returns the count (short only at the end of the file).
ssize_t PKG_ReadFull(int iFd, uint8_t *pucBuf, size_t ulLen, uint64_t ulPos)
{
    // pread may return less than asked before the end of the file, so the loop goes on until the
    // buffer is full or a read returns 0. PKG_ScanFile relies on this, as it takes a short count
    // for the end.
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lGot = pread(iFd, pucBuf + ulDone, ulLen - ulDone, static_cast<off_t>(ulPos + ulDone));
        if (lGot < 0) {
            return -1;
        }
        if (lGot == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lGot);
    }
    return static_cast<ssize_t>(ulDone);
}
} // namespace

// ---------------------------------------------------------------------------
// Fold digest: 32 bytes preset to PKG_FOLD_PRESET; for every chunk of 262,144 bytes from offset 0
// its SHA-256, plus PKG_FOLD_ADDEND on every byte, is XORed in.
// ---------------------------------------------------------------------------
int PKG_ScanFile(int iFd, uint64_t ulCrcFrom, bool bFold, bool bFoldFirst, uint32_t *pulCrc, uint8_t aucAcc[32],
                 std::vector<PKG_SHA> *pvSha)
{
    // Reads 16 * 262,144 = 4,194,304 bytes at a time. The batch must stay a whole number of
    // chunks, or chunk borders would shift between batches and change the digests.
    const size_t ulBatch = 16; // chunks per read
    // The nothrow form returns null when memory runs out, which lets the function report an error
    // code instead of throwing.
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[ulBatch * PKG_FOLD_CHUNK]);
    if (!pBuf) {
        fprintf(stderr, "mkpackage: no memory\n");
        return PKG_ERR_FAIL;
    }
    if (pvSha != nullptr) {
        pvSha->clear();
    }
    // hardware_concurrency may return 0 when the number is unknown, hence the lower limit of 1.
    unsigned uThreads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (uint64_t ulPos = 0;; ulPos += ulBatch * PKG_FOLD_CHUNK) {
        ssize_t lGot = PKG_ReadFull(iFd, pBuf.get(), ulBatch * PKG_FOLD_CHUNK, ulPos);
        if (lGot < 0) {
            perror("mkpackage: read");
            return PKG_ERR_READ;
        }
        if (lGot == 0) {
            break;
        }
        size_t ulGot = static_cast<size_t>(lGot);
        // Only the buffer is changed, not the file. This has to come before the workers start,
        // since they hash the same buffer. The min handles a file that ends inside the block.
        if (ulPos == 0 && ulGot > PKG_HEAD_SIGN_OFS) {
            // The signature block counts as zeros (it lies outside the CRC region).
            memset(pBuf.get() + PKG_HEAD_SIGN_OFS, 0,
                   std::min<size_t>(ulGot, PKG_HEAD_SIGN_OFS + PKG_HEAD_SIGN_LEN) - PKG_HEAD_SIGN_OFS);
        }
        // Chunks are digested on worker threads while this thread runs the CRC over the same bytes;
        // the digests are then folded (in any order) and kept in file order.
        size_t ulChunks = (ulGot + PKG_FOLD_CHUNK - 1) / PKG_FOLD_CHUNK;
        // With bFoldFirst false the first chunk is neither hashed nor folded, but its all-zero
        // entry stays in the list so that index and file position still agree.
        size_t ulFirst = (ulPos == 0 && !bFoldFirst) ? 1 : 0;
        std::vector<PKG_SHA> vSha(ulChunks, PKG_SHA{});
        std::vector<std::thread> vThread;
        // Without bFold no thread starts, the accumulator is left alone and the entries handed to
        // pvSha are all zero; only the CRC is computed.
        for (unsigned t = 0; bFold && t < uThreads; t++) {
            // t is captured by value because the loop goes on changing it. The rest is captured by
            // reference, which holds only because the threads are joined before these variables go
            // out of scope.
            vThread.emplace_back([&, t]() {
                // Chunks are dealt out in strides: with 4 threads and ulFirst 0, thread 1 takes
                // chunks 1, 5, 9 and 13. No two threads write the same entry, so no lock is
                // needed. A thread whose start lies past the last chunk does nothing.
                for (size_t c = ulFirst + t; c < ulChunks; c += uThreads) {
                    size_t ulLen = std::min<size_t>(PKG_FOLD_CHUNK, ulGot - c * PKG_FOLD_CHUNK);
                    mbedtls_sha256_ret(pBuf.get() + c * PKG_FOLD_CHUNK, ulLen, vSha[c].data(), 0);
                }
            });
        }
        // Batches that end at or before ulCrcFrom are left out, and the one containing it is
        // entered part-way. With ulCrcFrom 5,000,000 the first batch is skipped and the second
        // starts at 5,000,000 - 4,194,304 = 805,696.
        if (ulPos + ulGot > ulCrcFrom) {
            size_t ulSkip = ulCrcFrom > ulPos ? static_cast<size_t>(ulCrcFrom - ulPos) : 0;
            ulCrc = PKG_CrcUpdate(pBuf.get() + ulSkip, ulGot - ulSkip, ulCrc);
        }
        // The join must come before the digests are read and before the next batch overwrites the
        // buffer.
        for (std::thread &stThread : vThread) {
            stThread.join();
        }
        // The addition wraps modulo 256 in each byte. The result goes on top of what the caller
        // put into aucAcc, so the caller has to preset it; after a read error it may hold a
        // partial fold.
        for (size_t c = ulFirst; bFold && c < ulChunks; c++) {
            for (int i = 0; i < 32; i++) {
                aucAcc[i] ^= static_cast<uint8_t>(vSha[c][i] + PKG_FOLD_ADDEND);
            }
        }
        if (pvSha != nullptr) {
            pvSha->insert(pvSha->end(), vSha.begin(), vSha.end());
        }
        // A short batch is the last one. A file whose size is an exact multiple of the batch ends
        // through the zero count above instead.
        if (ulGot < ulBatch * PKG_FOLD_CHUNK) {
            break;
        }
    }
    if (pulCrc != nullptr) {
        *pulCrc = ulCrc;
    }
    return PKG_OK;
}

// Hashes the first chunk again with everything from ulZeroFrom to the end of the signature block
// taken as zeros. The result stands in for entry 0 of the list from PKG_ScanFile before
// PKG_BindDigest runs. ulSize has to be the true file size, because fewer bytes than expected
// count as a read error.
int PKG_FirstChunkSha(int iFd, uint64_t ulSize, uint32_t ulZeroFrom, PKG_SHA *pstSha)
{
    size_t ulLen = static_cast<size_t>(std::min<uint64_t>(ulSize, PKG_FOLD_CHUNK));
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[PKG_FOLD_CHUNK]);
    if (!pBuf) {
        fprintf(stderr, "mkpackage: no memory\n");
        return PKG_ERR_FAIL;
    }
    if (PKG_ReadFull(iFd, pBuf.get(), ulLen, 0) != static_cast<ssize_t>(ulLen)) {
        fprintf(stderr, "mkpackage: package read failed\n");
        return PKG_ERR_READ;
    }
    // A very small package may end before or inside the cleared range.
    if (ulLen > ulZeroFrom) {
        memset(pBuf.get() + ulZeroFrom, 0, std::min<size_t>(ulLen, PKG_HEAD_SIGN_OFS + PKG_HEAD_SIGN_LEN) - ulZeroFrom);
    }
    mbedtls_sha256_ret(pBuf.get(), ulLen, pstSha->data(), 0);
    return PKG_OK;
}

// SHA-256 over a label, the package size and the chunk digests in file order, so the result
// depends on both the order and the total length. Signing and checking have to build exactly the
// same input; a change to the label, the size format or the order makes existing bindings fail.
void PKG_BindDigest(const std::vector<PKG_SHA> &vSha, uint64_t ulSize, uint8_t aucDigest[32])
{
    static const char szLabel[] = "package-order-v1";
    uint8_t aucSize[8];
    for (int i = 0; i < 8; i++) {
        // Least significant byte first on any host: a size of 0x0102 gives 02 01 and six zero
        // bytes.
        aucSize[i] = static_cast<uint8_t>(ulSize >> (8 * i));
    }
    mbedtls_sha256_context stSha;
    mbedtls_sha256_init(&stSha);
    mbedtls_sha256_starts_ret(&stSha, 0);
    // The terminating NUL is left out, so 16 label bytes are hashed.
    mbedtls_sha256_update_ret(&stSha, reinterpret_cast<const unsigned char *>(szLabel), sizeof szLabel - 1);
    mbedtls_sha256_update_ret(&stSha, aucSize, sizeof aucSize);
    for (const PKG_SHA &stChunk : vSha) {
        mbedtls_sha256_update_ret(&stSha, stChunk.data(), stChunk.size());
    }
    mbedtls_sha256_finish_ret(&stSha, aucDigest);
    mbedtls_sha256_free(&stSha);
}

// ---------------------------------------------------------------------------
// RSA
// ---------------------------------------------------------------------------
namespace {
// Entropy source and CTR_DRBG generator, seeded on construction.
struct PKG_RNG_S {
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    // Result of the seeding. A constructor cannot return it, so users must test it for 0 before
    // drawing from stDrbg.
    int iRet;
    PKG_RNG_S()
    {
        // Both contexts are initialised before the seeding, so the destructor can free them even
        // if it fails.
        mbedtls_entropy_init(&stEntropy);
        mbedtls_ctr_drbg_init(&stDrbg);
        static const char szPers[] = "mkpackage";
        iRet = mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy,
                                     reinterpret_cast<const unsigned char *>(szPers), sizeof szPers - 1);
        if (iRet != 0) {
            fprintf(stderr, "mkpackage: ctr_drbg_seed failed (%d)\n", iRet);
        }
    }
    ~PKG_RNG_S()
    {
        // Freed before the entropy context, which the generator refers to.
        mbedtls_ctr_drbg_free(&stDrbg);
        mbedtls_entropy_free(&stEntropy);
    }
    // A copy would keep a generator pointing at the entropy context of the original, and both
    // destructors would free the same state.
    PKG_RNG_S(const PKG_RNG_S &) = delete;
    PKG_RNG_S &operator=(const PKG_RNG_S &) = delete;
};

struct PKG_PK_S {
    // Owned by the wrapper, so the early returns in the functions below release the key without
    // their own cleanup.
    mbedtls_pk_context stPk;
    PKG_PK_S() { mbedtls_pk_init(&stPk); }
    ~PKG_PK_S() { mbedtls_pk_free(&stPk); }
    PKG_PK_S(const PKG_PK_S &) = delete;
    PKG_PK_S &operator=(const PKG_PK_S &) = delete;
};

struct PKG_MPI_S {
    // Owned in the same way as the key context; copying is off because two owners would free the
    // same number.
    mbedtls_mpi stX;
    PKG_MPI_S() { mbedtls_mpi_init(&stX); }
    ~PKG_MPI_S() { mbedtls_mpi_free(&stX); }
    PKG_MPI_S(const PKG_MPI_S &) = delete;
    PKG_MPI_S &operator=(const PKG_MPI_S &) = delete;
};

struct PKG_FILE_CLOSE_S {
    // unique_ptr does not call this for a null pointer, so a failed fopen needs no special care.
    // The result of fclose is lost here, so a writer must flush and check beforehand.
    void operator()(FILE *p) const { fclose(p); }
};
using PKG_FILE = std::unique_ptr<FILE, PKG_FILE_CLOSE_S>;

// Loads a private key and leaves it ready for signing: RSA, no longer than the signature block,
// PKCS#1 v1.5 padding. No password is passed, so an encrypted key file is refused.
int PKG_LoadKey(const char *pszKeyPath, PKG_PK_S *pstPk)
{
    int iRet = mbedtls_pk_parse_keyfile(&pstPk->stPk, pszKeyPath, nullptr);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot read private key %s (%d)\n", pszKeyPath, iRet);
        return PKG_ERR_OPEN;
    }
    // The type has to be known before mbedtls_pk_rsa is used, as that call treats the context as
    // RSA without reporting an error.
    if (mbedtls_pk_get_type(&pstPk->stPk) != MBEDTLS_PK_RSA) {
        fprintf(stderr, "mkpackage: %s is not an RSA key\n", pszKeyPath);
        return PKG_ERR_FAIL;
    }
    mbedtls_rsa_context *pstRsa = mbedtls_pk_rsa(pstPk->stPk);
    // Signing writes as many bytes as the modulus has, so a longer key would run past the block.
    if (mbedtls_rsa_get_len(pstRsa) > PKG_HEAD_SIGN_LEN) {
        fprintf(stderr, "mkpackage: key of %zu bytes does not fit the %u-byte signature block\n",
                mbedtls_rsa_get_len(pstRsa), PKG_HEAD_SIGN_LEN);
        return PKG_ERR_FAIL;
    }
    mbedtls_rsa_set_padding(pstRsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
    return PKG_OK;
}

int PKG_WriteMpiLine(FILE *pstFile, const mbedtls_mpi *pstX)
{
    // The largest modulus that fits the block, 512 bytes, needs 1,024 hex digits plus the
    // terminator. A longer number makes the library call fail rather than be cut off.
    char szHex[1100];
    size_t ulLen = 0;
    if (mbedtls_mpi_write_string(pstX, 16, szHex, sizeof szHex, &ulLen) != 0) {
        return PKG_ERR_FAIL;
    }
    return fprintf(pstFile, "%s\n", szHex) > 0 ? PKG_OK : PKG_ERR_WRITE;
}

int PKG_WritePubKeyOf(mbedtls_rsa_context *pstRsa, const char *pszPubPath)
{
    PKG_MPI_S stN, stE;
    // The null pointers stand for P, Q and D, so the private parts are not exported.
    if (mbedtls_rsa_export(pstRsa, &stN.stX, nullptr, nullptr, nullptr, &stE.stX) != 0) {
        fprintf(stderr, "mkpackage: cannot export the public key\n");
        return PKG_ERR_FAIL;
    }
    PKG_FILE pFile(fopen(pszPubPath, "w"));
    if (!pFile) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", pszPubPath, strerror(errno));
        return PKG_ERR_OPEN;
    }
    // The modulus goes first and the exponent second, the order in which PKG_ReadPubKey takes
    // them. The flush brings out write errors that would otherwise appear only at closing.
    if (PKG_WriteMpiLine(pFile.get(), &stN.stX) != PKG_OK || PKG_WriteMpiLine(pFile.get(), &stE.stX) != PKG_OK ||
        fflush(pFile.get()) != 0) {
        fprintf(stderr, "mkpackage: cannot write %s\n", pszPubPath);
        return PKG_ERR_WRITE;
    }
    return PKG_OK;
}
} // namespace

// Creates an RSA key, writes it as PEM and, if pszPubPath is not empty, writes the public key file
// too. If that second step fails, the private key file is already in place and stays there.
int PKG_GenerateKey(const char *pszKeyPath, const char *pszPubPath, uint32_t ulBits)
{
    // The bare 32-byte message needs 11 bytes of padding around it.
    if (ulBits < 512 || ulBits > PKG_HEAD_SIGN_LEN * 8) {
        fprintf(stderr, "mkpackage: key size %u bits outside 512..4096\n", ulBits);
        return PKG_ERR_FAIL;
    }
    PKG_RNG_S stRng;
    if (stRng.iRet != 0) {
        return PKG_ERR_FAIL;
    }
    PKG_PK_S stPk;
    int iRet = mbedtls_pk_setup(&stPk.stPk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (iRet == 0) {
        // 65537 is the public exponent, the usual choice.
        iRet = mbedtls_rsa_gen_key(mbedtls_pk_rsa(stPk.stPk), mbedtls_ctr_drbg_random, &stRng.stDrbg, ulBits, 65537);
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: RSA key generation failed (%d)\n", iRet);
        return PKG_ERR_FAIL;
    }
    std::unique_ptr<unsigned char[]> pPem(new unsigned char[16384]());
    // The PEM text is written with a terminating NUL, which the strlen below depends on.
    iRet = mbedtls_pk_write_key_pem(&stPk.stPk, pPem.get(), 16384);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot encode the private key (%d)\n", iRet);
        return PKG_ERR_FAIL;
    }
    // A newly created key file has owner-only access from the start, not just after the write.
    int iFd = open(pszKeyPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (iFd < 0) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", pszKeyPath, strerror(errno));
        return PKG_ERR_OPEN;
    }
    size_t ulLen = strlen(reinterpret_cast<char *>(pPem.get()));
    bool bOk = write(iFd, pPem.get(), ulLen) == static_cast<ssize_t>(ulLen);
    // close comes first in the expression so that it runs even after a failed write; its own
    // result counts as well.
    bOk = close(iFd) == 0 && bOk;
    if (!bOk) {
        fprintf(stderr, "mkpackage: cannot write %s\n", pszKeyPath);
        return PKG_ERR_WRITE;
    }
    if (pszPubPath != nullptr && pszPubPath[0] != '\0') {
        return PKG_WritePubKeyOf(mbedtls_pk_rsa(stPk.stPk), pszPubPath);
    }
    return PKG_OK;
}

int PKG_WritePubKey(const char *pszKeyPath, const char *pszPubPath)
{
    PKG_PK_S stPk;
    int iRet = PKG_LoadKey(pszKeyPath, &stPk);
    if (iRet != PKG_OK) {
        return iRet;
    }
    return PKG_WritePubKeyOf(mbedtls_pk_rsa(stPk.stPk), pszPubPath);
}

namespace {
// Signs 32 bytes with PKCS#1 v1.5 into the first k bytes of a 512-byte area (the rest zero): with
// MBEDTLS_MD_NONE the bytes themselves are the message, with a hash algorithm they are its digest
// in the DigestInfo form.
int PKG_SignInto(const char *pszKeyPath, mbedtls_md_type_t eMd, const uint8_t aucDigest[32], uint8_t aucArea[512],
                 const char *pszWhat)
{
    // Key and generator are prepared before the area is touched, so a failure in either leaves the
    // caller's bytes as they were.
    PKG_PK_S stPk;
    int iRet = PKG_LoadKey(pszKeyPath, &stPk);
    if (iRet != PKG_OK) {
        return iRet;
    }
    PKG_RNG_S stRng;
    if (stRng.iRet != 0) {
        return PKG_ERR_FAIL;
    }
    // The signature fills only as many bytes as the modulus has: with a 2,048-bit key 256 bytes,
    // followed by 256 zeros. PKG_CheckBinding insists on those zeros.
    memset(aucArea, 0, 512);
    // The generator blinds the private-key operation. The 32 is the length of the message itself
    // under MBEDTLS_MD_NONE and that of the digest under SHA-256.
    iRet = mbedtls_rsa_pkcs1_sign(mbedtls_pk_rsa(stPk.stPk), mbedtls_ctr_drbg_random, &stRng.stDrbg,
                                  MBEDTLS_RSA_PRIVATE, eMd, 32, aucDigest, aucArea);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: signing %s failed (%d)\n", pszWhat, iRet);
        return PKG_ERR_FAIL;
    }
    return PKG_OK;
}

// The public key file as the tool reads it: modulus line, then exponent line, radix 16, a modulus
// that fits the 512-byte areas. *pulLen is the modulus' byte length.
int PKG_ReadPubKey(const char *pszPubPath, PKG_MPI_S *pstN, PKG_MPI_S *pstE, size_t *pulLen)
{
    PKG_FILE pFile(fopen(pszPubPath, "r"));
    if (!pFile) {
        fprintf(stderr, "mkpackage: cannot open %s: %s\n", pszPubPath, strerror(errno));
        return PKG_ERR_OPEN;
    }
    // Each call consumes one line, so the second goes on with the exponent. A file with the lines
    // swapped would load the wrong numbers.
    int iRet = mbedtls_mpi_read_file(&pstN->stX, 16, pFile.get());
    if (iRet == 0) {
        iRet = mbedtls_mpi_read_file(&pstE->stX, 16, pFile.get());
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot read the key lines of %s (%d)\n", pszPubPath, iRet);
        return PKG_ERR_READ;
    }
    *pulLen = (mbedtls_mpi_bitlen(&pstN->stX) + 7) / 8;
    // The length is rounded up from the bits, so leading zeros in the file do not count: 2,047
    // bits give (2047 + 7) / 8 = 256 bytes.
    if (*pulLen > PKG_HEAD_SIGN_LEN) {
        fprintf(stderr, "mkpackage: modulus of %zu bytes does not fit the signature block\n", *pulLen);
        return PKG_ERR_FAIL;
    }
    return PKG_OK;
}

// An RSA context (initialised here; the caller frees it) holding the public key N, E; the library's code.
int PKG_PublicRsa(const PKG_MPI_S &stN, const PKG_MPI_S &stE, mbedtls_rsa_context *pstRsa)
{
    // Runs before anything can fail, so the caller may free the context whatever is returned. The
    // result is a library code, not a PKG_ one.
    mbedtls_rsa_init(pstRsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
    int iRet = mbedtls_rsa_import(pstRsa, &stN.stX, nullptr, nullptr, nullptr, &stE.stX);
    return iRet != 0 ? iRet : mbedtls_rsa_complete(pstRsa);
}
} // namespace

int PKG_SignDigest(const char *pszKeyPath, const uint8_t aucDigest[32], uint8_t aucBlock[PKG_HEAD_SIGN_LEN])
{
    // MBEDTLS_MD_NONE: the digest itself is the message, without an algorithm prefix.
    return PKG_SignInto(pszKeyPath, MBEDTLS_MD_NONE, aucDigest, aucBlock, "the fold digest");
}

// The binding has to be in place before the fold digest is computed and signed: PKG_ScanFile
// clears only the signature block, so the fold covers the binding area. The binding digest in turn
// is taken with both areas cleared.
int PKG_SignBinding(const char *pszKeyPath, const uint8_t aucDigest[32], uint8_t aucArea[PKG_HEAD_BIND_LEN])
{
    return PKG_SignInto(pszKeyPath, MBEDTLS_MD_SHA256, aucDigest, aucArea, "the binding digest");
}

// Recovers the digest from the block and does not judge it: PKG_OK means that the padding opened,
// and the caller must still compare aucDigest with the computed one.
int PKG_OpenSignature(const char *pszPubPath, const uint8_t aucBlock[PKG_HEAD_SIGN_LEN], uint8_t aucDigest[32])
{
    // Gives the output a defined value even if the key file cannot be read.
    memset(aucDigest, 0, 32);
    PKG_MPI_S stN, stE;
    size_t ulLen = 0;
    int iRet = PKG_ReadPubKey(pszPubPath, &stN, &stE, &ulLen);
    if (iRet != PKG_OK) {
        return iRet;
    }
    mbedtls_rsa_context stRsa;
    iRet = PKG_PublicRsa(stN, stE, &stRsa);
    if (iRet == 0) {
        iRet = mbedtls_rsa_check_pubkey(&stRsa);
    }
    if (iRet == 0) {
        // As the tool opens it: public-key operation on the first k bytes, block-type-1
        // padding stripped, at most 32 bytes of message.
        PKG_RNG_S stRng;
        size_t ulOut = 0;
        iRet = stRng.iRet != 0 ? stRng.iRet
                               : mbedtls_rsa_pkcs1_decrypt(&stRsa, mbedtls_ctr_drbg_random, &stRng.stDrbg,
                                                           MBEDTLS_RSA_PUBLIC, &ulOut, aucBlock, aucDigest, 32);
    }
    // This context has no owning wrapper, so it is freed here, before the result is examined, on
    // success and failure alike.
    mbedtls_rsa_free(&stRsa);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: signature does not open with %s (%d)\n", pszPubPath, iRet);
        return PKG_ERR_CHECK;
    }
    return PKG_OK;
}

// Verifies the binding signature over aucDigest. Unlike PKG_OpenSignature it prints nothing on a
// mismatch and just returns PKG_ERR_CHECK; problems with the key file keep their own codes.
int PKG_CheckBinding(const char *pszPubPath, const uint8_t aucArea[PKG_HEAD_BIND_LEN],
                     const uint8_t aucBlock[PKG_HEAD_SIGN_LEN], const uint8_t aucDigest[32])
{
    PKG_MPI_S stN, stE;
    size_t ulLen = 0;
    int iRet = PKG_ReadPubKey(pszPubPath, &stN, &stE, &ulLen);
    if (iRet != PKG_OK) {
        return iRet;
    }
    static_assert(PKG_HEAD_BIND_LEN == PKG_HEAD_SIGN_LEN, "both areas are walked together");
    // The verification reads only the first ulLen bytes, so the rest of both areas is checked
    // here. With a 2,048-bit key these are bytes 256 to 511; with a 4,096-bit key there are none.
    for (size_t i = ulLen; i < PKG_HEAD_BIND_LEN; i++) {
        if (aucArea[i] != 0 || aucBlock[i] != 0) {
            return PKG_ERR_CHECK;
        }
    }
    mbedtls_rsa_context stRsa;
    iRet = PKG_PublicRsa(stN, stE, &stRsa);
    if (iRet == 0) {
        // No generator is needed, because a public-key operation has no secret to blind.
        iRet = mbedtls_rsa_pkcs1_verify(&stRsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32, aucDigest,
                                        aucArea);
    }
    mbedtls_rsa_free(&stRsa);
    return iRet == 0 ? PKG_OK : PKG_ERR_CHECK;
}
