// Drives the package checks on one file for bench/verify.sh.
//   verify_bench crc FILE     CRC of the CRC region (decimal)
//   verify_bench fold FILE    fold digest of the digest region (hex)
//   verify_bench check FILE   a whole check: CRC check, then signature check, then the peak memory
//   verify_bench sig FILE PUBKEY
//                             the signature check of a signed package as a run makes it: the head digest
//                             opened from the signature block, then the fold and the binding signature
#include "update.h"
#include "verify.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "sig") == 0) {
        g_pszPubKeyFile = argv[3];
        uint8_t aucBlock[UPDATE_HEAD_SIGN_LEN] = {};
        uint8_t aucHead[UPDATE_DIGEST_LEN] = {};
        int iFd = open(argv[2], O_RDONLY);
        bool bRead = iFd >= 0 && pread(iFd, aucBlock, sizeof(aucBlock), UPDATE_HEAD_SIGN_OFS) == sizeof(aucBlock);
        if (iFd >= 0) {
            close(iFd);
        }
        int iSig = bRead && rsa_decrypt(aucBlock, aucHead) == 0 ? UPDATE_CheckDigSig(argv[2], aucHead) : -1;
        printf("signature check %d\n", iSig);
        return iSig == 0 ? 0 : 1;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s crc|fold|check FILE | sig FILE PUBKEY\n", argv[0]);
        return 2;
    }
    const char *pszMode = argv[1];
    const char *pszFile = argv[2];
    if (strcmp(pszMode, "check") == 0) {
        uint8_t aucHead[UPDATE_DIGEST_LEN] = {};
        int iCrc = UPDATE_CheckCrc(0, pszFile);
        int iSig = UPDATE_CheckDigSig(pszFile, aucHead);
        struct rusage stUsage {};
        getrusage(RUSAGE_SELF, &stUsage);
        printf("crc check %d, signature check %d, peak resident %ld KiB\n", iCrc, iSig, stUsage.ru_maxrss);
        return 0;
    }
    int iFd = open(pszFile, O_RDONLY);
    if (iFd < 0) {
        perror(pszFile);
        return 1;
    }
    int iRet = 1;
    if (strcmp(pszMode, "crc") == 0) {
        uint32_t ulCrc = 0;
        iRet = UPDATE_CountFileCrc(iFd, &ulCrc);
        printf("%u\n", ulCrc);
    } else if (strcmp(pszMode, "fold") == 0) {
        uint8_t aucDigest[UPDATE_DIGEST_LEN];
        iRet = UPDATE_CountFileSha256(iFd, aucDigest);
        for (uint8_t b : aucDigest) {
            printf("%02x", b);
        }
        printf("\n");
    }
    close(iFd);
    return iRet == 0 ? 0 : 1;
}
