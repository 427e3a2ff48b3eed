// The device's driver library: DRV_SysCtl is looked up at run time, so that a device without the
// library still runs the tool and its readers fall back to their presets.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "drv.h"

#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace {
std::mutex s_mutexDrv;
std::string s_strDrvLibrary = UPDATE_DRV_LIBRARY;
DRV_SYSCTL_PF s_pfnSysCtl = nullptr; // found once, kept until the process ends

// Finds DRV_SysCtl in the driver library; the caller holds s_mutexDrv.
DRV_SYSCTL_PF FUNC_FindSysCtl()
{
    if (s_pfnSysCtl != nullptr) {
        return s_pfnSysCtl;
    }
    void *pvLib = dlopen(s_strDrvLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pvLib == nullptr) {
        const char *pszErr = dlerror();
        UPDATE_LOG_FILE("driver library %s not loaded: %s\n", s_strDrvLibrary.c_str(),
                        pszErr != nullptr ? pszErr : "unknown error");
        return nullptr;
    }
    void *pvSym = dlsym(pvLib, UPDATE_DRV_SYMBOL);
    if (pvSym == nullptr) {
        UPDATE_LOG_FILE("driver library %s has no %s\n", s_strDrvLibrary.c_str(), UPDATE_DRV_SYMBOL);
        dlclose(pvLib);
        return nullptr;
    }
    // The library stays loaded: the entry is called again by later readers.
    s_pfnSysCtl = reinterpret_cast<DRV_SYSCTL_PF>(pvSym);
    return s_pfnSysCtl;
}
} // namespace

void FUNC_SetDrvLibrary(const char *pszLibrary)
{
    std::lock_guard<std::mutex> lock(s_mutexDrv);
    s_strDrvLibrary = pszLibrary != nullptr ? pszLibrary : UPDATE_DRV_LIBRARY;
    s_pfnSysCtl = nullptr;
}

int FUNC_DrvSysCtl(unsigned int uiRequest, char *pcAnswer)
{
    DRV_SYSCTL_PF pfnSysCtl;
    {
        std::lock_guard<std::mutex> lock(s_mutexDrv);
        pfnSysCtl = FUNC_FindSysCtl();
    }
    if (pfnSysCtl == nullptr) {
        return UPDATE_ERR_FAIL;
    }

    unsigned char aucReply[UPDATE_DRV_REPLY_LEN];
    memset(aucReply, 0, sizeof(aucReply));
    DRV_SYSCTL_REQ_S stReq;
    memset(&stReq, 0, sizeof(stReq));
    stReq.ucChannel = 0;
    stReq.pvReply = aucReply;

    int iRet = pfnSysCtl(uiRequest, &stReq);
    if (iRet != 0) {
        return iRet;
    }
    if (pcAnswer != nullptr) {
        *pcAnswer = static_cast<char>(aucReply[0]);
    }
    return UPDATE_OK;
}
