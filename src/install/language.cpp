// Language settings: the supported and default languages of the device capability file are written to
// the settings file that the device's manufacturing-data loader takes, loaded, and the file removed.
// Best effort: whatever fails is reported and the update goes on.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "update_io.h"
#include "install.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mxml.h>
#include <string>
#include <unistd.h>

// The capability file's reader reports under its own unit.
#define DEVCAP_LOG(...) UPDATE_LogWrite(true, "update_comm", __LINE__, __VA_ARGS__)

// Turns the language entries of the capability XML into a short text file of settings.
// UPDATE_LoadLanguageCfg drives the run: UPDATE_GetDevcapLanguage reads a bit mask of supported
// codes and one default code, and only a default whose bit is set in the mask lets the run go on.
// The settings lines are then written, the default as a name from the table and the mask in hex,
// and UPDATE_LoadCfgInfo takes the file once it is closed. Both steps take their paths from
// g_stLanguagePaths.
const UPDATE_LANGUAGE_PATHS_S g_stLanguageDefaultPaths = {"/var/devcap/devcap.xml", "/tmp/cfginfo.txt"};
// Read afresh at each call, so a changed path takes effect with the next one.
UPDATE_LANGUAGE_PATHS_S g_stLanguagePaths = g_stLanguageDefaultPaths;

// Codes 30/31 and 36/37 stand in this row order; the lookup goes by code. The rows after the last
// language are zero.
const LANGUAGE_S g_astLanguageTab[UPDATE_LANGUAGE_TAB_NUM] = {
    {0, "ZH"},     {1, "EN"},     {2, "ZH_TW"},  {3, "JA"},     {4, "KO"},     {5, "FR"},     {6, "ES"},
    {7, "RU"},     {8, "DE"},     {9, "FA"},     {10, "PL"},    {11, "ID"},    {12, "TH"},    {13, "PT"},
    {14, "AR"},    {15, "IW"},    {16, "IT"},    {17, "EL"},    {18, "CS"},    {19, "TR"},    {20, "DA"},
    {21, "NO"},    {22, "RO"},    {23, "DU"},    {24, "SK"},    {25, "HU"},    {26, "BUL"},   {27, "CRO"},
    {28, "LV"},    {29, "UK"},    {31, "VN"},    {30, "SER"},   {32, "UZ"},    {33, "KK"},    {34, "ES_MX"},
    {35, "PT_BR"}, {37, "SV"},    {36, "FI"},    {38, "SW"},    {40, "ET"},    {41, "LT"},
};

namespace {
// The longest support line is 17 characters of key, four words of up to 8 hex digits, 3 commas and
// CR LF: 54, plus the terminator.
constexpr size_t LANGUAGE_LINE_LEN = 64;

// Drops the result of fclose, so a writer that must know whether its data went out has to release
// the pointer and close the file itself.
struct FILE_CLOSE_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSE_S>;

// Frees the whole tree. Nodes and attribute strings found in it belong to it and must not be used
// afterwards.
struct XML_DELETE_S {
    void operator()(mxml_node_t *pst) const { mxmlDelete(pst); }
};
using XML_PTR = std::unique_ptr<mxml_node_t, XML_DELETE_S>;

// An unsigned decimal number: leading blanks skipped, digits up to the first other character, the low
// 32 bits of the value; no digits give 0.
uint32_t FUNC_ReadDecimal(const char *psz)
{
    while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\r' || *psz == '\f' || *psz == '\v') {
        ++psz;
    }
    uint32_t ulValue = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz) {
        ulValue = ulValue * 10u + static_cast<uint32_t>(*psz - '0');
    }
    return ulValue;
}
} // namespace

// strtok_r cuts pszText in place, so it must be writable. Empty fields are skipped, not stored as
// 0: "5,,7" fills words 0 and 1. Fields past ulNum are ignored, and words without a field keep
// their value, so the caller zeroes them first.
void FUNC_ParseNumList(char *pszText, uint32_t ulNum, uint32_t *pulWords)
{
    if (pszText == nullptr || pulWords == nullptr) {
        return;
    }
    uint32_t ulStored = 0;
    char *pszSave = nullptr;
    for (char *pszField = strtok_r(pszText, ",", &pszSave); pszField != nullptr && ulStored < ulNum;
         pszField = strtok_r(nullptr, ",", &pszSave)) {
        pulWords[ulStored++] = FUNC_ReadDecimal(pszField);
    }
}

int FUNC_IsAllZero(const uint32_t *pulWords, uint32_t ulNum)
{
    for (uint32_t i = 0; i < ulNum; ++i) {
        if (pulWords[i] != 0) {
            return 0;
        }
    }
    return 1;
}

// Code n is bit n % 32 of word n / 32: code 35 is bit 3 of word 1.
int FUNC_TestBit(const uint32_t *pulWords, uint8_t ucBit)
{
    // A uint8_t reaches 255, so a code beyond the mask must be turned away before it indexes the
    // array.
    if (ucBit >= 32 * UPDATE_LANGUAGE_WORDS) {
        return 0;
    }
    return (pulWords[ucBit / 32] >> (ucBit % 32)) & 1u;
}

const char *UPDATE_GetLanguageName(uint8_t ucCode)
{
    // The first match wins, so code 0 finds "ZH" and not one of the zero rows at the end. A code
    // without a row, such as 39, gives the empty string.
    for (const LANGUAGE_S &stRow : g_astLanguageTab) {
        if (stRow.ulLangCode == ucCode) {
            return stRow.szLangName;
        }
    }
    return "";
}

// The outputs are written only on success; on every failure the caller's values stay as they were.
int UPDATE_GetDevcapLanguage(uint32_t *pulSupport, uint8_t *pucDefault)
{
    uint32_t aulWords[UPDATE_LANGUAGE_WORDS] = {};
    uint8_t ucDefault = UPDATE_LANGUAGE_NONE;
    const char *pszPath = g_stLanguagePaths.pszDevcapFile;

    if (access(pszPath, F_OK) != 0) {
        DEVCAP_LOG("%s inexistence\n", pszPath);
        return UPDATE_ERR_FAIL;
    }
    FILE_PTR pfXml(fopen(pszPath, "r"));
    if (!pfXml) {
        DEVCAP_LOG("Failed to open file(%s)\n", pszPath);
        return UPDATE_ERR_FAIL;
    }
    XML_PTR pstTree(mxmlLoadFile(nullptr, pfXml.get(), MXML_NO_CALLBACK));
    // The tree is held in memory by now, so the file need not stay open while it is searched.
    pfXml.reset();
    if (!pstTree) {
        DEVCAP_LOG("XmlNode is NULL.\n");
        return UPDATE_ERR_FAIL;
    }

    mxml_node_t *pstCustom = mxmlFindElement(pstTree.get(), pstTree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstCustom != nullptr) {
        const char *pszSupport = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        if (pszSupport != nullptr) {
            // The attribute text belongs to the tree, and the parser cuts up its input, so it
            // works on a copy.
            std::string strList = pszSupport;
            FUNC_ParseNumList(&strList[0], UPDATE_LANGUAGE_WORDS, aulWords);
        }
    } else {
        DEVCAP_LOG("A custom node is NULL.\n");
    }

    mxml_node_t *pstCur = mxmlFindElement(pstTree.get(), pstTree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCur != nullptr) {
        const char *pszText = mxmlGetText(pstCur, nullptr);
        if (pszText != nullptr) {
            // Only the low eight bits are kept: 257 becomes 1. Text without leading digits reads
            // as 0, which is the code of "ZH".
            ucDefault = static_cast<uint8_t>(FUNC_ReadDecimal(pszText) & 0xffu);
        }
    } else {
        DEVCAP_LOG("Current language node is NULL.\n");
    }

    if (ucDefault == UPDATE_LANGUAGE_NONE && FUNC_IsAllZero(aulWords, UPDATE_LANGUAGE_WORDS) == 1) {
        DEVCAP_LOG("Default and support language are inexistence.\n");
        return UPDATE_ERR_FAIL;
    }
    // With words 8,0,0,0 only default 3 passes. A missing support list leaves all words zero, so
    // no default passes.
    if (FUNC_TestBit(aulWords, ucDefault) == 1) {
        memcpy(pulSupport, aulWords, sizeof(aulWords));
        *pucDefault = ucDefault;
        return UPDATE_OK;
    }
    DEVCAP_LOG("Default language(%u) is not in support language(%u/%u/%u/%u).\n", ucDefault, aulWords[0], aulWords[1],
               aulWords[2], aulWords[3]);
    return UPDATE_ERR_FAIL;
}

void UPDATE_LoadLanguageCfg()
{
    uint32_t aulWords[UPDATE_LANGUAGE_WORDS] = {};
    uint8_t ucDefault = UPDATE_LANGUAGE_NONE;
    if (UPDATE_GetDevcapLanguage(aulWords, &ucDefault) != 0) {
        return;
    }
    UPDATE_LOG("Get xml language default:%u, support:%u,%u,%u,%u.\n", ucDefault, aulWords[0], aulWords[1],
               aulWords[2], aulWords[3]);

    const char *pszCfg = g_stLanguagePaths.pszCfgFile;
    FILE_PTR pfCfg(FUNC_FOpenFresh(pszCfg, FUNC_FRESH_MODE_DATA)); // /tmp: never through a planted link
    if (!pfCfg) {
        UPDATE_LOG("Failed to open %s.\n", pszCfg);
        return;
    }
    bool bWritten = fputs("@@\r\n", pfCfg.get()) >= 0 && fputs("E_CONFIG_VER:1.00\r\n", pfCfg.get()) >= 0;
    char szLine[LANGUAGE_LINE_LEN];
    if (ucDefault != UPDATE_LANGUAGE_NONE && ucDefault < UPDATE_LANGUAGE_TAB_NUM) {
        snprintf(szLine, sizeof(szLine), "DEFAULT_LANGUAGE:%s\r\n", UPDATE_GetLanguageName(ucDefault));
        bWritten = bWritten && fputs(szLine, pfCfg.get()) >= 0;
    }
    if (FUNC_IsAllZero(aulWords, UPDATE_LANGUAGE_WORDS) == 0) {
        snprintf(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", aulWords[0], aulWords[1], aulWords[2],
                 aulWords[3]);
        bWritten = bWritten && fputs(szLine, pfCfg.get()) >= 0;
    }
    bWritten = bWritten && fputs("$$\r\n", pfCfg.get()) >= 0;
    bWritten = fclose(pfCfg.release()) == 0 && bWritten;

    // A settings file that was not written whole is never loaded.
    if (!bWritten) {
        UPDATE_LOG("Failed to write %s.\n", pszCfg);
    } else {
        const int iRet = UPDATE_LoadCfgInfo(pszCfg);
        if (iRet != 0) {
            UPDATE_LOG("Failed to load %s, %ld.\n", pszCfg, static_cast<long>(iRet));
        }
    }
    char szCmd[512];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -f %s", FUNC_Quote(pszCfg).c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
}
