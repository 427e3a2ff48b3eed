// Decryption orchestration: the key-factor file and the parallel aes_decrypt runs over a package.
#ifndef DECRYPT_H
#define DECRYPT_H

#include "dec.h"
#include "update.h"

#include <cstdint>

// Deciphers the boot loader and the kernel whole and the program entry in four parts, in place, with
// up to six aes_decrypt runs side by side. 0 when every run succeeded; -1 when the key-factor file
// cannot be written or a run failed; the thread library's error number when a thread cannot start.
[[nodiscard]] int UPDATE_DecryptBin(const char *pszBinFile, uint64_t ulFileNum, const UPDATE_FILE_S *pstFileStruct,
                                    const char *pszKeyFactor);
// Splits the program entry into four parts of whole units, the larger parts first.
int UPDATE_SplitProgramParts(DEC_TASK_S *pstTasks, const UPDATE_FILE_S *pstProgram);

#endif
