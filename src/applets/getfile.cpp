// The getfile applet: copies one byte range of a file (an entry of the update package) into a file of
// its own. Its messages go to standard output only.
#include "update_io.h"
#include "applets.h"
#include "update.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The range moves through one buffer of at most this size (or inside the kernel), so the applet's memory
// does not grow with the entry.
constexpr size_t GETFILE_COPY_LEN = 1024 * 1024;
// One in-kernel copy call moves at most this much.
constexpr size_t GETFILE_KERNEL_COPY_LEN = 1024 * 1024 * 1024;

void GETFILE_Print(const char *pszMsg)
{
    printf("%s\n", pszMsg);
    fflush(stdout);
}

// Reads a decimal number the way the command line gives it: optional leading white space, an optional
// sign, then digits up to the first other character; text without leading digits reads as 0. The
// package's entry fields are unsigned 32-bit, so values from -2^31 up to 2^32 - 1 are served; a value
// outside that range gives false.
bool GETFILE_ReadNumber(const char *pszText, int64_t *pllValue)
{
    const char *p = pszText;
    while (isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = *p == '-';
        ++p;
    }
    int64_t llValue = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        llValue = llValue * 10 + (*p - '0');
        if (llValue > INT64_C(0xffffffff) + 1) {
            return false;
        }
    }
    if (bNegative) {
        llValue = -llValue;
    }
    if (llValue < INT32_MIN || llValue > INT64_C(0xffffffff)) {
        return false;
    }
    *pllValue = llValue;
    return true;
}

bool GETFILE_IsRegular(int iFd)
{
    struct stat stStat {};
    return fstat(iFd, &stStat) == 0 && S_ISREG(stStat.st_mode);
}

bool GETFILE_IsSameFile(int iFdA, int iFdB)
{
    struct stat stA {};
    struct stat stB {};
    return fstat(iFdA, &stA) == 0 && fstat(iFdB, &stB) == 0 && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// Copies llLen bytes from the source's position to the output, then fills what lies past the end of the
// source with 0xFF, so that the output holds exactly llLen bytes.
int GETFILE_CopyRange(int iReadFd, int iWriteFd, int64_t llLen, unsigned char *pucBuf, size_t ulBufLen)
{
    uint64_t ulRemain = static_cast<uint64_t>(llLen);
    // Between two regular files the kernel copies without the data passing through the buffer; any
    // refusal, and the end of the source, are taken over by plain reads from the same position (which
    // also confirm that the source really has ended).
    bool bKernelCopy = GETFILE_IsRegular(iReadFd) && GETFILE_IsRegular(iWriteFd);
    while (ulRemain > 0) {
        if (bKernelCopy) {
            size_t ulWant = static_cast<size_t>(std::min<uint64_t>(ulRemain, GETFILE_KERNEL_COPY_LEN));
            ssize_t lCopied = copy_file_range(iReadFd, nullptr, iWriteFd, nullptr, ulWant, 0);
            if (lCopied < 0 && errno == EINTR) {
                continue;
            }
            if (lCopied <= 0) {
                bKernelCopy = false;
                continue;
            }
            ulRemain -= static_cast<uint64_t>(lCopied);
            continue;
        }
        size_t ulWant = static_cast<size_t>(std::min<uint64_t>(ulRemain, ulBufLen));
        ssize_t lRead = read(iReadFd, pucBuf, ulWant);
        if (lRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            printf("read file failed! iReadFd = %d\n", static_cast<int>(lRead));
            fflush(stdout);
            // Nothing of a range that could not be read is left behind.
            (void)ftruncate(iWriteFd, 0);
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        if (FUNC_WriteFull(iWriteFd, pucBuf, static_cast<size_t>(lRead)) != 0) {
            GETFILE_Print("write new file failed!");
            return -1;
        }
        ulRemain -= static_cast<uint64_t>(lRead);
    }

    // The part of the range past the end of the source.
    memset(pucBuf, 0xFF, ulBufLen);
    while (ulRemain > 0) {
        size_t ulPiece = static_cast<size_t>(std::min<uint64_t>(ulRemain, ulBufLen));
        if (FUNC_WriteFull(iWriteFd, pucBuf, ulPiece) != 0) {
            GETFILE_Print("write new file failed!");
            return -1;
        }
        ulRemain -= ulPiece;
    }
    return 0;
}
} // namespace

int GETFILE_Main(int argc, char **argv)
{
    if (argc != 5) {
        GETFILE_Print("Please input as : getfile imagedir imagestartaddr imagelen targetdir");
        return UPDATE_ERR_FAIL;
    }
    const char *pszImageDir = argv[1];
    const char *pszTargetDir = argv[4];
    int64_t llStartAddr = 0;
    int64_t llImageLen = 0;
    if (!GETFILE_ReadNumber(argv[2], &llStartAddr)) {
        printf("imagestartaddr out of range: %s\n", argv[2]);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    if (!GETFILE_ReadNumber(argv[3], &llImageLen)) {
        printf("imagelen out of range: %s\n", argv[3]);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }

    FD_GUARD_S stRead(open(pszImageDir, O_RDWR));
    if (stRead.iFd < 0) {
        GETFILE_Print("open program.bin file failed!");
        return UPDATE_ERR_FAIL;
    }
    if (lseek(stRead.iFd, static_cast<off_t>(llStartAddr), SEEK_SET) < 0) {
        GETFILE_Print("lseek program.bin file failed!");
        return UPDATE_ERR_FAIL;
    }
    if (llImageLen < 0) {
        GETFILE_Print("malloc memery failed!");
        return UPDATE_ERR_FAIL;
    }
    size_t ulBufLen = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(llImageLen, 1), GETFILE_COPY_LEN));
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[ulBufLen]);
    if (pucBuf == nullptr) {
        GETFILE_Print("malloc memery failed!");
        return UPDATE_ERR_FAIL;
    }
    memset(pucBuf.get(), 0xFF, ulBufLen);

    // The output is truncated only once it is known not to be the source itself (the same file under
    // its own name, a link or a hard link): that would destroy the package before it is read.
    FD_GUARD_S stWrite(open(pszTargetDir, O_RDWR | O_CREAT, 0777));
    if (stWrite.iFd < 0) {
        GETFILE_Print("open image failed! ");
        return UPDATE_ERR_FAIL;
    }
    if (GETFILE_IsSameFile(stRead.iFd, stWrite.iFd)) {
        printf("output %s is the input file %s itself, nothing copied\n", pszTargetDir, pszImageDir);
        fflush(stdout);
        return UPDATE_ERR_FAIL;
    }
    if (GETFILE_IsRegular(stWrite.iFd) && ftruncate(stWrite.iFd, 0) != 0) {
        GETFILE_Print("open image failed! ");
        return UPDATE_ERR_FAIL;
    }
    if (GETFILE_CopyRange(stRead.iFd, stWrite.iFd, llImageLen, pucBuf.get(), ulBufLen) != 0) {
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}
