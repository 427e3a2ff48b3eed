/* Stands in for the device's driver library libdriver.so in the driver-call tests. It checks the request
 * record as the tool must hand it over and answers the two requests the tool asks: 'B' and '1', or the
 * first character of TEST_DRV_HW_TYPE / TEST_DRV_BOARD_ID when the test sets them (an empty value
 * makes the request fail). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static int answer(unsigned char *pucReply, const char *pszEnv, unsigned char ucDefault)
{
    const char *pszValue = getenv(pszEnv);
    if (pszValue != NULL && pszValue[0] == '\0') {
        return 9;
    }
    pucReply[0] = pszValue != NULL ? (unsigned char)pszValue[0] : ucDefault;
    return 0;
}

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
        pucReply[1] = 'x'; /* only the first byte is the answer */
        return answer(pucReply, "TEST_DRV_HW_TYPE", 'B');
    case 0x1401:
        return answer(pucReply, "TEST_DRV_BOARD_ID", '1');
    default:
        return 7;
    }
}
