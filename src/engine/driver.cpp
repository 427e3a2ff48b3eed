// Placeholder until the per-run driver is built: every step through it fails clearly.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "image_loop.h"

int UPDATE_UpdateImages(UPDATE_TASK_S *, UPDATE_LINK_S *pstLink)
{
    if (pstLink != nullptr) {
        pstLink->iLinked = 0;
    }
    UPDATE_LOG("per-run driver: not available in this build\n");
    return UPDATE_ERR_FAIL;
}
