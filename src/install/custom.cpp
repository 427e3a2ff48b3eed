// The customisation loaders: the package's customisation archive is unpacked and its manufacturing
// information, configuration, boot logo and resources are handed to the device's loaders.
//
// The archive's member list is read from its central directory before anything is unpacked: an
// archive with an absolute name, a ".." step, a link or special file, an encrypted member or a
// directory that cannot be read is refused whole. Only the folder oem, where the loaders look, is
// unpacked, so that no member can replace a file of the run in /tmp (the package, /tmp/busybox).
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "drv.h"
#include "update_io.h"
#include "install.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const UPDATE_CUSTOM_PATHS_S g_stCustomDefaultPaths = {"/tmp", "/tmp/oem", UPDATE_PROC_ENV};
UPDATE_CUSTOM_PATHS_S g_stCustomPaths = g_stCustomDefaultPaths;

namespace {
constexpr size_t CUSTOM_CMD_LEN = 512;
constexpr size_t CUSTOM_LINE_LEN = 512;

struct FILE_CLOSE_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSE_S>;

struct PIPE_CLOSE_S {
    void operator()(FILE *pf) const { (void)pclose(pf); }
};
using PIPE_PTR = std::unique_ptr<FILE, PIPE_CLOSE_S>;

struct FD_S {
    int iFd = -1;
    explicit FD_S(int i) : iFd(i) {}
    ~FD_S()
    {
        if (iFd >= 0) {
            (void)close(iFd);
        }
    }
    FD_S(const FD_S &) = delete;
    FD_S &operator=(const FD_S &) = delete;
};

bool FUNC_Exists(const std::string &strPath) { return access(strPath.c_str(), F_OK) == 0; }

std::string FUNC_Join(const char *pszDir, const char *pszName) { return std::string(pszDir) + "/" + pszName; }

// ---------------------------------------------------------------------------
// The archive's member list.
// ---------------------------------------------------------------------------
constexpr uint32_t ZIP_EOCD_SIG = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr uint32_t ZIP64_EOCD_SIG = 0x06064b50;
constexpr uint32_t ZIP_CENTRAL_SIG = 0x02014b50;
constexpr size_t ZIP_EOCD_LEN = 22;
constexpr size_t ZIP64_LOCATOR_LEN = 20;
constexpr size_t ZIP64_EOCD_LEN = 56;
constexpr size_t ZIP_CENTRAL_LEN = 46;
constexpr size_t ZIP_MAX_COMMENT = 65535;
constexpr uint16_t ZIP_EXTRA_UNICODE_PATH = 0x7075;
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x1;

uint16_t FUNC_Le16(const unsigned char *puc) { return static_cast<uint16_t>(puc[0] | (puc[1] << 8)); }

uint32_t FUNC_Le32(const unsigned char *puc)
{
    return static_cast<uint32_t>(puc[0]) | (static_cast<uint32_t>(puc[1]) << 8) |
           (static_cast<uint32_t>(puc[2]) << 16) | (static_cast<uint32_t>(puc[3]) << 24);
}

uint64_t FUNC_Le64(const unsigned char *puc)
{
    return static_cast<uint64_t>(FUNC_Le32(puc)) | (static_cast<uint64_t>(FUNC_Le32(puc + 4)) << 32);
}

bool FUNC_ReadAt(FILE *pf, uint64_t ulOffset, size_t ulLen, std::vector<unsigned char> &vBuf)
{
    vBuf.assign(ulLen, 0);
    if (fseeko(pf, static_cast<off_t>(ulOffset), SEEK_SET) != 0) {
        return false;
    }
    return ulLen == 0 || fread(vBuf.data(), 1, ulLen, pf) == ulLen;
}

// A member name made printable for a log line.
std::string FUNC_Printable(const std::string &strName)
{
    std::string strOut;
    for (unsigned char uc : strName) {
        strOut += (uc >= 0x20 && uc < 0x7f) ? static_cast<char>(uc) : '?';
    }
    return strOut;
}

// Why a member name may not be unpacked, or nullptr when it may. Both separators count, since the
// unpacker turns the backslashes of some archives into folders.
const char *FUNC_UnsafeName(const std::string &strName)
{
    if (strName.empty()) {
        return "has no name";
    }
    if (strName.find('\0') != std::string::npos) {
        return "has a zero byte in its name";
    }
    if (strName[0] == '/' || strName[0] == '\\') {
        return "has an absolute name";
    }
    size_t ulStart = 0;
    while (ulStart <= strName.size()) {
        size_t ulEnd = strName.find_first_of("/\\", ulStart);
        if (ulEnd == std::string::npos) {
            ulEnd = strName.size();
        }
        if (strName.compare(ulStart, ulEnd - ulStart, "..") == 0) {
            return "leads out of its folder (\"..\")";
        }
        ulStart = ulEnd + 1;
    }
    return nullptr;
}

struct ZIP_DIR_S {
    uint64_t ulEntries = 0;
    uint64_t ulDirOffset = 0;
    uint64_t ulDirSize = 0;
};

// Finds the end record (and its 64-bit form when the archive uses it) and the central directory.
bool FUNC_FindZipDir(FILE *pf, uint64_t ulFileSize, ZIP_DIR_S &stDir, std::string &strWhy)
{
    if (ulFileSize < ZIP_EOCD_LEN) {
        strWhy = "is too short to be a zip archive";
        return false;
    }
    const uint64_t ulTail = std::min<uint64_t>(ulFileSize, ZIP_EOCD_LEN + ZIP_MAX_COMMENT);
    std::vector<unsigned char> vTail;
    if (!FUNC_ReadAt(pf, ulFileSize - ulTail, static_cast<size_t>(ulTail), vTail)) {
        strWhy = "cannot be read";
        return false;
    }
    // The last end record whose comment fits in the file.
    size_t ulPos = vTail.size() - ZIP_EOCD_LEN + 1;
    bool bFound = false;
    while (ulPos-- > 0) {
        if (FUNC_Le32(&vTail[ulPos]) == ZIP_EOCD_SIG &&
            ulPos + ZIP_EOCD_LEN + FUNC_Le16(&vTail[ulPos + 20]) <= vTail.size()) {
            bFound = true;
            break;
        }
    }
    if (!bFound) {
        strWhy = "has no zip end record";
        return false;
    }
    const unsigned char *pucEnd = &vTail[ulPos];
    const uint64_t ulEndOffset = ulFileSize - ulTail + ulPos;
    if (FUNC_Le16(pucEnd + 4) != 0 || FUNC_Le16(pucEnd + 6) != 0) {
        strWhy = "spans several disks";
        return false;
    }
    stDir.ulEntries = FUNC_Le16(pucEnd + 10);
    stDir.ulDirSize = FUNC_Le32(pucEnd + 12);
    stDir.ulDirOffset = FUNC_Le32(pucEnd + 16);
    uint64_t ulDirEnd = ulEndOffset;

    if (stDir.ulEntries == 0xffff || stDir.ulDirSize == 0xffffffff || stDir.ulDirOffset == 0xffffffff) {
        std::vector<unsigned char> vLoc;
        if (ulEndOffset < ZIP64_LOCATOR_LEN ||
            !FUNC_ReadAt(pf, ulEndOffset - ZIP64_LOCATOR_LEN, ZIP64_LOCATOR_LEN, vLoc) ||
            FUNC_Le32(vLoc.data()) != ZIP64_LOCATOR_SIG) {
            strWhy = "has a damaged zip64 end record";
            return false;
        }
        const uint64_t ulEnd64 = FUNC_Le64(&vLoc[8]);
        std::vector<unsigned char> vEnd64;
        if (ulEnd64 > ulFileSize || !FUNC_ReadAt(pf, ulEnd64, ZIP64_EOCD_LEN, vEnd64) ||
            FUNC_Le32(vEnd64.data()) != ZIP64_EOCD_SIG) {
            strWhy = "has a damaged zip64 end record";
            return false;
        }
        stDir.ulEntries = FUNC_Le64(&vEnd64[32]);
        stDir.ulDirSize = FUNC_Le64(&vEnd64[40]);
        stDir.ulDirOffset = FUNC_Le64(&vEnd64[48]);
        ulDirEnd = ulEnd64;
    }
    if (stDir.ulDirSize > ulDirEnd) {
        strWhy = "has a damaged central directory";
        return false;
    }
    // Data prepended to the archive shifts the recorded offset; the directory then ends at the end record.
    std::vector<unsigned char> vSig;
    if (!(stDir.ulDirOffset + 4 <= ulFileSize && FUNC_ReadAt(pf, stDir.ulDirOffset, 4, vSig) &&
          FUNC_Le32(vSig.data()) == ZIP_CENTRAL_SIG)) {
        stDir.ulDirOffset = ulDirEnd - stDir.ulDirSize;
    }
    return true;
}

// Reads every central directory record and judges it. Sets strWhy, and strMember with bMember when the
// reason lies in one member.
bool FUNC_CheckZipMembers(FILE *pf, uint64_t ulFileSize, bool &bHasFolder, bool &bMember, std::string &strMember,
                          std::string &strWhy)
{
    bMember = false;
    ZIP_DIR_S stDir;
    if (!FUNC_FindZipDir(pf, ulFileSize, stDir, strWhy)) {
        return false;
    }
    std::vector<unsigned char> vDir;
    if (stDir.ulDirOffset > ulFileSize || stDir.ulDirSize > ulFileSize - stDir.ulDirOffset ||
        !FUNC_ReadAt(pf, stDir.ulDirOffset, static_cast<size_t>(stDir.ulDirSize), vDir)) {
        strWhy = "has a damaged central directory";
        return false;
    }
    const std::string strFolder = UPDATE_CUSTOM_FOLDER "/";
    size_t ulPos = 0;
    for (uint64_t ulIdx = 0; ulIdx < stDir.ulEntries; ++ulIdx) {
        if (ulPos + ZIP_CENTRAL_LEN > vDir.size() || FUNC_Le32(&vDir[ulPos]) != ZIP_CENTRAL_SIG) {
            strWhy = "has a damaged central directory";
            return false;
        }
        const unsigned char *puc = &vDir[ulPos];
        const uint16_t usFlags = FUNC_Le16(puc + 8);
        const size_t ulNameLen = FUNC_Le16(puc + 28);
        const size_t ulExtraLen = FUNC_Le16(puc + 30);
        const size_t ulCommentLen = FUNC_Le16(puc + 32);
        const uint32_t ulExtAttr = FUNC_Le32(puc + 38);
        if (ulPos + ZIP_CENTRAL_LEN + ulNameLen + ulExtraLen + ulCommentLen > vDir.size()) {
            strWhy = "has a damaged central directory";
            return false;
        }
        strMember.assign(reinterpret_cast<const char *>(puc + ZIP_CENTRAL_LEN), ulNameLen);

        const char *pszWhy = FUNC_UnsafeName(strMember);
        // The unpacker may take the name from a Unicode path field instead: it must be as safe.
        const unsigned char *pucExtra = puc + ZIP_CENTRAL_LEN + ulNameLen;
        for (size_t ulX = 0; pszWhy == nullptr && ulX + 4 <= ulExtraLen;) {
            const uint16_t usId = FUNC_Le16(pucExtra + ulX);
            const size_t ulLen = FUNC_Le16(pucExtra + ulX + 2);
            if (ulX + 4 + ulLen > ulExtraLen) {
                break;
            }
            if (usId == ZIP_EXTRA_UNICODE_PATH && ulLen > 5) {
                const std::string strUtf8(reinterpret_cast<const char *>(pucExtra + ulX + 9), ulLen - 5);
                pszWhy = FUNC_UnsafeName(strUtf8);
                if (pszWhy != nullptr) {
                    strMember = strUtf8;
                }
            }
            ulX += 4 + ulLen;
        }
        // The Unix file type, when the archive records one: only plain files and folders.
        const uint32_t ulType = (ulExtAttr >> 16) & S_IFMT;
        if (pszWhy == nullptr && ulType != 0 && ulType != S_IFREG && ulType != S_IFDIR) {
            pszWhy = ulType == S_IFLNK ? "is a symbolic link" : "is a special file";
        }
        if (pszWhy == nullptr && (usFlags & ZIP_FLAG_ENCRYPTED) != 0) {
            pszWhy = "is encrypted";
        }
        if (pszWhy != nullptr) {
            strWhy = pszWhy;
            bMember = true;
            return false;
        }
        if (strMember.compare(0, strFolder.size(), strFolder) == 0) {
            bHasFolder = true;
        }
        ulPos += ZIP_CENTRAL_LEN + ulNameLen + ulExtraLen + ulCommentLen;
    }
    // More records than the end record counts would be unpacked unchecked.
    if (ulPos + 4 <= vDir.size() && FUNC_Le32(&vDir[ulPos]) == ZIP_CENTRAL_SIG) {
        strWhy = "holds more members than it declares";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The four identity values.
// ---------------------------------------------------------------------------
const char *const s_apszIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER", "ACTIVE_CODE"};

// The key of a line: after the colons at its start, the text up to the next ':' (all of it when none).
std::string FUNC_LineKey(const char *pszLine)
{
    const char *pszKey = pszLine;
    while (*pszKey == ':') {
        ++pszKey;
    }
    const char *pszColon = strchr(pszKey, ':');
    return pszColon != nullptr ? std::string(pszKey, pszColon) : std::string(pszKey);
}

// The first line of the device's identity values that names pszKey, or false when there is none.
bool UPDATE_ReadEnvLine(const char *pszKey, char *pszLine, size_t ulSize)
{
    char szCmd[CUSTOM_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cat %s | grep %s", FUNC_Quote(g_stCustomPaths.pszEnvFile).c_str(),
                       pszKey) != 0) {
        return false;
    }
    PIPE_PTR pfPipe(popen(szCmd, "r"));
    if (!pfPipe) {
        return false;
    }
    if (fgets(pszLine, static_cast<int>(ulSize), pfPipe.get()) == nullptr) {
        return false;
    }
    // The rest is read away, so that the command never waits on a full pipe.
    char szRest[CUSTOM_LINE_LEN];
    while (fgets(szRest, sizeof(szRest), pfPipe.get()) != nullptr) {
    }
    return true;
}
} // namespace

int UPDATE_CheckCustomArchive(const char *pszZip, bool *pbHasFolder)
{
    bool bHasFolder = false;
    bool bMember = false;
    std::string strMember;
    std::string strWhy;
    bool bSafe = false;
    FILE_PTR pfZip(pszZip != nullptr ? fopen(pszZip, "rb") : nullptr);
    struct stat stStat {};
    if (!pfZip || fstat(fileno(pfZip.get()), &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
        strWhy = "cannot be opened";
    } else {
        bSafe = FUNC_CheckZipMembers(pfZip.get(), static_cast<uint64_t>(stStat.st_size), bHasFolder, bMember,
                                     strMember, strWhy);
    }
    if (!bSafe) {
        if (!bMember) {
            UPDATE_LOG("custom archive %s refused: it %s, nothing unpacked\n", pszZip != nullptr ? pszZip : "(none)",
                       strWhy.c_str());
        } else {
            UPDATE_LOG("custom archive %s refused: member \"%s\" %s, nothing unpacked\n", pszZip,
                       FUNC_Printable(strMember).c_str(), strWhy.c_str());
        }
        return UPDATE_ERR_FAIL;
    }
    if (pbHasFolder != nullptr) {
        *pbHasFolder = bHasFolder;
    }
    return UPDATE_OK;
}

int UPDATE_LoadCustom(const char *pszZip)
{
    bool bHasFolder = false;
    if (UPDATE_CheckCustomArchive(pszZip, &bHasFolder) != 0) {
        return UPDATE_ERR_FAIL;
    }
    if (bHasFolder) {
        char szCmd[CUSTOM_CMD_LEN] = {};
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "mkdir -p %s;unzip %s '" UPDATE_CUSTOM_FOLDER "/*' -d %s",
                           FUNC_Quote(g_stCustomPaths.pszOemDir).c_str(), FUNC_Quote(pszZip).c_str(),
                           FUNC_Quote(g_stCustomPaths.pszTmpDir).c_str()) != 0) {
            UPDATE_LOG_FILE("tar file %s failed.", pszZip);
            return UPDATE_ERR_FAIL;
        }
        UPDATE_LOG_FILE("%s .", szCmd);
        const int iRet = FUNC_System(szCmd);
        if (iRet != 0) {
            UPDATE_LOG_FILE("tar file %s failed.", pszZip);
            return iRet;
        }
    } else {
        UPDATE_LOG_FILE("custom archive %s holds no folder " UPDATE_CUSTOM_FOLDER ", nothing unpacked.", pszZip);
    }

    int iRet = UPDATE_LoadManuInfo(FUNC_Join(g_stCustomPaths.pszOemDir, "manuinfo.txt").c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
        return iRet;
    }
    iRet = UPDATE_LoadCfgInfo(FUNC_Join(g_stCustomPaths.pszOemDir, "cfginfo.txt").c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.");
        return iRet;
    }
    iRet = UPDATE_LoadLogoFile("bootlogo_non.gz");
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", "bootlogo_non.gz");
        return iRet;
    }
    iRet = UPDATE_LoadResPackage("res.zip");
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", "res.zip");
        return iRet;
    }
    return UPDATE_OK;
}

int UPDATE_LoadManuInfo(const char *pszFile)
{
    UPDATE_LOG_FILE("UPDATE_LoadManuInfo file : %s.", pszFile);
    if (!FUNC_Exists(pszFile)) {
        return UPDATE_OK;
    }
    const std::string strTmp = FUNC_Join(g_stCustomPaths.pszOemDir, "manuinfoTmp.txt");
    int iRet = UPDATE_AdaptManuInfo(pszFile, strTmp.c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_AdaptManuInfo file failed: %s.", pszFile);
        return iRet;
    }
    char szCmd[CUSTOM_CMD_LEN] = {};
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "loadtools %s ManuInfo", FUNC_Quote(strTmp).c_str()) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}

int UPDATE_AdaptManuInfo(const char *pszSrc, const char *pszDst)
{
    FILE_PTR pfSrc(fopen(pszSrc, "r+"));
    if (!pfSrc) {
        UPDATE_LOG("Read MaunInfoFile: %s failed\n", pszSrc);
        return UPDATE_ERR_OPEN;
    }
    char szCmd[CUSTOM_CMD_LEN];
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -rf %s", FUNC_Quote(pszDst).c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    // Made afresh: a link that appeared at the name since its removal is not followed.
    FD_S stDst(FUNC_OpenFresh(pszDst, FUNC_FRESH_MODE_DATA));
    if (stDst.iFd < 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszDst);
        return UPDATE_ERR_OPEN;
    }

    char szLine[CUSTOM_LINE_LEN];
    while (fgets(szLine, sizeof(szLine), pfSrc.get()) != nullptr) {
        const std::string strKey = FUNC_LineKey(szLine);
        for (const char *pszName : s_apszIdentityKeys) {
            if (strKey.compare(0, strlen(pszName), pszName) == 0) {
                char szEnv[CUSTOM_LINE_LEN] = {};
                if (UPDATE_ReadEnvLine(pszName, szEnv, sizeof(szEnv))) {
                    memcpy(szLine, szEnv, sizeof(szLine));
                }
                break;
            }
        }
        const size_t ulLen = strlen(szLine);
        if (write(stDst.iFd, szLine, ulLen) != static_cast<ssize_t>(ulLen)) {
            UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszDst);
            return UPDATE_ERR_WRITE;
        }
    }
    if (close(stDst.iFd) != 0) {
        stDst.iFd = -1;
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszDst);
        return UPDATE_ERR_WRITE;
    }
    stDst.iFd = -1;
    return UPDATE_OK;
}

int UPDATE_LoadCfgInfo(const char *pszFile)
{
    if (pszFile == nullptr || !FUNC_Exists(pszFile)) {
        return UPDATE_OK;
    }
    char szCmd[CUSTOM_CMD_LEN] = {};
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "loadtools %s CfgInfo", FUNC_Quote(pszFile).c_str()) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}

int UPDATE_LoadLogoFile(const char *pszName)
{
    const std::string strSrc = FUNC_Join(g_stCustomPaths.pszOemDir, pszName);
    if (!FUNC_Exists(strSrc)) {
        return UPDATE_OK;
    }
    const std::string strDst = FUNC_Join(g_stCustomPaths.pszTmpDir, pszName);
    char szCmd[CUSTOM_CMD_LEN] = {};
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "mv %s %s", FUNC_Quote(strSrc).c_str(),
                       FUNC_Quote(std::string(g_stCustomPaths.pszTmpDir) + "/").c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "flash_tool w %s", FUNC_Quote(strDst).c_str()) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}

int UPDATE_LoadResPackage(const char *pszName)
{
    if (!FUNC_Exists(FUNC_Join(g_stCustomPaths.pszOemDir, pszName))) {
        return UPDATE_OK;
    }
    const std::string strPack = FUNC_Join(g_stCustomPaths.pszTmpDir, "res_compress.tar.gz");
    char szCmd[CUSTOM_CMD_LEN] = {};
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cd %s;tar zcvf %s %s;cd -", FUNC_Quote(g_stCustomPaths.pszOemDir).c_str(),
                       FUNC_Quote(strPack).c_str(), FUNC_Quote(pszName).c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "flash_tool w %s", FUNC_Quote(strPack).c_str()) != 0) {
        return UPDATE_ERR_FAIL;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}
