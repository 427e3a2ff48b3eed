// Placeholder until the BIOS, customisation and language steps are built.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "install.h"

void UPDATE_LoadLanguageCfg() {}
int UPDATE_UpdateBiosByHwType(UPDATE_TASK_S *) { return UPDATE_LOG("BIOS update: not available in this build\n"), -1; }
int UPDATE_UpdateBios(UPDATE_TASK_S *) { return UPDATE_LOG("BIOS update: not available in this build\n"), -1; }
int UPDATE_LoadCustom(const char *) { return UPDATE_LOG("customisation: not available in this build\n"), -1; }
