// The image loop, the step's hard link and the success report.
#define UPDATE_LOG_UNIT "update_comm"
#include "update_log.h"
#include "accept.h"
#include "image_loop.h"
#include "update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Runs the requested images step by step and reports the success by name. UPDATE_UpdateByMask
// splits the request, first into one step for the board's whole set and then into one per
// remaining bit, and UPDATE_UpdateOne hands each step to the image driver or its hook. Mask and
// image name travel in the shared task structure and are set anew before each step. The position
// in this table is the bit number, so the order of its entries must not change.
const char *const g_apszImageTypeName[UPDATE_IMAGE_TYPE_NUM] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",   "Bootlog.bin", "Activex.bin",
    "Update.bin",     "Oem.bin",         "SlaveUboot.bin",   "SlaveKernel.bin", "SlaveProgram.bin",
    "TvConfig.bin",
};

namespace {
// Names of the success report, by bit number; bit 6 (the packaged updater) is never reported.
const char *const g_apszReportName[11] = {
    "uImage", "program", "uboot", "config", "bootlogo", "activex", nullptr, "oem", "slave_uboot", "slave_kernel",
    "slave_program",
};

constexpr uint32_t UPDATE_STEP_BITS = 11; // bits 0..10 become steps

UPDATE_IMAGES_PF s_pfnImagesHook = nullptr;

uint64_t UPDATE_BoardMask() { return g_pstUpdateInfo != nullptr ? g_pstUpdateInfo->ulImageMask : 0; }

// A fresh run hands each step of an enciphered package to the packaged updater, which deciphers the
// package in place: from the second step on the package no longer is the one its head describes, and
// its verification fails. The step's failure then says why.
void UPDATE_ExplainLaterStepFailure(const UPDATE_TASK_S *pstTask, int iStepsDone, int iRet)
{
    if (iStepsDone > 0 && (iRet == UPDATE_ERR_CRC || iRet == UPDATE_ERR_DIGSIG) &&
        (pstTask->pstOption->usUpdateType & UPDATE_TYPE_UPDATER) != 0 && strcmp(g_szEncryptFlag, "ECI") == 0) {
        UPDATE_LOG("update %s failed: the packaged updater of the step before deciphered the package in place, "
                   "so it no longer passes its check; update these images with a run of their own\n",
                   pstTask->pszImageName);
    }
}
} // namespace

bool UPDATE_IsAllRequest(uint64_t ulRequest) { return ((ulRequest ^ UPDATE_BoardMask()) & UPDATE_TYPE_ALL) == 0; }

void UPDATE_SetImagesHook(UPDATE_IMAGES_PF pfnDriver) { s_pfnImagesHook = pfnDriver; }

int UPDATE_UpdateOne(UPDATE_TASK_S *pstTask)
{
    UPDATE_LINK_S stLink;
    memset(&stLink, 0, sizeof(stLink));

    uint64_t ulStepMask = pstTask->ulTaskMask;
    if (ulStepMask == UPDATE_TYPE_ALL) {
        ulStepMask &= UPDATE_BoardMask();
    }
    // The updater bit joins each step here, because UPDATE_UpdateByMask takes it out of its own
    // request and so never makes it a step by itself.
    if ((pstTask->pstOption->usUpdateType & UPDATE_TYPE_UPDATER) != 0) {
        ulStepMask |= UPDATE_TYPE_UPDATER;
    }
    pstTask->ulTaskMask = ulStepMask;

    const int iRet = s_pfnImagesHook != nullptr ? s_pfnImagesHook(pstTask, &stLink) : UPDATE_UpdateImages(pstTask, &stLink);

    // Runs even when the driver failed, so the link takes the binary's name either way. A failed
    // rename is logged but does not change the result. The zeroed stLink means no rename unless
    // iLinked was set.
    if (stLink.iLinked != 0 && rename(stLink.szLinkName, stLink.szBinName) != 0) {
        UPDATE_LOG("failed to rename %s to %s, error: %s", stLink.szLinkName, stLink.szBinName, strerror(errno));
    }
    return iRet;
}

int UPDATE_UpdateByMask(UPDATE_TASK_S *pstTask)
{
    uint64_t ulRequest = pstTask->pstOption->usUpdateType & ~static_cast<uint64_t>(UPDATE_TYPE_UPDATER);
    int iStepsDone = 0;

    if (UPDATE_IsAllRequest(ulRequest)) {
        ulRequest &= ~static_cast<uint64_t>(UPDATE_TYPE_ALL);
        pstTask->ulTaskMask = UPDATE_TYPE_ALL;
        pstTask->pszImageName = UPDATE_ALL_STEP_NAME;
        const int iRet = UPDATE_UpdateOne(pstTask);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d", UPDATE_ALL_STEP_NAME, iRet);
            return iRet;
        }
        ++iStepsDone;
    }

    for (uint32_t i = 0; i < UPDATE_STEP_BITS; ++i) {
        const uint64_t ulBit = 1ULL << i;
        if ((ulRequest & ulBit) == 0) {
            continue;
        }
        pstTask->ulTaskMask = ulBit;
        pstTask->pszImageName = g_apszImageTypeName[i];
        const int iRet = UPDATE_UpdateOne(pstTask);
        if (iRet != 0) {
            UPDATE_ExplainLaterStepFailure(pstTask, iStepsDone, iRet);
            UPDATE_LOG("update %s failed! ulRet=%d", g_apszImageTypeName[i], iRet);
            return iRet;
        }
        ++iStepsDone;
    }
    return UPDATE_OK;
}

int UPDATE_FormatStepLink(char *pszLink, size_t ulSize, const char *pszDir, const char *pszStep)
{
    const int iLen = snprintf(pszLink, ulSize, "%s/ln%s", pszDir, pszStep);
    return iLen >= 0 && static_cast<size_t>(iLen) < ulSize ? UPDATE_OK : UPDATE_ERR_FAIL;
}

// link() fails when the link name already exists. The structure is const here, so iLinked, on
// which UPDATE_UpdateOne's rename depends, has to be set elsewhere.
int UPDATE_CreateLink(const UPDATE_LINK_S *pstLink)
{
    if (link(pstLink->szBinName, pstLink->szLinkName) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                   strerror(errno));
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("create hard link %s success", pstLink->szLinkName);
    return UPDATE_OK;
}

void UPDATE_ReportSuccess(const UPDATE_OPTION_S *pstOption)
{
    const uint64_t ulRequest = pstOption->usUpdateType;
    if ((ulRequest & UPDATE_TYPE_UPDATER) != 0) {
        return; // the packaged updater prints its own report
    }
    if (UPDATE_IsAllRequest(ulRequest)) {
        UPDATE_LOG("update all success!");
        return;
    }
    for (uint32_t i = 0; i < UPDATE_STEP_BITS; ++i) {
        if ((ulRequest & (1ULL << i)) != 0 && g_apszReportName[i] != nullptr) {
            UPDATE_LOG("update %s success!", g_apszReportName[i]);
        }
    }
}
