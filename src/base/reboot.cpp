// The reboot line, built in one place for every road that reboots the device.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "update_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string s_strRebootProgram = UPDATE_REBOOT_PROGRAM;

// Why a reboot program that stands at its name is not run.
std::string UPDATE_UntrustedWhy(const struct stat &stProgram)
{
    if (!S_ISREG(stProgram.st_mode)) {
        return "not a regular file";
    }
    if (stProgram.st_uid != geteuid()) {
        return "it belongs to uid " + std::to_string(stProgram.st_uid);
    }
    if ((stProgram.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char szMode[16];
        snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned int>(stProgram.st_mode & 07777));
        return std::string("other users may write it (mode ") + szMode + ")";
    }
    return "it has " + std::to_string(stProgram.st_nlink) + " names";
}
} // namespace

void UPDATE_SetRebootProgram(const char *pszPath)
{
    s_strRebootProgram = pszPath != nullptr ? pszPath : UPDATE_REBOOT_PROGRAM;
}

// The program is checked by its name here and run by that name when the shell reaches it, a few
// seconds later. In the sticky /tmp a file of the running user's alone can be neither removed, renamed
// over nor changed by another user in between.
std::string UPDATE_GetRebootCmd()
{
    const char *pszProgram = s_strRebootProgram.c_str();
    struct stat stProgram {};
    std::string strWhy;
    if (lstat(pszProgram, &stProgram) != 0) {
        strWhy = strerror(errno);
    } else if (!FUNC_IsOwnFile(stProgram)) {
        strWhy = UPDATE_UntrustedWhy(stProgram);
    } else {
        return UPDATE_REBOOT_CMD_HEAD + s_strRebootProgram + ";" UPDATE_REBOOT_CMD_TAIL;
    }
    UPDATE_LOG_FILE("reboot program %s not run: %s\n", pszProgram, strWhy.c_str());
    return UPDATE_REBOOT_CMD_HEAD UPDATE_REBOOT_CMD_TAIL;
}
