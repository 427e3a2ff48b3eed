/*
 * Asks the device's driver library one request, the way the update tool's
 * device-information readers do, and prints the result:
 *
 *   e2e_drvquery REQUEST        e.g. e2e_drvquery 0x1402
 *
 * prints "ret=R answer=C" (C is the reply's first byte, "-" when it is 0).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int DRV_SysCtl(int request, void *record);

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: e2e_drvquery REQUEST\n");
        return 2;
    }
    unsigned char reply[256];
    unsigned char record[12];
    memset(reply, 0, sizeof reply);
    memset(record, 0xa5, sizeof record);
    record[0] = 0;
    unsigned char *p = reply;
    memcpy(record + 4, &p, sizeof p);
    int ret = DRV_SysCtl((int)strtol(argv[1], NULL, 0), record);
    if (reply[0])
        printf("ret=%d answer=%c\n", ret, reply[0]);
    else
        printf("ret=%d answer=-\n", ret);
    return 0;
}
