// Self-relocation to RAM, the relaunch through the packaged updater, and stage 1.
#ifndef RELOCATE_H
#define RELOCATE_H

#include "update.h"

#include <cstdint>

#define UPDATE_MEMUPDATE_PATH "/tmp/memupdate"
#define UPDATE_PARA_LEN 512
#define UPDATE_PATH_FIELD_LEN 512

// True when this process runs as /tmp/memupdate or /tmp/busybox, the copies that never relocate.
[[nodiscard]] bool UPDATE_RunsFromRam();
// True when this process runs as /tmp/busybox: the packaged updater that a relaunch started.
[[nodiscard]] bool UPDATE_RunsAsPackagedUpdater();
[[nodiscard]] int UPDATE_IsInRamFs(const char *pszPath);
[[nodiscard]] int UPDATE_NeedRelocate(const char *pszBinFile);
[[nodiscard]] int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir, int iSize);
[[nodiscard]] int UPDATE_ReplaceUpdate(const UPDATE_FILE_S *pstEntry, const char *pszBinFile);
void UPDATE_EncodeImageNames(uint64_t ulMask, uint64_t ulQuiet, char *pszUpdatePara);
void UPDATE_EncodeFlags(uint64_t ulForce, uint64_t ulCloud, uint64_t ulReboot, char *pszUpdatePara);
void UPDATE_BuildRelaunchPara(const UPDATE_OPTION_S *pstOption, const char *pszLeftover, char *pszUpdatePara);
// Fills the remote package name and the package path; -1 when the directory is too long for them.
[[nodiscard]] int UPDATE_GetPackageNames(const UPDATE_OPTION_S *pstOption, char *pszRemoteName, char *pszBinFile);
// A -local package that does not lie in RAM is copied to /tmp/Program.bin, and both names then name
// the copy: nothing is verified, deciphered or written on the user's own medium.
[[nodiscard]] int UPDATE_StageLocalPackage(char *pszRemoteName, char *pszBinFile);
[[nodiscard]] int UPDATE_LaunchRelocated(const char *pszBinDir, const char *pszUpdatePara);

#endif
