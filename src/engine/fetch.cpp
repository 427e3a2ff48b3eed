// Package fetch and the read of the package's head, compatibility list and signed digest.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "download.h"
#include "fetch.h"
#include "update_io.h"
#include "housekeeping.h"
#include "relocate.h"
#include "update.h"
#include "verify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

int UPDATE_FormatFetchCmd(uint16_t usTransType, const char *pszStaging, const char *pszRemote, const char *pszUser,
                          const char *pszPassword, const char *pszLocal, const char *pszRemoteName,
                          UPDATE_FETCH_CMD_S *pstCmd)
{
    pstCmd->szCmd[0] = '\0';
    pstCmd->szShown[0] = '\0';
    const std::string strMkdir = pszStaging != nullptr ? std::string("mkdir -p ") + pszStaging + ";" : "";
    const std::string strServer = FUNC_Quote(pszRemote);
    const std::string strName = FUNC_Quote(pszRemoteName);
    if (usTransType == TRANS_TYPE_TFTP) {
        int iRet = FUNC_FormatCmd(pstCmd->szCmd, sizeof(pstCmd->szCmd), "%stftp -g -r %s -l %s %s -b %d",
                                  strMkdir.c_str(), strName.c_str(), pszLocal, strServer.c_str(),
                                  UPDATE_TFTP_BLOCK_SIZE);
        if (iRet == 0) {
            snprintf(pstCmd->szShown, sizeof(pstCmd->szShown), "%s", pstCmd->szCmd);
        }
        return iRet;
    }
    if (usTransType != TRANS_TYPE_FTP) {
        return UPDATE_OK;
    }
    // The command and its twin differ in the password's word alone. "--" ends ftpget's options: a remote
    // name that begins with '-' (from -path) stays a file name.
    const std::string strUser = FUNC_Quote(pszUser);
    auto fnFormat = [&](char *pszBuf, size_t ulSize, const std::string &strPassword) {
        return FUNC_FormatCmd(pszBuf, ulSize, "%sftpget -u %s -p %s -- %s %s %s", strMkdir.c_str(), strUser.c_str(),
                              strPassword.c_str(), strServer.c_str(), pszLocal, strName.c_str());
    };
    if (fnFormat(pstCmd->szCmd, sizeof(pstCmd->szCmd), FUNC_Quote(pszPassword)) != 0 ||
        fnFormat(pstCmd->szShown, sizeof(pstCmd->szShown), FUNC_Quote(UPDATE_PASSWORD_MASK)) != 0) {
        pstCmd->szCmd[0] = '\0';
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

namespace {
UPDATE_FETCH_TARGET_PF g_pfnFetchTargetHook = nullptr;

int UPDATE_MakeFetchTarget(const char *pszLocal)
{
    if (g_pfnFetchTargetHook != nullptr) {
        return g_pfnFetchTargetHook(pszLocal);
    }
    return FUNC_CreateFresh(pszLocal, FUNC_FRESH_MODE_DATA);
}
} // namespace

bool UPDATE_HasOwnDownload()
{
    const int iJudged = UPDATE_JudgePackage(UPDATE_LOCAL_PACKAGE);
    if (iJudged == 1) {
        return true;
    }
    if (iJudged == 0) {
        UPDATE_LOG_FILE("%s is not a file of this run's own, it is downloaded afresh\n", UPDATE_LOCAL_PACKAGE);
    }
    return false;
}

void UPDATE_SetFetchTargetHook(UPDATE_FETCH_TARGET_PF pfnMake) { g_pfnFetchTargetHook = pfnMake; }

int UPDATE_RunFetchTries(const UPDATE_FETCH_CMD_S *pstCmd, const char *pszLocal, int iTries)
{
    for (int iTry = 0; iTry < iTries; ++iTry) {
        if (pszLocal != nullptr && UPDATE_MakeFetchTarget(pszLocal) != 0) {
            UPDATE_LOG("create %s failed, error: %s\n", pszLocal, strerror(errno));
        } else if (FUNC_SystemShown(pstCmd->szCmd, pstCmd->szShown) == 0) {
            return UPDATE_OK;
        }
        FUNC_Sleep(1);
    }
    return UPDATE_ERR_FAIL;
}

int UPDATE_BuildFetchCmd(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszRemoteName, const char *pszUrl, UPDATE_FETCH_CMD_S *pstCmd)
{
    switch (usTransType) {
    case TRANS_TYPE_TFTP:
    case TRANS_TYPE_FTP:
        return UPDATE_FormatFetchCmd(usTransType, "/tmp", pszRemote, pszUser, pszPassword, UPDATE_LOCAL_PACKAGE,
                                     pszRemoteName, pstCmd);
    case TRANS_TYPE_CLOUD: {
        // A package already in /tmp (the fresh run's download, for the packaged updater it starts) is
        // taken as it is only when nobody else can change or replace it; anything else at the name is
        // replaced by the download.
        if (UPDATE_HasOwnDownload()) {
            return UPDATE_OK;
        }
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
    UPDATE_FETCH_CMD_S stCmd {};
    int iRet = UPDATE_BuildFetchCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteName, pszUrl, &stCmd);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.\n");
        return iRet;
    }
    if (usTransType != TRANS_TYPE_TFTP && usTransType != TRANS_TYPE_FTP) {
        return UPDATE_OK;
    }

    UPDATE_LOG("loading Program.bin....\n");
    UPDATE_LOG_FILE("loading cmd: %s\n", stCmd.szShown);
    if (UPDATE_RunFetchTries(&stCmd, UPDATE_LOCAL_PACKAGE, UPDATE_FETCH_TRIES) == 0) {
        UPDATE_LOG("done!\n");
        return UPDATE_OK;
    }
    UPDATE_LOG("load bin file failed! please try again!\n");
    return UPDATE_ERR_FAIL;
}

int UPDATE_FetchImageHead(uint16_t usTransType, uint16_t usForceFlag, uint16_t usCheckFlag, uint16_t usUpdateType,
                          const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszRemoteName, const char *pszUrl, char *pszBinFile, char *pszHead,
                          char *pszCompatList, unsigned char *pucHeadDigest)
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
    // From here on the run reads only a package that nobody else can change or replace.
    iRet = UPDATE_StagePackage(pszBinFile);
    if (iRet != 0) {
        return iRet;
    }
    return UPDATE_ReadImageHead(pszBinFile, pszHead, pszCompatList, pucHeadDigest);
}

int UPDATE_ReadImageHead(const char *pszPackage, char *pszHead, char *pszCompatList, unsigned char *pucHeadDigest)
{
    UPDATE_LOG_FILE("open file:%s\n", pszPackage);
    FD_GUARD_S stFd{UPDATE_OpenPackage(pszPackage)};
    if (stFd.iFd < 0) {
        UPDATE_LOG("Get version failed (error %s)\n", strerror(errno));
        return UPDATE_ERR_OPEN;
    }
    // Only the package the run staged is read: a file that nobody else can change or replace. Anything
    // else here (a file planted at the name after the staging found none) is not read, nor logged.
    if (!UPDATE_IsPrivatePackage(stFd.iFd, pszPackage)) {
        UPDATE_LOG("Get version failed (%s is not a file of this run's own)\n", pszPackage);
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
