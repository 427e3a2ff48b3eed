// mkpackage: the test packager's command line.
#include "pkg.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Process exit statuses. Verify is the one sub-command that returns 1, so a caller can tell a
// package that was read but failed a check (1) from one that could not be read at all (2).
enum : int {
    PKG_EXIT_OK = 0,
    PKG_EXIT_CHECK = 1, // verify: a check failed
    PKG_EXIT_ERROR = 2, // bad command line, unreadable input, failed build
};

void PKG_Usage()
{
    printf("usage:\n"
           "  mkpackage genkey -o KEY.pem -p PUBKEY [-b BITS]\n"
           "  mkpackage pubkey -k KEY.pem -p PUBKEY\n"
           "  mkpackage build -d DESC [-o OUT] [-k KEY.pem] [-p PUBKEY] [--set SECTION.KEY=VALUE]...\n"
           "                  [--compat LIST] [--inner-version TEXT] [--pub-version TEXT] [fault options]\n"
           "  mkpackage verify PACKAGE [-p PUBKEY]\n"
           "  mkpackage cipher -f FILE -s START -L LENGTH -S STRIDE -K KEYFILE -p KEYPOS [-d]\n"
           "fault options of build (see tools/README.md):\n"
           "  --file-num N  --entry-offset I=N  --entry-length I=N  --entry-beyond-end I\n"
           "  --unterminated-names  --unterminated-head  --unterminated-compat\n"
           "  --no-signature  --wrong-digest  --bad-signature  --no-binding  --bad-binding\n"
           "  --flip-byte OFFSET  --truncate SIZE|-BYTES\n");
    fflush(stdout);
}

// Parses one numeric argument and names it in the error message. Callers stop at false and add
// their own upper limit where the value is later narrowed to 32 bits.
bool PKG_Number(const char *pszArg, uint64_t *pulValue, const char *pszWhat)
{
    if (PKG_ParseNumber(pszArg, pulValue) != PKG_OK) {
        fprintf(stderr, "mkpackage: bad %s '%s'\n", pszWhat, pszArg);
        return false;
    }
    return true;
}

// "I=N" of --entry-offset and --entry-length.
bool PKG_IndexValue(const char *pszArg, std::vector<std::pair<uint32_t, uint64_t>> *pvSet, const char *pszWhat)
{
    // The split is at the first '=': "2=4096" gives ulEq 1, index 2 and value 4096. The test for
    // npos comes first, because the substr calls after it need a valid position.
    std::string str(pszArg);
    size_t ulEq = str.find('=');
    uint64_t ulIndex = 0;
    uint64_t ulValue = 0;
    if (ulEq == std::string::npos || PKG_ParseNumber(str.substr(0, ulEq), &ulIndex) != PKG_OK ||
        PKG_ParseNumber(str.substr(ulEq + 1), &ulValue) != PKG_OK || ulIndex > 0xFFFFFFFFu) {
        fprintf(stderr, "mkpackage: %s wants INDEX=VALUE, got '%s'\n", pszWhat, pszArg);
        return false;
    }
    // Appended only once both halves have parsed, so a bad argument leaves the list as it was. A
    // repeated index adds a second pair and does not replace the first.
    pvSet->push_back({static_cast<uint32_t>(ulIndex), ulValue});
    return true;
}

int PKG_MainGenKey(int argc, char **argv)
{
    const char *pszKey = nullptr;
    const char *pszPub = nullptr;
    // Key size used when -b is not given.
    uint64_t ulBits = 2048;
    int iOpt;
    while ((iOpt = getopt(argc, argv, "o:p:b:")) != -1) {
        if (iOpt == 'o') {
            pszKey = optarg;
        } else if (iOpt == 'p') {
            pszPub = optarg;
        } else if (iOpt != 'b' || !PKG_Number(optarg, &ulBits, "key size")) {
            // Reached for an option outside the list, or for -b with a bad number. The 'b' test
            // comes first, so optarg is not parsed for an unknown option, where getopt need not
            // have set it.
            PKG_Usage();
            return PKG_EXIT_ERROR;
        }
    }
    // Both paths are mandatory, and optind != argc refuses stray operands. The size is checked
    // while still 64 bits wide, because the cast below would drop the upper half: 0x100000800
    // would turn into 2048.
    if (pszKey == nullptr || pszPub == nullptr || optind != argc || ulBits > 0xFFFFFFFFu) {
        PKG_Usage();
        return PKG_EXIT_ERROR;
    }
    return PKG_GenerateKey(pszKey, pszPub, static_cast<uint32_t>(ulBits)) == PKG_OK ? PKG_EXIT_OK : PKG_EXIT_ERROR;
}

// Writes the public key file for an existing private key; neither path has a default.
int PKG_MainPubKey(int argc, char **argv)
{
    const char *pszKey = nullptr;
    const char *pszPub = nullptr;
    int iOpt;
    while ((iOpt = getopt(argc, argv, "k:p:")) != -1) {
        if (iOpt == 'k') {
            pszKey = optarg;
        } else if (iOpt == 'p') {
            pszPub = optarg;
        } else {
            PKG_Usage();
            return PKG_EXIT_ERROR;
        }
    }
    if (pszKey == nullptr || pszPub == nullptr || optind != argc) {
        PKG_Usage();
        return PKG_EXIT_ERROR;
    }
    return PKG_WritePubKey(pszKey, pszPub) == PKG_OK ? PKG_EXIT_OK : PKG_EXIT_ERROR;
}

enum : int {
    OPT_SET = 1000,
    OPT_COMPAT,
    OPT_INNER,
    OPT_PUB,
    OPT_FILE_NUM,
    OPT_ENTRY_OFFSET,
    OPT_ENTRY_LENGTH,
    OPT_BEYOND_END,
    OPT_UNTERM_NAMES,
    OPT_UNTERM_HEAD,
    OPT_UNTERM_COMPAT,
    OPT_NO_SIGNATURE,
    OPT_WRONG_DIGEST,
    OPT_BAD_SIGNATURE,
    OPT_NO_BINDING,
    OPT_BAD_BINDING,
    OPT_FLIP,
    OPT_TRUNCATE,
};

int PKG_MainBuild(int argc, char **argv)
{
    static const struct option astLong[] = {
        {"set", required_argument, nullptr, OPT_SET},
        {"compat", required_argument, nullptr, OPT_COMPAT},
        {"inner-version", required_argument, nullptr, OPT_INNER},
        {"pub-version", required_argument, nullptr, OPT_PUB},
        {"file-num", required_argument, nullptr, OPT_FILE_NUM},
        {"entry-offset", required_argument, nullptr, OPT_ENTRY_OFFSET},
        {"entry-length", required_argument, nullptr, OPT_ENTRY_LENGTH},
        {"entry-beyond-end", required_argument, nullptr, OPT_BEYOND_END},
        {"unterminated-names", no_argument, nullptr, OPT_UNTERM_NAMES},
        {"unterminated-head", no_argument, nullptr, OPT_UNTERM_HEAD},
        {"unterminated-compat", no_argument, nullptr, OPT_UNTERM_COMPAT},
        {"no-signature", no_argument, nullptr, OPT_NO_SIGNATURE},
        {"wrong-digest", no_argument, nullptr, OPT_WRONG_DIGEST},
        {"bad-signature", no_argument, nullptr, OPT_BAD_SIGNATURE},
        {"no-binding", no_argument, nullptr, OPT_NO_BINDING},
        {"bad-binding", no_argument, nullptr, OPT_BAD_BINDING},
        {"flip-byte", required_argument, nullptr, OPT_FLIP},
        {"truncate", required_argument, nullptr, OPT_TRUNCATE},
        {nullptr, 0, nullptr, 0},
    };
    const char *pszDesc = nullptr;
    const char *pszOut = "Program.bin";
    const char *pszKey = "";
    const char *pszPub = nullptr;
    std::vector<std::string> vstrSet;
    PKG_DEFECT_S stDefect;
    uint64_t ulValue = 0;
    bool bOk = true;
    int iOpt;
    while (bOk && (iOpt = getopt_long(argc, argv, "d:o:k:p:", astLong, nullptr)) != -1) {
        switch (iOpt) {
        case 'd': pszDesc = optarg; break;
        case 'o': pszOut = optarg; break;
        case 'k': pszKey = optarg; break;
        case 'p': pszPub = optarg; break;
        case OPT_SET: vstrSet.push_back(optarg); break;
        case OPT_COMPAT: vstrSet.push_back(std::string("package.compat=") + optarg); break;
        case OPT_INNER: vstrSet.push_back(std::string("package.inner_version=") + optarg); break;
        case OPT_PUB: vstrSet.push_back(std::string("package.pub_version=") + optarg); break;
        case OPT_FILE_NUM:
            bOk = PKG_Number(optarg, &ulValue, "entry count") && ulValue <= 0xFFFFFFFFu;
            stDefect.bFileNum = true;
            stDefect.ulFileNum = static_cast<uint32_t>(ulValue);
            break;
        case OPT_ENTRY_OFFSET: bOk = PKG_IndexValue(optarg, &stDefect.vOffset, "--entry-offset"); break;
        case OPT_ENTRY_LENGTH: bOk = PKG_IndexValue(optarg, &stDefect.vLength, "--entry-length"); break;
        case OPT_BEYOND_END:
            bOk = PKG_Number(optarg, &ulValue, "entry index") && ulValue <= 0xFFFFFFFFu;
            stDefect.vBeyondEnd.push_back(static_cast<uint32_t>(ulValue));
            break;
        case OPT_UNTERM_NAMES: stDefect.bUntermNames = true; break;
        case OPT_UNTERM_HEAD: stDefect.bUntermHead = true; break;
        case OPT_UNTERM_COMPAT: stDefect.bUntermCompat = true; break;
        case OPT_NO_SIGNATURE: stDefect.bNoSignature = true; break;
        case OPT_WRONG_DIGEST: stDefect.bWrongDigest = true; break;
        case OPT_BAD_SIGNATURE: stDefect.bBadSignature = true; break;
        case OPT_NO_BINDING: stDefect.bNoBinding = true; break;
        case OPT_BAD_BINDING: stDefect.bBadBinding = true; break;
        case OPT_FLIP:
            bOk = PKG_Number(optarg, &ulValue, "offset");
            stDefect.vFlip.push_back(ulValue);
            break;
        case OPT_TRUNCATE: {
            bool bCut = optarg[0] == '-';
            bOk = PKG_Number(optarg + (bCut ? 1 : 0), &ulValue, "size") && ulValue <= INT64_MAX;
            stDefect.bTruncate = true;
            stDefect.lTruncate = bCut ? -static_cast<int64_t>(ulValue) : static_cast<int64_t>(ulValue);
            break;
        }
        default: bOk = false; break;
        }
    }
    if (!bOk || pszDesc == nullptr || optind != argc || (pszPub != nullptr && pszKey[0] == '\0')) {
        PKG_Usage();
        return PKG_EXIT_ERROR;
    }
    PKG_DESC_S stDesc;
    if (PKG_ReadDesc(pszDesc, &stDesc) != PKG_OK) {
        return PKG_EXIT_ERROR;
    }
    // Overrides take their relative paths from the working directory.
    for (const std::string &strSet : vstrSet) {
        std::string strError;
        if (PKG_SetDescValue(&stDesc, strSet, ".", &strError) != PKG_OK) {
            fprintf(stderr, "mkpackage: %s\n", strError.c_str());
            return PKG_EXIT_ERROR;
        }
    }
    PKG_LAYOUT_S stLayout;
    if (PKG_BuildPackage(stDesc, stDefect, pszOut, pszKey, &stLayout) != PKG_OK) {
        return PKG_EXIT_ERROR;
    }
    if (pszPub != nullptr && PKG_WritePubKey(pszKey, pszPub) != PKG_OK) {
        return PKG_EXIT_ERROR;
    }
    printf("package=%s\nsize=%llu\ncrc=%u\nhead=%s\n", pszOut, static_cast<unsigned long long>(stLayout.ulSize),
           stLayout.ulCrc, stLayout.strHead.c_str());
    for (const PKG_RANGE_S &stRange : stLayout.vstRange) {
        printf("enciphered.%u=%s start=%llu length=%llu\n", stRange.ulEntry,
               stRange.iCipher == PKG_CIPHER_PROGRAM ? "program" : "whole",
               static_cast<unsigned long long>(stRange.ulStart), static_cast<unsigned long long>(stRange.ulLength));
    }
    fflush(stdout);
    return PKG_EXIT_OK;
}

int PKG_MainVerify(int argc, char **argv)
{
    const char *pszPub = nullptr;
    int iOpt;
    while ((iOpt = getopt(argc, argv, "p:")) != -1) {
        if (iOpt != 'p') {
            PKG_Usage();
            return PKG_EXIT_ERROR;
        }
        pszPub = optarg;
    }
    if (optind + 1 != argc) {
        PKG_Usage();
        return PKG_EXIT_ERROR;
    }
    PKG_READ_S stRead;
    if (PKG_ReadPackage(argv[optind], pszPub, &stRead) != PKG_OK) {
        return PKG_EXIT_ERROR;
    }
    PKG_PrintPackage(stRead, pszPub != nullptr);
    bool bOk = stRead.bCrcOk && (pszPub == nullptr || (stRead.bSignatureOk && stRead.bBindingOk));
    return bOk ? PKG_EXIT_OK : PKG_EXIT_CHECK;
}

// Enciphers, or with -d deciphers, a range of an existing file, using a key record read from a
// position in a second file.
int PKG_MainCipher(int argc, char **argv)
{
    const char *pszFile = nullptr;
    const char *pszKeyFile = nullptr;
    uint64_t ulStart = 0;
    uint64_t ulLength = 0;
    uint64_t ulStride = 0;
    uint64_t ulKeyPos = 0;
    bool bEncrypt = true;
    bool bOk = true;
    int iOpt;
    while (bOk && (iOpt = getopt(argc, argv, "f:s:L:S:K:p:d")) != -1) {
        switch (iOpt) {
        case 'f': pszFile = optarg; break;
        case 's': bOk = PKG_Number(optarg, &ulStart, "start"); break;
        case 'L': bOk = PKG_Number(optarg, &ulLength, "length"); break;
        // The stride is passed on as 32 bits, so a larger value is refused here and not cut down
        // by the cast.
        case 'S': bOk = PKG_Number(optarg, &ulStride, "stride") && ulStride <= 0xFFFFFFFFu; break;
        case 'K': pszKeyFile = optarg; break;
        // In this sub-command -p is a position in the key file, not a public key path as
        // elsewhere.
        case 'p': bOk = PKG_Number(optarg, &ulKeyPos, "key position"); break;
        case 'd': bEncrypt = false; break;
        default: bOk = false; break;
        }
    }
    // Only the two file paths are mandatory; a number that is not given stays 0.
    if (!bOk || pszFile == nullptr || pszKeyFile == nullptr || optind != argc) {
        PKG_Usage();
        return PKG_EXIT_ERROR;
    }
    uint8_t aucRecord[PKG_KEY_MATERIAL_LEN] = {};
    int iKeyFd = open(pszKeyFile, O_RDONLY);
    // A failed open is turned into -1, so it meets the same length check as a failed or short
    // read. A 64-byte record at position 100 of a 150-byte file yields 50 bytes and is refused.
    ssize_t lGot = iKeyFd < 0 ? -1 : pread(iKeyFd, aucRecord, sizeof aucRecord, static_cast<off_t>(ulKeyPos));
    if (iKeyFd >= 0) {
        close(iKeyFd);
    }
    if (lGot != static_cast<ssize_t>(sizeof aucRecord)) {
        fprintf(stderr, "mkpackage: no 64-byte key record at %llu in %s\n", static_cast<unsigned long long>(ulKeyPos),
                pszKeyFile);
        return PKG_EXIT_ERROR;
    }
    // Opened only after the key record is complete, so a bad key file leaves this one untouched.
    // Without O_CREAT the file must already exist.
    int iFd = open(pszFile, O_RDWR);
    if (iFd < 0) {
        fprintf(stderr, "mkpackage: cannot open %s: %s\n", pszFile, strerror(errno));
        return PKG_EXIT_ERROR;
    }
    uint64_t ulBlocks = 0;
    int iRet = PKG_CipherRange(iFd, ulStart, ulLength, static_cast<uint32_t>(ulStride), aucRecord, bEncrypt,
                               &ulBlocks, nullptr);
    // A delayed write error may surface only at close, so its result decides the exit status too.
    if (close(iFd) != 0) {
        iRet = PKG_ERR_WRITE;
    }
    if (iRet != PKG_OK) {
        return PKG_EXIT_ERROR;
    }
    printf("blocks=%llu\n", static_cast<unsigned long long>(ulBlocks));
    fflush(stdout);
    return PKG_EXIT_OK;
}
} // namespace

// Picks the sub-command by the first argument and returns its result as the exit status. One run
// parses one sub-command, so getopt's global state needs no reset.
int main(int argc, char **argv)
{
    if (argc < 2) {
        PKG_Usage();
        return PKG_EXIT_ERROR;
    }
    std::string strCmd(argv[1]);
    if (strCmd == "-h" || strCmd == "--help" || strCmd == "help") {
        PKG_Usage();
        return PKG_EXIT_OK;
    }
    // The sub-command's options start at argv[1] as getopt's program name.
    int iArgc = argc - 1;
    // With "verify a.bin", argc 3 becomes 2 and "verify" takes the place of argv[0], which getopt
    // skips because optind starts at 1.
    char **ppszArgv = argv + 1;
    if (strCmd == "genkey") {
        return PKG_MainGenKey(iArgc, ppszArgv);
    }
    if (strCmd == "pubkey") {
        return PKG_MainPubKey(iArgc, ppszArgv);
    }
    if (strCmd == "build") {
        return PKG_MainBuild(iArgc, ppszArgv);
    }
    if (strCmd == "verify") {
        return PKG_MainVerify(iArgc, ppszArgv);
    }
    if (strCmd == "cipher") {
        return PKG_MainCipher(iArgc, ppszArgv);
    }
    // The message goes to stderr and the usage to stdout, so the error stays visible when stdout
    // is redirected.
    fprintf(stderr, "mkpackage: unknown command '%s'\n", strCmd.c_str());
    PKG_Usage();
    return PKG_EXIT_ERROR;
}
