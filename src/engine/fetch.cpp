// Package fetch and the read of the package's head, compatibility list and signed digest.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "download.h"
#include "fetch.h"
#include "update_io.h"
#include "housekeeping.h"
#include "update.h"
#include "verify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {
// The fetch command with the password, or with the mask in its place for the log.
int UPDATE_FormatFetchCmd(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszRemoteName, char *pszCmd, size_t ulSize)
{
    if (usTransType == TRANS_TYPE_TFTP) {
        return FUNC_FormatCmd(pszCmd, ulSize, "mkdir -p %s;tftp -g -r %s -l %s %s -b %d", "/tmp",
                              FUNC_Quote(pszRemoteName).c_str(), UPDATE_LOCAL_PACKAGE, FUNC_Quote(pszRemote).c_str(),
                              UPDATE_TFTP_BLOCK_SIZE);
    }
    // "--" ends ftpget's options: a remote name that begins with '-' (from -path) stays a file name.
    return FUNC_FormatCmd(pszCmd, ulSize, "mkdir -p %s;ftpget -u %s -p %s -- %s %s %s", "/tmp",
                          FUNC_Quote(pszUser).c_str(), FUNC_Quote(pszPassword).c_str(), FUNC_Quote(pszRemote).c_str(),
                          UPDATE_LOCAL_PACKAGE, FUNC_Quote(pszRemoteName).c_str());
}
} // namespace

int UPDATE_BuildFetchCmd(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszRemoteName, const char *pszUrl, char *pszCmd)
{
    switch (usTransType) {
    case TRANS_TYPE_TFTP:
    case TRANS_TYPE_FTP:
        return UPDATE_FormatFetchCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteName, pszCmd,
                                     UPDATE_FETCH_CMD_LEN);
    case TRANS_TYPE_CLOUD: {
        int iRet = DOWNLOAD_CloudPackage(pszUrl);
        if (iRet != 0) {
            UPDATE_LOG("download version failed.\n");
        }
        return iRet;
    }
    default:
        return UPDATE_OK;
    }
}

int UPDATE_FetchPackage(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                        const char *pszRemoteName, const char *pszUrl)
{
    char szCmd[UPDATE_FETCH_CMD_LEN + 1] = {};
    int iRet = UPDATE_BuildFetchCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteName, pszUrl, szCmd);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.\n");
        return iRet;
    }
    if (usTransType != TRANS_TYPE_TFTP && usTransType != TRANS_TYPE_FTP) {
        return UPDATE_OK;
    }

    char szShown[UPDATE_FETCH_CMD_LEN + 1] = {};
    if (UPDATE_FormatFetchCmd(usTransType, pszRemote, pszUser, UPDATE_PASSWORD_MASK, pszRemoteName, szShown,
                              sizeof(szShown)) != 0) {
        szShown[0] = '\0';
    }
    UPDATE_LOG("loading Program.bin....\n");
    UPDATE_LOG_FILE("loading cmd: %s\n", szShown);
    for (int iTry = 0; iTry < UPDATE_FETCH_TRIES; ++iTry) {
        if (FUNC_System(szCmd) == 0) {
            UPDATE_LOG("done!\n");
            return UPDATE_OK;
        }
        FUNC_Sleep(1);
    }
    UPDATE_LOG("load bin file failed! please try again!\n");
    return UPDATE_ERR_FAIL;
}

int UPDATE_FetchImageHead(uint16_t usTransType, uint16_t usForceFlag, uint16_t usCheckFlag, uint16_t usUpdateType,
                          const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszRemoteName, const char *pszUrl, char *pszHead, char *pszCompatList,
                          unsigned char *pucHeadDigest)
{
    // The signature block is read and opened on every run, forced, checked or fresh.
    (void)usForceFlag;
    (void)usCheckFlag;
    (void)usUpdateType;

    int iRet = UPDATE_FetchPackage(usTransType, pszRemote, pszUser, pszPassword, pszRemoteName, pszUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.\n");
        return iRet;
    }

    const char *pszPackage =
        (usTransType == TRANS_TYPE_TFTP || usTransType == TRANS_TYPE_FTP) ? UPDATE_LOCAL_PACKAGE : pszRemoteName;
    return UPDATE_ReadImageHead(pszPackage, pszHead, pszCompatList, pucHeadDigest);
}

int UPDATE_ReadImageHead(const char *pszPackage, char *pszHead, char *pszCompatList, unsigned char *pucHeadDigest)
{
    UPDATE_LOG_FILE("open file:%s\n", pszPackage);
    FD_GUARD_S stFd{open(pszPackage, O_RDONLY)};
    if (stFd.iFd < 0) {
        UPDATE_LOG("Get version failed (error %s)\n", strerror(errno));
        return UPDATE_ERR_OPEN;
    }
    if (FUNC_ReadFull(stFd.iFd, pszHead, UPDATE_HEAD_VERSION_LEN) < 0 ||
        FUNC_ReadFull(stFd.iFd, pszCompatList, UPDATE_HEAD_COMPAT_LEN) < 0) {
        UPDATE_LOG("Read version file failed!\n");
        return UPDATE_ERR_READ;
    }
    UPDATE_LOG_FILE("read head:%.*s, compatlist: %.*s\n", static_cast<int>(UPDATE_HEAD_VERSION_LEN), pszHead,
                    static_cast<int>(UPDATE_HEAD_COMPAT_LEN), pszCompatList);

    std::unique_ptr<unsigned char[]> pucBlock(new (std::nothrow) unsigned char[UPDATE_HEAD_SIGN_LEN]());
    if (!pucBlock) {
        printf("malloc failed!\n");
        fflush(stdout);
        return UPDATE_ERR_NOMEM;
    }
    if (FUNC_ReadFull(stFd.iFd, pucBlock.get(), UPDATE_HEAD_SIGN_LEN) < 0) {
        UPDATE_LOG("Read digital signature file failed!\n");
        return UPDATE_ERR_READ;
    }
    if (rsa_decrypt(pucBlock.get(), pucHeadDigest) != 0) {
        UPDATE_LOG("Decrypt sha256 data failed!\n");
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}
