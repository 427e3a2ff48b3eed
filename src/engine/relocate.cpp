// Placeholder until this step of the tool is built: every road through it fails clearly.
#define UPDATE_LOG_UNIT "update_comm"
#include "update_log.h"
#include "engine.h"
#include "install.h"
#include "applets.h"

#include <cstdio>
#include <cstdlib>

[[noreturn]] static void UPDATE_NotAvailable(const char *pszWhat)
{
    printf("%s: not available in this build\n", pszWhat);
    fflush(stdout);
    exit(255);
}

int UPDATE_RelocateSelf(char **) { UPDATE_NotAvailable("relocation to RAM"); }
int UPDATE_GetFile(UPDATE_OPTION_S *, const char *) { UPDATE_NotAvailable("stage 1 (fetch and run the packaged updater)"); }
