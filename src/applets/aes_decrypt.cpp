// Placeholder until this step of the tool is built: every road through it fails clearly.
#define UPDATE_LOG_UNIT "aes_decrypt"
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

int DEC_AesDecryptMain(int, char **) { UPDATE_NotAvailable("aes_decrypt"); }
