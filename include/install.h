// Image installation: partition writers, BIOS, customisation, language, -debug and -table roads.
#ifndef INSTALL_H
#define INSTALL_H

#include "update.h"

struct UPDATE_TASK_S;
void UPDATE_LoadLanguageCfg();
int UPDATE_UpdateBiosByHwType(UPDATE_TASK_S *pstTask);
int UPDATE_UpdateBios(UPDATE_TASK_S *pstTask);
[[nodiscard]] int UPDATE_LoadCustom(const char *pszZip);
[[nodiscard]] int UPDATE_DebugSingleImage(UPDATE_OPTION_S *pstOption);
void UPDATE_HandleTable();

#endif
