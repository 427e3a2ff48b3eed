// Drives the package checks on one file for bench/verify.sh.
//   verify_bench crc FILE     CRC of the CRC region (decimal)
//   verify_bench fold FILE    fold digest of the digest region (hex)
//   verify_bench check FILE   a whole check: CRC check, then signature check, then the peak memory
#include "update.h"
#include "verify.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s crc|fold|check FILE\n", argv[0]);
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
