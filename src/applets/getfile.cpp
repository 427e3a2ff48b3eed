// The getfile applet: copies one byte range of a file (an entry of the update package) into a file of
// its own. Its messages go to standard output only.
#include "update_io.h"
#include "applets.h"
#include "update.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// The range moves through buffers of at most this size, so the applet's memory does not grow with the
// entry.
constexpr size_t GETFILE_COPY_LEN = 1024 * 1024;
// Threads that copy a range between two regular files: while one reads a piece of the source, the
// other writes its piece to the output (the kernel takes one write into a file at a time, but a read
// beside it), which copies faster than reading and writing in turn.
constexpr size_t GETFILE_COPY_THREADS = 2;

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
    return fstat(iFdA, &stA) == 0 && fstat(iFdB, &stB) == 0 && FUNC_IsSameFile(stA, stB);
}

// One copy of a range: the pieces of GETFILE_COPY_LEN bytes are handed out in turn to the threads,
// each of which reads its piece and writes it at its place in the output.
struct GETFILE_COPY_S {
    int iReadFd;
    int iWriteFd;
    uint64_t ulStart;    // offset of the range in the source
    uint64_t ulLen;      // length of the range
    size_t ulPieceLen;   // bytes of a piece (the buffers' size)
    bool bPositioned;    // pieces read and written at their offsets; else in turn at the file positions
    std::atomic<uint64_t> ulNextPiece {0};
    std::atomic<bool> bStop {false};
    std::atomic<bool> bReadFailed {false};
    std::atomic<bool> bWriteFailed {false};
};

// Copies pieces until none is left or the copy has failed. The part of a piece past the end of the
// source is 0xFF, so that the output holds exactly the range's length.
void GETFILE_CopyPieces(GETFILE_COPY_S *pstCopy, unsigned char *pucBuf)
{
    const uint64_t ulPieces = (pstCopy->ulLen + pstCopy->ulPieceLen - 1) / pstCopy->ulPieceLen;
    while (!pstCopy->bStop.load(std::memory_order_relaxed)) {
        const uint64_t ulPiece = pstCopy->ulNextPiece.fetch_add(1, std::memory_order_relaxed);
        if (ulPiece >= ulPieces) {
            return;
        }
        const uint64_t ulOffset = ulPiece * pstCopy->ulPieceLen;
        const size_t ulWant = static_cast<size_t>(std::min<uint64_t>(pstCopy->ulPieceLen, pstCopy->ulLen - ulOffset));
        const ssize_t lRead = pstCopy->bPositioned
                                  ? FUNC_PreadFull(pstCopy->iReadFd, pucBuf, ulWant, pstCopy->ulStart + ulOffset)
                                  : FUNC_ReadFull(pstCopy->iReadFd, pucBuf, ulWant);
        if (lRead < 0) {
            pstCopy->bReadFailed = true;
            pstCopy->bStop = true;
            return;
        }
        memset(pucBuf + lRead, 0xFF, ulWant - static_cast<size_t>(lRead));
        const int iWritten = pstCopy->bPositioned ? FUNC_PwriteFull(pstCopy->iWriteFd, pucBuf, ulWant, ulOffset)
                                                  : FUNC_WriteFull(pstCopy->iWriteFd, pucBuf, ulWant);
        if (iWritten != 0) {
            pstCopy->bWriteFailed = true;
            pstCopy->bStop = true;
            return;
        }
    }
}

// Copies llLen bytes from the source's offset llStart (its position) to the output, with 0xFF for what
// lies past the end of the source. The copy runs in as many threads as it has buffers (and pieces),
// and in the calling thread alone unless both files are regular.
int GETFILE_CopyRange(int iReadFd, int64_t llStart, int iWriteFd, int64_t llLen, ALIGNED_BUF_PTR *apucBuf,
                      size_t ulBufs, size_t ulBufLen)
{
    GETFILE_COPY_S stCopy;
    stCopy.iReadFd = iReadFd;
    stCopy.iWriteFd = iWriteFd;
    stCopy.ulStart = static_cast<uint64_t>(llStart);
    stCopy.ulLen = static_cast<uint64_t>(llLen);
    stCopy.ulPieceLen = ulBufLen;
    stCopy.bPositioned = GETFILE_IsRegular(iReadFd) && GETFILE_IsRegular(iWriteFd);

    std::vector<std::thread> astThread;
    if (stCopy.bPositioned) {
        for (size_t i = 1; i < ulBufs && apucBuf[i] != nullptr; ++i) {
            try {
                astThread.emplace_back(GETFILE_CopyPieces, &stCopy, apucBuf[i].get());
            } catch (const std::exception &) {
                break; // the threads that started, and this one, do the work
            }
        }
    }
    GETFILE_CopyPieces(&stCopy, apucBuf[0].get());
    for (std::thread &stThread : astThread) {
        stThread.join();
    }
    if (stCopy.bReadFailed) {
        printf("read file failed! iReadFd = %d\n", -1);
        fflush(stdout);
        // Nothing of a range that could not be read is left behind.
        (void)ftruncate(iWriteFd, 0);
        return -1;
    }
    if (stCopy.bWriteFailed) {
        GETFILE_Print("write new file failed!");
        return -1;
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
    // One buffer per copying thread; a range of one piece, or a second buffer that cannot be had,
    // leaves one.
    size_t ulBufLen = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(llImageLen, 1), GETFILE_COPY_LEN));
    ALIGNED_BUF_PTR apucBuf[GETFILE_COPY_THREADS];
    apucBuf[0] = FUNC_NewAlignedBuf(ulBufLen);
    if (apucBuf[0] == nullptr) {
        GETFILE_Print("malloc memery failed!");
        return UPDATE_ERR_FAIL;
    }
    for (size_t i = 1; i < GETFILE_COPY_THREADS && static_cast<uint64_t>(llImageLen) > i * ulBufLen; ++i) {
        apucBuf[i] = FUNC_NewAlignedBuf(ulBufLen);
    }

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
    if (GETFILE_CopyRange(stRead.iFd, llStartAddr, stWrite.iFd, llImageLen, apucBuf, GETFILE_COPY_THREADS, ulBufLen) !=
        0) {
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}
