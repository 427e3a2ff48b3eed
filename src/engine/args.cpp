// The update applet's command line: options record, image words, usage and server address check.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "engine.h"
#include "roads.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// FTP credentials used when the command line names none; set at build time.
#ifndef UPDATE_FTP_DEFAULT_USER
#define UPDATE_FTP_DEFAULT_USER "anonymous"
#endif
#ifndef UPDATE_FTP_DEFAULT_PASSWORD
#define UPDATE_FTP_DEFAULT_PASSWORD ""
#endif

// Copies a value into a text field, cut to the field's size less one and always terminated.
template <size_t N> static void FUNC_CopyField(char (&szField)[N], const char *pszValue)
{
    snprintf(szField, N, "%s", pszValue);
}

// Copies a value that a cut would change the meaning of (a cut URL names another file, a cut user name
// or password is another account's): one that does not fit its field is refused, naming the option
// and never the value. 0 copied, -1 refused.
template <size_t N> static int FUNC_CopyWholeField(char (&szField)[N], const char *pszOption, const char *pszValue)
{
    if (strlen(pszValue) >= N) {
        UPDATE_LOG("value of %s too long (at most %zu characters)\n", pszOption, N - 1);
        return UPDATE_ERR_FAIL;
    }
    FUNC_CopyField(szField, pszValue);
    return UPDATE_OK;
}

// Leftover words travel on to the packaged updater's command line, so each is kept as one quoted
// shell word. A word that does not fit is not cut in the middle: it is left out and the loss is
// remembered, so that the relaunch refuses to run with fewer words than the user gave.
static bool s_bLeftoverCut = false;

// Valid for the latest UPDATE_ParseArgs call, which clears the flag at its start.
bool UPDATE_LeftoverArgsCut() { return s_bLeftoverCut; }

// Appends at the end of the text already there, so the buffer must be terminated before the first
// call and hold UPDATE_LEFTOVER_LEN bytes.
static void FUNC_AppendLeftover(char *pszLeftover, const char *pszWord)
{
    const std::string strWord = FUNC_Quote(pszWord) + " ";
    size_t ulUsed = strlen(pszLeftover);
    // The strict comparison keeps one byte for the terminator: with 10 bytes used, a quoted word
    // of 6 needs a limit of at least 17.
    if (ulUsed + strWord.size() < UPDATE_LEFTOVER_LEN) {
        memcpy(pszLeftover + ulUsed, strWord.c_str(), strWord.size() + 1);
    } else {
        s_bLeftoverCut = true;
    }
}

namespace {
enum ARG_ACTION_E {
    ARG_VERSION,
    ARG_INNER,
    ARG_DEBUG,
    ARG_HELP,
    ARG_TFTP,
    ARG_FTP,
    ARG_LOCAL,
    ARG_CLOUD,
    ARG_CHECK,
    ARG_REBOOT,
    ARG_WAIT,
    ARG_FORCE,
    ARG_PATH,
    ARG_IMAGE,
    ARG_LOOP,
    ARG_USER,
    ARG_PASSWORD,
    ARG_TABLE,
};

// One accepted spelling of an option or image word. Several spellings may share an action, so a
// new alias needs only a new table row.
struct ARG_RULE_S {
    const char *pszWord;
    ARG_ACTION_E eAction;
    bool bValue;       // the next word is this option's value
    uint16_t usImage;  // image bits of an image word
};

// Words are matched whole and with their case, which keeps -P (path) apart from -p (password). A
// word that is not listed here is treated as a leftover.
const ARG_RULE_S g_astArgRule[] = {
    {"-version", ARG_VERSION, false, 0},
    {"-ver", ARG_VERSION, false, 0},
    {"-v", ARG_VERSION, false, 0},
    {"-i", ARG_INNER, false, 0},
    {"-innerversion", ARG_INNER, false, 0},
    {"-d", ARG_DEBUG, false, 0},
    {"-debug", ARG_DEBUG, false, 0},
    {"-help", ARG_HELP, false, 0},
    {"-h", ARG_HELP, false, 0},
    {"-tftp", ARG_TFTP, true, 0},
    {"-ftp", ARG_FTP, true, 0},
    {"-local", ARG_LOCAL, true, 0},
    {"-skarvel", ARG_CLOUD, true, 0},
    {"-m", ARG_CLOUD, true, 0},
    {"-check", ARG_CHECK, false, 0},
    {"-c", ARG_CHECK, false, 0},
    {"-reboot", ARG_REBOOT, false, 0},
    {"-r", ARG_REBOOT, false, 0},
    {"-wait", ARG_WAIT, false, 0},
    {"-w", ARG_WAIT, false, 0},
    {"-force", ARG_FORCE, false, 0},
    {"-f", ARG_FORCE, false, 0},
    {"-path", ARG_PATH, true, 0},
    {"-P", ARG_PATH, true, 0},
    {"program", ARG_IMAGE, false, UPDATE_TYPE_PROGRAM},
    {"program.img", ARG_IMAGE, false, UPDATE_TYPE_PROGRAM},
    {"u-boot", ARG_IMAGE, false, UPDATE_TYPE_UBOOT},
    {"u-boot.bin", ARG_IMAGE, false, UPDATE_TYPE_UBOOT},
    {"uboot", ARG_IMAGE, false, UPDATE_TYPE_UBOOT},
    {"uImage", ARG_IMAGE, false, UPDATE_TYPE_UIMAGE},
    {"config", ARG_IMAGE, false, UPDATE_TYPE_CONFIG},
    {"config.img", ARG_IMAGE, false, UPDATE_TYPE_CONFIG},
    {"activex", ARG_IMAGE, false, UPDATE_TYPE_ACTIVEX},
    {"activex.img", ARG_IMAGE, false, UPDATE_TYPE_ACTIVEX},
    {"bootlogo", ARG_IMAGE, false, UPDATE_TYPE_BOOTLOGO},
    {"all", ARG_IMAGE, false, UPDATE_TYPE_ALL},
    {"-loop", ARG_LOOP, false, 0},
    {"-u", ARG_USER, true, 0},
    {"-username", ARG_USER, true, 0},
    {"-p", ARG_PASSWORD, true, 0},
    {"-password", ARG_PASSWORD, true, 0},
    {"-table", ARG_TABLE, false, 0},
};

// Allowed argument counts (the applet's whole count) when the first word is a transfer option.
struct ARG_COUNT_S {
    const char *pszWord;
    int iMin;
    int iMax;
};

const ARG_COUNT_S g_astArgCount[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, INT_MAX}, {"-local", 3, INT_MAX}, {"-skarvel", 4, 10},
};

const ARG_RULE_S *UPDATE_FindArgRule(const char *pszWord)
{
    for (const ARG_RULE_S &stRule : g_astArgRule) {
        if (strcmp(stRule.pszWord, pszWord) == 0) {
            return &stRule;
        }
    }
    return nullptr;
}
} // namespace

// The starting point that the options then change: without further words the record asks for the
// usage text, TFTP transfer and a reboot.
static void UPDATE_SetDefaultArgs(UPDATE_OPTION_S *pstOption)
{
    pstOption->usUpdateType = 0;
    pstOption->usPrintMode = PRINT_MODE_USAGE;
    pstOption->usTransType = TRANS_TYPE_TFTP;
    pstOption->usPathFlag = 0;
    pstOption->usCheckFlag = 0;
    pstOption->usDebugFlag = 0;
    pstOption->usCloudFlag = 0;
    pstOption->usRebootFlag = 1;
    FUNC_CopyField(pstOption->szUser, UPDATE_FTP_DEFAULT_USER);
    FUNC_CopyField(pstOption->szPassword, UPDATE_FTP_DEFAULT_PASSWORD);
    pstOption->szRemote[0] = '\0';
    pstOption->szPath[0] = '\0';
}

// A usage error: like a wrong word count, the record goes back to its defaults and no word is left over.
static int UPDATE_RefuseArgs(UPDATE_OPTION_S *pstOption, char *pszLeftover)
{
    *pstOption = UPDATE_OPTION_S{};
    UPDATE_SetDefaultArgs(pstOption);
    pszLeftover[0] = '\0';
    s_bLeftoverCut = false;
    return UPDATE_ERR_FAIL;
}

int UPDATE_ParseArgs(int argc, char **argv, UPDATE_OPTION_S *pstOption, char *pszLeftover)
{
    UPDATE_SetDefaultArgs(pstOption);
    s_bLeftoverCut = false;
    if (argc >= 2) {
        for (const ARG_COUNT_S &stCount : g_astArgCount) {
            if (strcmp(argv[1], stCount.pszWord) == 0 && (argc < stCount.iMin || argc > stCount.iMax)) {
                return UPDATE_ERR_FAIL;
            }
        }
    }

    const uint16_t usBoardMask = g_pstUpdateInfo != nullptr ? static_cast<uint16_t>(g_pstUpdateInfo->ulImageMask) : 0;
    bool bFresh = true;
    bool bLeftover = false;
    for (int i = 1; i < argc; ++i) {
        const ARG_RULE_S *pstRule = UPDATE_FindArgRule(argv[i]);
        if (pstRule == nullptr) {
            FUNC_AppendLeftover(pszLeftover, argv[i]);
            bLeftover = true;
            continue;
        }
        const char *pszValue = nullptr;
        if (pstRule->bValue) {
            if (i + 1 >= argc) {
                // An option whose value is missing: nothing is read past the vector.
                return UPDATE_RefuseArgs(pstOption, pszLeftover);
            }
            pszValue = argv[++i];
        }
        switch (pstRule->eAction) {
        case ARG_VERSION:
            pstOption->usUpdateType = 0;
            pstOption->usPrintMode = PRINT_MODE_VERSION;
            bFresh = false;
            break;
        case ARG_INNER:
            pstOption->usUpdateType = 0;
            pstOption->usPrintMode = PRINT_MODE_INNER;
            bFresh = false;
            break;
        case ARG_DEBUG:
            pstOption->usDebugFlag = 1;
            break;
        case ARG_HELP:
            pstOption->usUpdateType = 0;
            pstOption->usPrintMode = PRINT_MODE_USAGE;
            bFresh = false;
            break;
        case ARG_TFTP:
            pstOption->usTransType = TRANS_TYPE_TFTP;
            FUNC_CopyField(pstOption->szRemote, pszValue);
            break;
        case ARG_FTP:
            pstOption->usTransType = TRANS_TYPE_FTP;
            FUNC_CopyField(pstOption->szRemote, pszValue);
            break;
        case ARG_LOCAL:
            pstOption->usTransType = TRANS_TYPE_LOCAL;
            pstOption->usRebootFlag = 1;
            pstOption->usPathFlag = 1;
            FUNC_CopyField(pstOption->szPath, pszValue);
            break;
        case ARG_CLOUD:
            pstOption->usTransType = TRANS_TYPE_CLOUD;
            pstOption->usCloudFlag = 1;
            if (FUNC_CopyWholeField(pstOption->szCloudUrl, pstRule->pszWord, pszValue) != 0) {
                return UPDATE_RefuseArgs(pstOption, pszLeftover);
            }
            break;
        case ARG_CHECK:
            pstOption->usCheckFlag = 1;
            break;
        case ARG_REBOOT:
            pstOption->usRebootFlag = 1;
            break;
        case ARG_WAIT:
            pstOption->usRebootFlag = 0;
            break;
        case ARG_FORCE:
            pstOption->usForceFlag = 1;
            break;
        case ARG_PATH:
            pstOption->usPathFlag = 1;
            FUNC_CopyField(pstOption->szPath, pszValue);
            break;
        case ARG_IMAGE:
            pstOption->usUpdateType |= static_cast<uint16_t>(usBoardMask & pstRule->usImage);
            break;
        case ARG_LOOP:
            bFresh = false;
            break;
        case ARG_USER:
            if (FUNC_CopyWholeField(pstOption->szUser, pstRule->pszWord, pszValue) != 0) {
                return UPDATE_RefuseArgs(pstOption, pszLeftover);
            }
            break;
        case ARG_PASSWORD:
            if (FUNC_CopyWholeField(pstOption->szPassword, pstRule->pszWord, pszValue) != 0) {
                return UPDATE_RefuseArgs(pstOption, pszLeftover);
            }
            break;
        case ARG_TABLE:
            UPDATE_HandleTable();
            exit(0);
        }
    }
    if (bFresh) {
        pstOption->usUpdateType |= UPDATE_TYPE_UPDATER;
    }
    return bLeftover ? UPDATE_ERR_FAIL : UPDATE_OK;
}

void UPDATE_PrintUsage()
{
    static const char *const s_apszUsage[] = {
        "update software of device.\n",
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
        "PROTOCOL:",
        "        -tftp     load remote file with tftp protocol",
        "        -ftp      load remote file with  ftp protocol",
        "        -local    load file from local path",
        "FILE:",
        "        all       update uImage, program and webctrl of device",
        "        uImage    update uImage  of device",
        "        program   update program of device",
        "        config    update config of device",
        "        u-boot    update u-boot  of device",
        "        activex   update activex and logo of device",
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
        "        -debug    update single image",
    };
    printf("Update %s\n", UPDATE_TOOL_VERSION);
    for (const char *pszLine : s_apszUsage) {
        // Each entry gets a newline here, so the entries that already end in one are followed by
        // an empty line.
        printf("%s\n", pszLine);
    }
    fflush(stdout);
}

// Accepts four groups of one to three digits with a dot between them. A host name fails at its
// first letter without a message of its own.
int FUNC_CheckIpAddr(const char *pszAddr)
{
    int iDots = 0;
    int iDigits = 0;
    for (const char *p = pszAddr; *p != '\0'; ++p) {
        if (*p == '.') {
            // A dot closes the group before it, so a leading dot or two dots in a row fail here
            // with a digit count of 0.
            if (iDigits < 1 || iDigits > 3) {
                UPDATE_LOG("ip address  error(j)\n");
                return UPDATE_ERR_FAIL;
            }
            iDigits = 0;
            ++iDots;
        } else if (isdigit(static_cast<unsigned char>(*p))) {
            ++iDigits;
        } else {
            return UPDATE_ERR_FAIL;
        }
    }
    // No dot follows the last group, so its length is tested here. "1.2.3" fails with two dots,
    // "1.2.3." with no digits in the last group, and an empty text with no dots at all.
    if (iDots != 3 || iDigits < 1 || iDigits > 3) {
        UPDATE_LOG("ip address  error(i)\n");
        return UPDATE_ERR_FAIL;
    }
    return UPDATE_OK;
}

// Only TFTP and FTP use szRemote, so local and cloud transfers pass without it. A missing address
// prints the usage text, while a malformed one is logged with its value.
int UPDATE_CheckRemoteAddr(const UPDATE_OPTION_S *pstOption)
{
    if (pstOption->usTransType == TRANS_TYPE_LOCAL || pstOption->usTransType == TRANS_TYPE_CLOUD) {
        return UPDATE_OK;
    }
    if (pstOption->szRemote[0] == '\0') {
        UPDATE_PrintUsage();
        return UPDATE_ERR_FAIL;
    }
    if (FUNC_CheckIpAddr(pstOption->szRemote) == 0) {
        return UPDATE_OK;
    }
    UPDATE_LOG("invalid remote address: %s\n", pstOption->szRemote);
    return UPDATE_ERR_FAIL;
}
