/* Stands in for the device's driver library libdriver.so in the driver-call tests. It checks the request
 * record as the tool must hand it over and answers the two requests the tool asks. */
#include <stdint.h>
#include <string.h>

int DRV_SysCtl(unsigned int uiRequest, void *pvRecord)
{
    unsigned char aucRecord[12];
    unsigned char *pucReply = NULL;
    memcpy(aucRecord, pvRecord, sizeof(aucRecord));
    if (aucRecord[0] != 0) {
        return 3;
    }
    memcpy(&pucReply, aucRecord + 4, sizeof(pucReply));
    for (int i = 0; i < 256; ++i) {
        if (pucReply[i] != 0) {
            return 4;
        }
    }
    switch (uiRequest) {
    case 0x1402:
        pucReply[0] = 'B';
        pucReply[1] = 'x'; /* only the first byte is the answer */
        return 0;
    case 0x1401:
        pucReply[0] = '1';
        return 0;
    default:
        return 7;
    }
}
