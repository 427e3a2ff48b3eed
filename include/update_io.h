// File helpers shared by every module: a descriptor that closes itself, and whole reads and writes.
#ifndef UPDATE_IO_H
#define UPDATE_IO_H

#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

// Closes the descriptor it holds when it leaves scope (or at Close()).
struct FD_GUARD_S {
    int iFd = -1;
    explicit FD_GUARD_S(int iNewFd) : iFd(iNewFd) {}
    FD_GUARD_S(const FD_GUARD_S &) = delete;
    FD_GUARD_S &operator=(const FD_GUARD_S &) = delete;
    ~FD_GUARD_S() { Close(); }
    void Close()
    {
        if (iFd >= 0) {
            close(iFd);
            iFd = -1;
        }
    }
};

// Reads until ulLen bytes are in or the file ends; returns the count read, or -1 on a read error.
ssize_t FUNC_ReadFull(int iFd, void *pvBuf, size_t ulLen);

// Writes all ulLen bytes; a write that stores fewer is continued. Returns 0, or -1 on a write error.
int FUNC_WriteFull(int iFd, const void *pvBuf, size_t ulLen);

#endif
