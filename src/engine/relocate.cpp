// Self-relocation to RAM, the relaunch through the packaged updater and stage 1.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update_io.h"
#include "accept.h"
#include "engine.h"
#include "fetch.h"
#include "housekeeping.h"
#include "image_loop.h"
#include "package.h"
#include "progress.h"
#include "relocate.h"
#include "update.h"
#include "verify.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {
// These are the f_type values that statfs reports for tmpfs and ramfs, the two file systems
// UPDATE_IsInRamFs accepts as RAM.
constexpr long RAMFS_MAGIC_TMPFS = 0x01021994;
constexpr long RAMFS_MAGIC_RAMFS = 0x858458F6;

// Appends in place, so the buffer must hold UPDATE_PARA_LEN bytes and start out as a terminated
// string. Text that does not fit is cut by snprintf, which still terminates the result; a full
// buffer is left as it is.
void UPDATE_AppendPara(char *pszUpdatePara, const char *pszWords)
{
    size_t ulUsed = strnlen(pszUpdatePara, UPDATE_PARA_LEN);
    if (ulUsed < UPDATE_PARA_LEN - 1) {
        snprintf(pszUpdatePara + ulUsed, UPDATE_PARA_LEN - ulUsed, "%s", pszWords);
    }
}

} // namespace

#undef UPDATE_LOG_UNIT
#define UPDATE_LOG_UNIT "update_comm"
// The executable may be installed anywhere: its path is read into a buffer of the system's path length.
static int UPDATE_ReadSelfPath(char (&szExe)[PATH_MAX])
{
    ssize_t lLen = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (lLen < 0 || static_cast<size_t>(lLen) >= sizeof(szExe) - 1) {
        return UPDATE_ERR_FAIL;
    }
    szExe[lLen] = '\0';
    return UPDATE_OK;
}

// Two paths count as the RAM copy: the one UPDATE_RelocateSelf copies to and the one
// UPDATE_ReplaceUpdate unpacks to. The match is on the exact path, not on the file system.
static bool UPDATE_IsRamCopy(const char *pszExe)
{
    return strcmp(pszExe, UPDATE_MEMUPDATE_PATH) == 0 || strcmp(pszExe, UPDATE_BUSYBOX_PATH) == 0;
}

// An executable path that cannot be read also gives false, so false does not prove that the
// program runs from elsewhere.
bool UPDATE_RunsFromRam()
{
    char szExe[PATH_MAX] = {};
    return UPDATE_ReadSelfPath(szExe) == 0 && UPDATE_IsRamCopy(szExe);
}

bool UPDATE_RunsAsPackagedUpdater()
{
    char szExe[PATH_MAX] = {};
    return UPDATE_ReadSelfPath(szExe) == 0 && strcmp(szExe, UPDATE_BUSYBOX_PATH) == 0;
}

int UPDATE_RelocateSelf(char **argv)
{
    char szExe[PATH_MAX] = {};
    if (UPDATE_ReadSelfPath(szExe) != 0) {
        UPDATE_LOG("read update link failed, error: %s\n", strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    if (UPDATE_IsRamCopy(szExe)) {
        return UPDATE_OK;
    }
    // The copy is made afresh, private to root: whatever stood at its name (the file another process
    // still runs, a planted link) is left alone or removed, never written into or followed.
    if (FUNC_CopyFresh(szExe, UPDATE_MEMUPDATE_PATH, FUNC_FRESH_MODE_EXEC) != 0) {
        UPDATE_LOG_FILE("failed to copy %s to %s, error: %s\n", szExe, UPDATE_MEMUPDATE_PATH, strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    // The copy goes on holding this run's lock.
    UPDATE_HandOnRunLock(true);
    execv(UPDATE_MEMUPDATE_PATH, argv);
    UPDATE_HandOnRunLock(false);
    UPDATE_LOG_FILE("failed to start progress %s \n", UPDATE_MEMUPDATE_PATH);
    return UPDATE_ERR_FAIL;
}
#undef UPDATE_LOG_UNIT
#define UPDATE_LOG_UNIT "update_x86"

// Returns 1 for tmpfs or ramfs and 0 otherwise. A failed statfs also gives 0, so
// UPDATE_NeedRelocate then treats the file as lying outside RAM and asks for a copy.
int UPDATE_IsInRamFs(const char *pszPath)
{
    struct statfs stFs {};
    if (statfs(pszPath, &stFs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.\n", pszPath, strerror(errno));
        fflush(stdout);
        return 0;
    }
    long lType = static_cast<long>(stFs.f_type);
    if (lType == RAMFS_MAGIC_TMPFS || lType == RAMFS_MAGIC_RAMFS) {
        return 1;
    }
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszPath, lType, 0x1021994L, 0x858458f6L);
    fflush(stdout);
    return 0;
}

// The package already is /tmp/Program.bin, under whatever spelling of its path (the relaunched updater is
// handed "/tmp/" as its directory): the very file, not a link to it.
static bool UPDATE_IsLocalPackage(const char *pszBinFile)
{
    if (strcmp(pszBinFile, UPDATE_LOCAL_PACKAGE) == 0) {
        return true;
    }
    struct stat stFile {};
    struct stat stLocal {};
    return stat(pszBinFile, &stFile) == 0 && lstat(UPDATE_LOCAL_PACKAGE, &stLocal) == 0 && S_ISREG(stLocal.st_mode) &&
           FUNC_IsSameFile(stFile, stLocal);
}

int UPDATE_NeedRelocate(const char *pszBinFile)
{
    if (UPDATE_IsLocalPackage(pszBinFile)) {
        return 0;
    }
    return UPDATE_IsInRamFs(pszBinFile) == 1 ? 0 : 1;
}

// The package's folder is its path without the last name, which is the package's own name: a folder
// whose name holds "Program.bin" (/tmp/Program.bin.d/Program.bin) stays whole.
int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir, int iSize)
{
    if (iSize <= 1) {
        return UPDATE_ERR_FAIL;
    }
    const char *pszSlash = strrchr(pszBinFile, '/');
    const char *pszName = pszSlash != nullptr ? pszSlash + 1 : pszBinFile;
    if (strcmp(pszName, "Program.bin") != 0) {
        UPDATE_LOG("update invalid bin file %s (no %s).\n", pszBinFile, "Program.bin");
        return UPDATE_ERR_FAIL;
    }
    size_t ulLen = static_cast<size_t>(pszName - pszBinFile);
    if (ulLen < static_cast<size_t>(iSize)) {
        if (ulLen == 0) {
            snprintf(pszDir, static_cast<size_t>(iSize), ".");
        } else {
            memcpy(pszDir, pszBinFile, ulLen);
            pszDir[ulLen] = '\0';
        }
        return UPDATE_OK;
    }
    UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
               static_cast<unsigned>(ulLen), static_cast<unsigned>(iSize - 1));
    return UPDATE_ERR_FAIL;
}

int UPDATE_ReplaceUpdate(const UPDATE_FILE_S *pstEntry, const char *pszBinFile)
{
    UPDATE_LOG_FILE("replace update ......\n");
    UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
                    static_cast<int>(sizeof(pstEntry->FileName)), pstEntry->FileName,
                    static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset), pszBinFile);
    int iRet = UPDATE_GetBinFile(pszBinFile, pstEntry->FileOffset, pstEntry->FileLength, UPDATE_BUSYBOX_PATH,
                                 FUNC_FRESH_MODE_EXEC);
    if (iRet != 0) {
        UPDATE_LOG_FILE("unpack update to %s failed.\n", UPDATE_BUSYBOX_PATH);
        return iRet;
    }
    return UPDATE_OK;
}

// The mask is compared as a whole, not bit by bit, so a combination without a case of its own
// reaches the default: "all " when ulQuiet is 0, nothing otherwise. Each word ends in a blank that
// separates it from the next one.
void UPDATE_EncodeImageNames(uint64_t ulMask, uint64_t ulQuiet, char *pszUpdatePara)
{
    const char *pszWord = nullptr;
    switch (ulMask) {
    case UPDATE_TYPE_UIMAGE:
        pszWord = "uImage ";
        break;
    case UPDATE_TYPE_PROGRAM:
        pszWord = "program ";
        break;
    case UPDATE_TYPE_UBOOT:
        pszWord = "uboot ";
        break;
    case UPDATE_TYPE_CONFIG:
        pszWord = "config ";
        break;
    case UPDATE_TYPE_BOOTLOGO:
        pszWord = "bootlogo ";
        break;
    case UPDATE_TYPE_ACTIVEX:
        pszWord = "activex ";
        break;
    case UPDATE_TYPE_ALL:
        pszWord = "all ";
        break;
    default:
        pszWord = ulQuiet == 0 ? "all " : nullptr;
        break;
    }
    if (pszWord != nullptr) {
        UPDATE_AppendPara(pszUpdatePara, pszWord);
    }
}

// These words begin with a blank, unlike the image names. One of " -r" and " -w" is always added,
// so force 1, cloud 0 and reboot 0 append " -f -w".
void UPDATE_EncodeFlags(uint64_t ulForce, uint64_t ulCloud, uint64_t ulReboot, char *pszUpdatePara)
{
    if (ulForce == 1) {
        UPDATE_AppendPara(pszUpdatePara, " -f");
    }
    if (ulCloud == 1) {
        UPDATE_AppendPara(pszUpdatePara, " -m");
    }
    UPDATE_AppendPara(pszUpdatePara, ulReboot == 1 ? " -r" : " -w");
}

// Stage 1 hands on every image asked for: "all" for the whole set the board supports, and the keyword of
// each further image; nothing when none was asked.
static void UPDATE_EncodeStageImages(uint64_t ulMask, char *pszUpdatePara)
{
    if (ulMask != 0 && UPDATE_IsAllRequest(ulMask)) {
        UPDATE_EncodeImageNames(UPDATE_TYPE_ALL, 1, pszUpdatePara);
        ulMask &= ~static_cast<uint64_t>(UPDATE_TYPE_ALL);
    }
    for (uint64_t ulBit = 1; ulBit < UPDATE_TYPE_UPDATER; ulBit <<= 1) {
        if ((ulMask & ulBit) != 0) {
            UPDATE_EncodeImageNames(ulBit, 1, pszUpdatePara);
        }
    }
}

void UPDATE_BuildRelaunchPara(const UPDATE_OPTION_S *pstOption, const char *pszLeftover, char *pszUpdatePara)
{
    UPDATE_EncodeStageImages(pstOption->usUpdateType & static_cast<uint16_t>(~UPDATE_TYPE_UPDATER), pszUpdatePara);
    if (pstOption->usForceFlag == 1) {
        UPDATE_AppendPara(pszUpdatePara, "-f ");
    }
    // Verify only: the packaged updater writes nothing and reboots nothing either.
    if (pstOption->usCheckFlag == 1) {
        UPDATE_AppendPara(pszUpdatePara, "-check ");
    }
    if (pstOption->usRebootFlag == 0) {
        UPDATE_AppendPara(pszUpdatePara, "-w ");
    }
    // The leftover words are kept quoted, one shell word each, by the command-line parser.
    UPDATE_AppendPara(pszUpdatePara, pszLeftover);
}

// Fills two names: where the package is fetched from and where it lies afterwards. Both buffers
// must hold UPDATE_PATH_FIELD_LEN bytes. With the path "/mnt", TFTP and FTP give
// "/mnt/Program.bin" and the local package path, while other transfers give "/mnt/Program.bin"
// twice. A given path is tested before the cloud case and so takes precedence.
int UPDATE_GetPackageNames(const UPDATE_OPTION_S *pstOption, char *pszRemoteName, char *pszBinFile)
{
    const bool bRemote = pstOption->usTransType == TRANS_TYPE_TFTP || pstOption->usTransType == TRANS_TYPE_FTP;
    if (pstOption->usPathFlag == 1) {
        // A cut name would name another file: a directory too long for the field is refused.
        int iLen = snprintf(pszRemoteName, UPDATE_PATH_FIELD_LEN, "%s/%s", pstOption->szPath, "Program.bin");
        // snprintf returns the length the full text needs, so a value equal to the field size
        // already means that the last character was cut. Both names are emptied so that no partial
        // path is left for the caller.
        if (iLen < 0 || iLen >= static_cast<int>(UPDATE_PATH_FIELD_LEN)) {
            pszRemoteName[0] = '\0';
            pszBinFile[0] = '\0';
            UPDATE_LOG("package path %s/%s too long (limit %u characters)\n", pstOption->szPath, "Program.bin",
                       static_cast<unsigned>(UPDATE_PATH_FIELD_LEN - 1));
            return UPDATE_ERR_FAIL;
        }
        snprintf(pszBinFile, UPDATE_PATH_FIELD_LEN, "%s", bRemote ? UPDATE_LOCAL_PACKAGE : pszRemoteName);
    } else if (pstOption->usTransType == TRANS_TYPE_CLOUD) {
        snprintf(pszRemoteName, UPDATE_PATH_FIELD_LEN, "%s", UPDATE_LOCAL_PACKAGE);
        snprintf(pszBinFile, UPDATE_PATH_FIELD_LEN, "%s", UPDATE_LOCAL_PACKAGE);
    } else {
        snprintf(pszRemoteName, UPDATE_PATH_FIELD_LEN, "%s", "Program.bin");
        snprintf(pszBinFile, UPDATE_PATH_FIELD_LEN, "%s", UPDATE_LOCAL_PACKAGE);
    }
    return UPDATE_OK;
}

namespace {
// The names that the image loop gives the package besides its own: the hard link of each step (made by
// the fresh run while the packaged updater runs), in the package's own folder. Counted when they are
// the file stFile, so that such a name is not taken for a name of someone else's.
nlink_t UPDATE_CountStepLinks(const char *pszBinFile, const struct stat &stFile)
{
    const char *pszSlash = strrchr(pszBinFile, '/');
    if (strcmp(pszSlash != nullptr ? pszSlash + 1 : pszBinFile, "Program.bin") != 0) {
        return 0;
    }
    const std::string strDir = pszSlash != nullptr ? std::string(pszBinFile, pszSlash + 1) : std::string(".");
    std::vector<const char *> vecSteps(g_apszImageTypeName, g_apszImageTypeName + UPDATE_IMAGE_TYPE_NUM);
    vecSteps.push_back(UPDATE_ALL_STEP_NAME);
    nlink_t ulLinks = 0;
    for (const char *pszStep : vecSteps) {
        char szLink[UPDATE_LINK_NAME_LEN];
        struct stat stLink {};
        if (UPDATE_FormatStepLink(szLink, sizeof(szLink), strDir.c_str(), pszStep) == 0 &&
            lstat(szLink, &stLink) == 0 && S_ISREG(stLink.st_mode) && FUNC_IsSameFile(stLink, stFile)) {
            ++ulLinks;
        }
    }
    return ulLinks;
}
} // namespace

bool UPDATE_IsPrivatePackage(int iFd, const char *pszBinFile)
{
    struct stat stFile {};
    return fstat(iFd, &stFile) == 0 && FUNC_IsPrivateFile(iFd, pszBinFile, 1 + UPDATE_CountStepLinks(pszBinFile, stFile));
}

int UPDATE_OpenPackage(const char *pszBinFile)
{
    // A FIFO planted at the name does not hold the run, nor a link planted there lead it to a file of
    // someone else's choosing (a file only root may read, a device).
    return FUNC_OpenToJudge(pszBinFile);
}

int UPDATE_JudgePackage(const char *pszBinFile)
{
    FD_GUARD_S stFd(UPDATE_OpenPackage(pszBinFile));
    if (stFd.iFd < 0) {
        return errno == ENOENT ? -1 : 0; // a link at the name (never followed) is no such package either
    }
    return UPDATE_IsPrivatePackage(stFd.iFd, pszBinFile) ? 1 : 0;
}

int UPDATE_StagePackage(char *pszBinFile)
{
    FD_GUARD_S stFd(UPDATE_OpenPackage(pszBinFile));
    if (stFd.iFd < 0 && errno == ELOOP) {
        UPDATE_LOG("package %s is a link, update refused\n", pszBinFile);
        return UPDATE_ERR_FAIL;
    }
    if (stFd.iFd < 0) {
        return UPDATE_OK; // a missing package is left to the head read, which says so
    }
    struct stat stFile {};
    if (fstat(stFd.iFd, &stFile) != 0 || !S_ISREG(stFile.st_mode)) {
        UPDATE_LOG("package %s is not a regular file, update refused\n", pszBinFile);
        return UPDATE_ERR_FAIL;
    }
    if (!UPDATE_IsPrivatePackage(stFd.iFd, pszBinFile)) {
        // Another user could change or replace it between the checks and the steps that use it.
        UPDATE_LOG_FILE("package %s is not a file of this run's own that nobody else can change\n", pszBinFile);
    } else if (UPDATE_NeedRelocate(pszBinFile) == 0) {
        return UPDATE_OK; // in RAM already: used where it lies
    }
    // A package outside RAM (a USB stick, a disk) is never checked, deciphered or written where it lies,
    // and one that another user can change is not read again: the run works on its own copy in /tmp,
    // made from the file opened above and never written through what stood at its name.
    UPDATE_LOG("copy %s to %s\n", pszBinFile, UPDATE_LOCAL_PACKAGE);
    if (FUNC_CopyFreshFrom(stFd.iFd, UPDATE_LOCAL_PACKAGE, FUNC_FRESH_MODE_DATA) != 0) {
        UPDATE_LOG("copy %s to %s failed, error: %s: no copy of its own for the run to read, update refused\n",
                   pszBinFile, UPDATE_LOCAL_PACKAGE, strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    snprintf(pszBinFile, UPDATE_PATH_FIELD_LEN, "%s", UPDATE_LOCAL_PACKAGE);
    return UPDATE_OK;
}

int UPDATE_LaunchRelocated(const char *pszBinDir, const char *pszUpdatePara)
{
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "chmod +x %s; %s -local %s %s -loop", UPDATE_BUSYBOX_PATH,
                       UPDATE_BUSYBOX_PATH " update", FUNC_Quote(pszBinDir).c_str(), pszUpdatePara) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("%s\n", szCmd);
    UPDATE_LOG("Launch update cmd (%s)\n", szCmd);
    // The packaged updater holds this run's lock for as long as it (or what it leaves running) runs.
    UPDATE_HandOnRunLock(true);
    int iRet = FUNC_System(szCmd);
    UPDATE_HandOnRunLock(false);
    if (iRet == 0) {
        return UPDATE_OK;
    }
    UPDATE_LOG("Launch update cmd (%s) failed\n", szCmd);
    return iRet;
}

int UPDATE_GetFile(UPDATE_OPTION_S *pstOption, const char *pszLeftover)
{
    int iRet = UPDATE_CheckRemoteAddr(pstOption);
    if (iRet != 0) {
        if (g_pfUpdateLog != nullptr) {
            fclose(g_pfUpdateLog);
            g_pfUpdateLog = nullptr;
        }
        return iRet;
    }
    if (UPDATE_LeftoverArgsCut()) {
        UPDATE_LOG("command line too long: the words after the options do not fit the relaunch command\n");
        UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
        return UPDATE_ERR_FAIL;
    }

    char szRemoteName[UPDATE_PATH_FIELD_LEN] = {};
    char szBinFile[UPDATE_PATH_FIELD_LEN] = {};
    char szBinDir[UPDATE_PATH_FIELD_LEN] = {};
    char szUpdatePara[UPDATE_PARA_LEN] = {};
    if (UPDATE_GetPackageNames(pstOption, szRemoteName, szBinFile) != 0) {
        UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
        return UPDATE_ERR_FAIL;
    }

    iRet = UPDATE_FetchPackage(pstOption->usTransType, pstOption->szRemote, pstOption->szUser, pstOption->szPassword,
                               szRemoteName, pstOption->szCloudUrl);
    if (iRet == 0) {
        iRet = UPDATE_StagePackage(szBinFile);
    }
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.\n");
        UPDATE_NotifyEnd(iRet);
        return iRet;
    }

    // The packaged updater is downloaded code: it runs only from a package whose signature holds, and
    // whose CRC does unless forced (the binding signature covers every byte in order). A head that
    // cannot be read fails the CRC first, or under -force the signature check.
    char szHead[UPDATE_HEAD_VERSION_LEN + 1] = {};
    std::unique_ptr<char[]> pszCompatList(new char[UPDATE_HEAD_COMPAT_LEN]());
    unsigned char aucHeadDigest[33] = {};
    const int iHead = UPDATE_ReadImageHead(szBinFile, szHead, pszCompatList.get(), aucHeadDigest);
    UPDATE_VERIFY_S stVerify{};
    stVerify.pszBinFile = szBinFile;
    stVerify.ulHeadCrc = UPDATE_GetHeadCrc(szHead);
    stVerify.pucHeadDigSig = iHead == 0 ? aucHeadDigest : nullptr;
    stVerify.bCheckCrc = pstOption->usForceFlag != 1;
    stVerify.bNotifyEnd = true;
    stVerify.pszLineEnd = "\n";
    iRet = UPDATE_VerifyPackage(&stVerify);
    if (iRet != 0) {
        return iRet;
    }

    std::unique_ptr<UPDATE_FILE_S, void (*)(void *)> pstFileStruct(UPDATE_GetPartition(szBinFile), free);
    if (!pstFileStruct) {
        UPDATE_LOG("update failed! please try again!\n");
        UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
        return UPDATE_ERR_FAIL;
    }
    iRet = UPDATE_VerifyEntries(&stVerify, pstFileStruct.get(), g_ulFileNum);
    if (iRet != 0) {
        return iRet;
    }
    const uint64_t ulUpdater = g_pstUpdateInfo->astSlot[UPDATE_SLOT_PROGRAM].ulEntry + UPDATE_ENTRY_OFS_UPDATER;
    if (ulUpdater >= g_ulFileNum || pstFileStruct.get()[ulUpdater].FileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.\n");
        UPDATE_NotifyEnd(UPDATE_ERR_FAIL);
        return UPDATE_ERR_FAIL;
    }
    iRet = UPDATE_ReplaceUpdate(&pstFileStruct.get()[ulUpdater], szBinFile);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.\n");
        UPDATE_NotifyEnd(iRet);
        return iRet;
    }
    if (UPDATE_GetBinDir(szBinFile, szBinDir, sizeof(szBinDir)) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_BuildRelaunchPara(pstOption, pszLeftover, szUpdatePara);
    return UPDATE_LaunchRelocated(szBinDir, szUpdatePara);
}
