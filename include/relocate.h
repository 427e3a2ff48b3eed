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
// Whether the package open at iFd, named pszBinFile, is one that nobody but the running user can change
// or replace (FUNC_IsPrivateFile), with no names but its own and the step links of the image loop in
// its folder. The one rule by which every road judges the package it is about to read.
[[nodiscard]] bool UPDATE_IsPrivatePackage(int iFd, const char *pszBinFile);
// Opens the package read-only for its judgement (and its copy), without a FIFO at the name holding the
// open. The descriptor, or -1 with errno set.
[[nodiscard]] int UPDATE_OpenPackage(const char *pszBinFile);
// The judgement of the file at pszBinFile as it is now: 1 a package nobody else can change or replace
// (UPDATE_IsPrivatePackage), 0 anything else that stands there (a link, which is not followed, or a
// name that cannot be opened), -1 nothing is there (errno ENOENT).
[[nodiscard]] int UPDATE_JudgePackage(const char *pszBinFile);
// The package that the run reads from here on, decided once the fetch is done and before it is read:
// pszBinFile itself when it is such a file and lies in RAM; otherwise a fresh copy /tmp/Program.bin of
// the file just judged, which pszBinFile (a field of UPDATE_PATH_FIELD_LEN bytes) then names. Nothing is
// verified, deciphered or written on the user's own medium nor in another user's file. A missing
// package is left to the head read; one that is no regular file, or of which no copy can be made (no
// room), refuses the run: UPDATE_ERR_FAIL with a line that says why.
[[nodiscard]] int UPDATE_StagePackage(char *pszBinFile);
[[nodiscard]] int UPDATE_LaunchRelocated(const char *pszBinDir, const char *pszUpdatePara);

#endif
