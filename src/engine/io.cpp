// File helpers shared by every module.
#include "update_io.h"

#include <cerrno>

// Repeats read and write until the whole length is done, retrying calls that a signal interrupted;
// FUNC_ReadFull returns fewer bytes than asked only when the input ends first.
ssize_t FUNC_ReadFull(int iFd, void *pvBuf, size_t ulLen)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRead = read(iFd, static_cast<char *>(pvBuf) + ulDone, ulLen - ulDone);
        if (lRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lRead);
    }
    return static_cast<ssize_t>(ulDone);
}

int FUNC_WriteFull(int iFd, const void *pvBuf, size_t ulLen)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lWritten = write(iFd, static_cast<const char *>(pvBuf) + ulDone, ulLen - ulDone);
        if (lWritten < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // Trying again after a result of 0 could loop forever. Such a write need not set errno, so
        // a value is stored for callers that log it.
        if (lWritten == 0) {
            errno = ENOSPC;
            return -1;
        }
        ulDone += static_cast<size_t>(lWritten);
    }
    return 0;
}
