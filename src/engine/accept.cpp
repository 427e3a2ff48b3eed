// Package acceptance: device model, product line and version order; the head's CRC, marker and key factor.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "accept.h"
#include "devinfo.h"
#include "update.h"
#include "ver_cmp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Decides whether an update package may go onto this device, from the '$'-separated text in its
// head and its list of board names. UPDATE_CheckUpdateValid tests the board model, then the
// product line, then the version, and hands the head's CRC to the caller. On the way it fills the
// two globals here: the encryption marker while the head is split, the key factor only once the
// model test is passed. UPDATE_GetHeadCrc reads the same CRC without changing the head.
char g_szEncryptFlag[17];
char g_szKeyFactor[65];

namespace {
constexpr size_t HEAD_LEN = UPDATE_HEAD_VERSION_LEN;
constexpr size_t COMPAT_LEN = UPDATE_HEAD_COMPAT_LEN;
constexpr size_t MODEL_CMP_LEN = 19;
constexpr size_t LINE_CODE_LEN = 15;
constexpr int MAX_COMPAT_NAMES = 64;

const char *const g_apszInnerLinePair[3][2] = {
    {"MBXQT710P204K01", "MBXQT710P204K70"},
    {"MBXQT710P208K01", "MBXQT710P208K70"},
    {"LBXQT530P208K13", "LBXQT530P208K70"},
};

template <size_t N> void FUNC_CopyCut(char (&szField)[N], const char *pszValue, size_t ulKeep)
{
    // At most N - 1 characters are kept, so the terminator has room: a 33-byte field holds 32 even
    // if ulKeep were 40.
    size_t ulLen = strnlen(pszValue, ulKeep < N ? ulKeep : N - 1);
    memcpy(szField, pszValue, ulLen);
    szField[ulLen] = '\0';
}

bool FUNC_StartsWith(const char *pszText, const char *pszCode)
{
    return strncmp(pszText, pszCode, LINE_CODE_LEN) == 0;
}
} // namespace

// Ten digits cover the largest unsigned 32-bit value, 4294967295. Text without leading digits
// gives 0.
static uint32_t UPDATE_ParseHeadCrc(const char *pszField)
{
    char szHeadCrc[11] = {};
    FUNC_CopyCut(szHeadCrc, pszField, 10);
    return static_cast<uint32_t>(strtoll(szHeadCrc, nullptr, 10));
}

uint32_t UPDATE_GetHeadCrc(const char *pszHead)
{
    const char *pszEnd = pszHead + strnlen(pszHead, HEAD_LEN - 1);
    const char *pszField = pszHead;
    for (int iField = 0; iField < 3; ++iField) {
        const char *pszDollar = static_cast<const char *>(memchr(pszField, '$', static_cast<size_t>(pszEnd - pszField)));
        if (pszDollar == nullptr) {
            return 0;
        }
        pszField = pszDollar + 1;
    }
    // The number ends at the '$' behind it, and at the end of the head's text at the latest.
    char szField[11] = {};
    memcpy(szField, pszField, std::min<size_t>(10, static_cast<size_t>(pszEnd - pszField)));
    return UPDATE_ParseHeadCrc(szField);
}

// Overwrites the '$' behind each name it visits, so a second call on the same buffer would see
// just the first name.
int UPDATE_CheckCompatList(char *pszCompatList, const char *pszBoardType)
{
    char *pszName = pszCompatList;
    for (int iNames = 0; pszName != nullptr && iNames < MAX_COMPAT_NAMES; ++iNames) {
        char *pszDollar = strchr(pszName, '$');
        if (pszDollar != nullptr) {
            *pszDollar = '\0';
        }
        char szCut[MODEL_CMP_LEN + 1];
        FUNC_CopyCut(szCut, pszName, MODEL_CMP_LEN);
        UPDATE_LOG_FILE("Get compatible board type: %s, pszBoardType: %s", szCut, pszBoardType);
        // The terminator of a short name is compared too: "Q900" does not match board "Q900A".
        // Names that differ only from the 20th character on do match.
        if (strncmp(pszBoardType, szCut, MODEL_CMP_LEN) == 0) {
            UPDATE_LOG_FILE("Board Compatible");
            return UPDATE_OK;
        }
        pszName = pszDollar != nullptr ? pszDollar + 1 : nullptr;
    }
    UPDATE_LOG("Board type is not compatible.");
    return UPDATE_ERR_FAIL;
}

int UPDATE_CheckInnerLine(const char *pszLocalInner, const char *pszImageInner)
{
    for (const auto &apszPair : g_apszInnerLinePair) {
        for (int iSide = 0; iSide < 2; ++iSide) {
            // Both directions are refused, K01 over K70 as well as K70 over K01, but only within
            // one pair.
            if (FUNC_StartsWith(pszImageInner, apszPair[iSide]) && FUNC_StartsWith(pszLocalInner, apszPair[1 - iSide])) {
                UPDATE_LOG("Local version is %s, but New version is %s\n", pszLocalInner, pszImageInner);
                return UPDATE_ERR_FAIL;
            }
        }
    }
    return UPDATE_OK;
}

int UPDATE_CheckUpdateValid(uint16_t usForceFlag, uint16_t usCheckFlag, uint16_t usUpdateType, char *pszHead,
                            char *pszCompatList, uint32_t *pulHeadCrc)
{
    char szCurVersion[129] = {};
    char szNewVersion[129] = {};
    char szInnVersion[129] = {};
    char szBuildDate[11] = {};
    char szBuildTime[9] = {};
    if (FUNC_GetVersionInfo(szCurVersion, szNewVersion, szInnVersion, szBuildDate, szBuildTime) != 0) {
        UPDATE_LOG_FILE("get Currentversion failed!");
        return UPDATE_ERR_VERSION;
    }

    // The head and the list come from the package: a text without its terminator ends at its area.
    pszHead[HEAD_LEN - 1] = '\0';
    pszCompatList[COMPAT_LEN - 1] = '\0';

    char szInnerVersion[129] = {};
    char szHeadField1[33] = {};
    char szPubVersion[129] = {};
    char szHeadField4[129] = {};
    int iField = 0;
    for (char *pszField = pszHead; pszField != nullptr; ++iField) {
        char *pszDollar = strchr(pszField, '$');
        if (pszDollar != nullptr) {
            *pszDollar = '\0';
        } else if (iField > 0 && *pszField == '\0') {
            break; // the empty text after a final '$' is no field
        }
        switch (iField) {
        case 0:
            FUNC_CopyCut(szInnerVersion, pszField, 128);
            break;
        case 1:
            FUNC_CopyCut(szHeadField1, pszField, 32);
            break;
        case 2:
            FUNC_CopyCut(szPubVersion, pszField, 128);
            break;
        case 3:
            *pulHeadCrc = UPDATE_ParseHeadCrc(pszField);
            break;
        case 4:
            FUNC_CopyCut(szHeadField4, pszField, 128);
            break;
        case 5:
            memset(g_szEncryptFlag, 0, sizeof(g_szEncryptFlag));
            FUNC_CopyCut(g_szEncryptFlag, pszField, 16);
            break;
        default:
            break;
        }
        pszField = pszDollar != nullptr ? pszDollar + 1 : nullptr;
    }

    char szBoardType[129] = "Unknown";
    (void)FUNC_GetBoardType(szBoardType);

    const bool bException = (FUNC_StartsWith(szInnerVersion, "MBXQT710P204K11") ||
                             FUNC_StartsWith(szInnerVersion, "MBXQT710P204K10")) &&
                            strstr(szCurVersion, "Q3") != nullptr && strstr(szBoardType, "Q900") != nullptr;
    if (bException) {
        UPDATE_LOG_FILE("no need to compare device list");
    } else if (UPDATE_CheckCompatList(pszCompatList, szBoardType) != 0) {
        return UPDATE_ERR_MODEL;
    }

    char szKeyFactor[65] = {};
    for (const char *pszPart : {szInnerVersion, szPubVersion, szHeadField4}) {
        size_t ulUsed = strlen(szKeyFactor);
        strncat(szKeyFactor, pszPart, sizeof(szKeyFactor) - 1 - ulUsed);
    }
    memcpy(g_szKeyFactor, szKeyFactor, sizeof(g_szKeyFactor));

    if (usForceFlag == 1) {
        return UPDATE_OK;
    }
    if (UPDATE_CheckInnerLine(szInnVersion, szInnerVersion) != 0) {
        return UPDATE_ERR_INNER_LINE;
    }
    UPDATE_LOG_FILE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                    "\nImage PubVersion: %s",
                    szBoardType, szInnVersion, szInnerVersion, szCurVersion, szPubVersion);
    if ((usUpdateType & UPDATE_TYPE_UPDATER) != 0 && usCheckFlag != 1) {
        return UPDATE_OK;
    }
    if (VER_Compare(szPubVersion, szCurVersion) > 0) {
        return UPDATE_OK;
    }
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
    return UPDATE_ERR_VERSION;
}
