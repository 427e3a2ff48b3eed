// Image installation: partition writers, BIOS, customisation, language, -debug and -table roads.
#ifndef INSTALL_H
#define INSTALL_H

#include "update.h"

[[nodiscard]] int UPDATE_DebugSingleImage(UPDATE_OPTION_S *pstOption);
void UPDATE_HandleTable();

#endif
