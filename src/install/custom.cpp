// The customisation loaders: the package's customisation archive is unpacked and its manufacturing
// information, configuration, boot logo and resources are handed to the device's loaders.
//
// The archive is read before anything is unpacked, as the device's unzip will read it: an archive
// with an absolute name, a ".." step, a link or special file, an encrypted member, a directory that
// cannot be read, or parts that another reader could read otherwise is refused whole. What the unzip
// made is looked at again before any loader runs. Only the folder oem, where the loaders look, is
// unpacked, so that no member can replace a file of the run in /tmp (the package, /tmp/busybox).
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "drv.h"
#include "update_io.h"
#include "install.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const UPDATE_CUSTOM_PATHS_S g_stCustomDefaultPaths = {"/tmp", "/tmp/oem", UPDATE_PROC_ENV};
// The set in force, which the functions read at the moment they are called. It is copied from the
// defaults, so it has to stay below them in this file.
UPDATE_CUSTOM_PATHS_S g_stCustomPaths = g_stCustomDefaultPaths;

namespace {
constexpr size_t CUSTOM_CMD_LEN = 512;
constexpr size_t CUSTOM_LINE_LEN = 512;

struct FILE_CLOSE_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using FILE_PTR = std::unique_ptr<FILE, FILE_CLOSE_S>;

// A stream from popen must be ended with pclose, which also waits for the command. That is why it
// has a deleter of its own and cannot share FILE_CLOSE_S.
struct PIPE_CLOSE_S {
    void operator()(FILE *pf) const { (void)pclose(pf); }
};
using PIPE_PTR = std::unique_ptr<FILE, PIPE_CLOSE_S>;

bool FUNC_Exists(const std::string &strPath) { return access(strPath.c_str(), F_OK) == 0; }

std::string FUNC_Join(const char *pszDir, const char *pszName) { return std::string(pszDir) + "/" + pszName; }

// ---------------------------------------------------------------------------
// The archive's member list, read as the device's unzip (BusyBox) reads it.
//
// That unzip takes the last end-record signature in the archive's last 64 KiB whose directory offset
// lies before it, walks the local headers from the start of the file and gives each the next record of
// that central directory: the name comes from the local header, the sizes, flags and file type from the
// directory. The check reads it the same way and refuses whatever another reader could see otherwise:
// an end record that is not the archive's own end, a second end-record signature anywhere but inside
// a member's stored data, a directory that does not lie right before its end record, and local headers
// that disagree with their directory records.
// ---------------------------------------------------------------------------
constexpr uint32_t ZIP_EOCD_SIG = 0x06054b50;
constexpr uint32_t ZIP_CENTRAL_SIG = 0x02014b50;
constexpr uint32_t ZIP_LOCAL_SIG = 0x04034b50;
constexpr uint32_t ZIP_DESCRIPTOR_SIG = 0x08074b50;
constexpr size_t ZIP_EOCD_LEN = 22;
constexpr size_t ZIP_CENTRAL_LEN = 46;
constexpr size_t ZIP_LOCAL_LEN = 30;
constexpr size_t ZIP_DESCRIPTOR_SKIP = 16; // the signature, then CRC and both sizes, as the unzip skips it
constexpr size_t ZIP_PEEK_FROM_END = 65536; // how far from the end the unzip looks for its end record
constexpr uint16_t ZIP_EXTRA_UNICODE_PATH = 0x7075;
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x1;
constexpr uint16_t ZIP_FLAG_DESCRIPTOR = 0x8;

uint16_t FUNC_Le16(const unsigned char *puc) { return static_cast<uint16_t>(puc[0] | (puc[1] << 8)); }

// Each byte is widened before the shift, since a byte of 0x80 or more shifted left by 24 as a
// signed int would not fit.
uint32_t FUNC_Le32(const unsigned char *puc)
{
    return static_cast<uint32_t>(puc[0]) | (static_cast<uint32_t>(puc[1]) << 8) |
           (static_cast<uint32_t>(puc[2]) << 16) | (static_cast<uint32_t>(puc[3]) << 24);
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
    // The name was taken by its recorded length, so it can hold a zero byte. C code would see such
    // a name end early and judge a different one.
    if (strName.find('\0') != std::string::npos) {
        return "has a zero byte in its name";
    }
    if (strName[0] == '/' || strName[0] == '\\') {
        return "has an absolute name";
    }
    size_t ulStart = 0;
    // Walks the name one step at a time and refuses only a step that is exactly "..": "oem/../x"
    // gives "oem", then "..", and is refused, while "oem/a..b" passes. The "<=" lets a name that
    // ends in a separator finish on an empty last step, for which compare still accepts a start
    // equal to the size.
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

// One central directory record, as the unzip takes it.
struct ZIP_RECORD_S {
    uint16_t usFlags = 0;
    uint16_t usMethod = 0;
    uint32_t ulCrc = 0;
    uint32_t ulCompSize = 0;
    uint32_t ulSize = 0;
    uint32_t ulExtAttr = 0;
    uint32_t ulLocalOffset = 0;
    std::string strName;
    std::string strUnicodePath; // an Info-ZIP Unicode path field, when the record has one
};

struct ZIP_READ_S {
    explicit ZIP_READ_S(const std::vector<unsigned char> &vBytes) : vZip(vBytes) {}
    const std::vector<unsigned char> &vZip;
    std::string strWhy;
    std::string strMember; // set with bMember when the reason lies in one member
    bool bMember = false;
    bool Fail(const char *pszWhy)
    {
        strWhy = pszWhy;
        return false;
    }
};

// The end record the unzip takes, at *pulEnd: the last signature in the last 64 KiB whose directory
// offset lies before it. Every other end-record signature in the archive is listed in vOthers.
bool FUNC_FindZipEnd(ZIP_READ_S &stRead, size_t *pulEnd, std::vector<size_t> &vOthers)
{
    const std::vector<unsigned char> &vZip = stRead.vZip;
    if (vZip.size() < ZIP_EOCD_LEN) {
        return stRead.Fail("is too short to be a zip archive");
    }
    const size_t ulWindow = vZip.size() > ZIP_PEEK_FROM_END ? vZip.size() - ZIP_PEEK_FROM_END : 0;
    bool bFound = false;
    std::vector<size_t> vAll;
    for (size_t ulPos = 0; ulPos + 4 <= vZip.size(); ++ulPos) {
        if (FUNC_Le32(&vZip[ulPos]) != ZIP_EOCD_SIG) {
            continue;
        }
        vAll.push_back(ulPos);
        if (ulPos >= ulWindow && ulPos + ZIP_EOCD_LEN <= vZip.size() &&
            FUNC_Le32(&vZip[ulPos + 16]) < ulPos + 3) {
            *pulEnd = ulPos;
            bFound = true;
        }
    }
    if (!bFound) {
        return stRead.Fail("has no zip end record");
    }
    for (size_t ulPos : vAll) {
        if (ulPos != *pulEnd) {
            vOthers.push_back(ulPos);
        }
    }
    return true;
}

// Reads the central directory of the end record at ulEnd into vRecords.
bool FUNC_ReadZipDir(ZIP_READ_S &stRead, size_t ulEnd, size_t *pulDirStart, std::vector<ZIP_RECORD_S> &vRecords)
{
    const std::vector<unsigned char> &vZip = stRead.vZip;
    const unsigned char *pucEnd = &vZip[ulEnd];
    if (ulEnd + ZIP_EOCD_LEN + FUNC_Le16(pucEnd + 20) != vZip.size()) {
        return stRead.Fail("has an end record that is not its end (a second archive, or data behind it)");
    }
    if (FUNC_Le16(pucEnd + 4) != 0 || FUNC_Le16(pucEnd + 6) != 0 || FUNC_Le16(pucEnd + 8) != FUNC_Le16(pucEnd + 10)) {
        return stRead.Fail("spans several disks");
    }
    const size_t ulCount = FUNC_Le16(pucEnd + 10);
    const size_t ulDirSize = FUNC_Le32(pucEnd + 12);
    const size_t ulDirStart = FUNC_Le32(pucEnd + 16);
    // The directory lies right before its end record: nothing prepended, no 64-bit records between.
    if (ulDirStart > ulEnd || ulEnd - ulDirStart != ulDirSize) {
        return stRead.Fail("has a central directory that does not end at its end record");
    }
    size_t ulPos = ulDirStart;
    for (size_t ulIdx = 0; ulIdx < ulCount; ++ulIdx) {
        if (ulPos + ZIP_CENTRAL_LEN > ulEnd || FUNC_Le32(&vZip[ulPos]) != ZIP_CENTRAL_SIG) {
            return stRead.Fail("has a damaged central directory");
        }
        const unsigned char *puc = &vZip[ulPos];
        const size_t ulNameLen = FUNC_Le16(puc + 28);
        const size_t ulExtraLen = FUNC_Le16(puc + 30);
        const size_t ulCommentLen = FUNC_Le16(puc + 32);
        if (ulPos + ZIP_CENTRAL_LEN + ulNameLen + ulExtraLen + ulCommentLen > ulEnd) {
            return stRead.Fail("has a damaged central directory");
        }
        ZIP_RECORD_S stRec;
        stRec.usFlags = FUNC_Le16(puc + 8);
        stRec.usMethod = FUNC_Le16(puc + 10);
        stRec.ulCrc = FUNC_Le32(puc + 16);
        stRec.ulCompSize = FUNC_Le32(puc + 20);
        stRec.ulSize = FUNC_Le32(puc + 24);
        stRec.ulExtAttr = FUNC_Le32(puc + 38);
        stRec.ulLocalOffset = FUNC_Le32(puc + 42);
        stRec.strName.assign(reinterpret_cast<const char *>(puc + ZIP_CENTRAL_LEN), ulNameLen);
        const unsigned char *pucExtra = puc + ZIP_CENTRAL_LEN + ulNameLen;
        for (size_t ulX = 0; ulX + 4 <= ulExtraLen;) {
            const uint16_t usId = FUNC_Le16(pucExtra + ulX);
            const size_t ulLen = FUNC_Le16(pucExtra + ulX + 2);
            if (ulX + 4 + ulLen > ulExtraLen) {
                break;
            }
            if (usId == ZIP_EXTRA_UNICODE_PATH && ulLen > 5) {
                stRec.strUnicodePath.assign(reinterpret_cast<const char *>(pucExtra + ulX + 9), ulLen - 5);
            }
            ulX += 4 + ulLen;
        }
        vRecords.push_back(std::move(stRec));
        ulPos += ZIP_CENTRAL_LEN + ulNameLen + ulExtraLen + ulCommentLen;
    }
    if (ulPos != ulEnd) {
        return stRead.Fail("holds more in its central directory than it declares");
    }
    *pulDirStart = ulDirStart;
    return true;
}

// Walks the local headers from the start of the file as the unzip does and holds each against its
// directory record. vData receives the stored data range [start, end) of every member.
bool FUNC_WalkZipLocals(ZIP_READ_S &stRead, size_t ulDirStart, const std::vector<ZIP_RECORD_S> &vRecords,
                        std::vector<std::pair<size_t, size_t>> &vData)
{
    const std::vector<unsigned char> &vZip = stRead.vZip;
    size_t ulPos = 0;
    size_t ulIdx = 0;
    for (;;) {
        if (ulPos > ulDirStart) {
            return stRead.Fail("has local headers that run into its central directory");
        }
        const uint32_t ulSig = FUNC_Le32(&vZip[ulPos]);
        if (ulSig == ZIP_CENTRAL_SIG) {
            break;
        }
        if (ulSig == ZIP_DESCRIPTOR_SIG) {
            ulPos += ZIP_DESCRIPTOR_SKIP;
            continue;
        }
        if (ulSig != ZIP_LOCAL_SIG || ulPos + ZIP_LOCAL_LEN > ulDirStart) {
            return stRead.Fail("has something else than a member where the unzip reads the next one");
        }
        if (ulIdx >= vRecords.size()) {
            return stRead.Fail("holds more members than its central directory lists");
        }
        const ZIP_RECORD_S &stRec = vRecords[ulIdx];
        const unsigned char *puc = &vZip[ulPos];
        const uint16_t usFlags = FUNC_Le16(puc + 6);
        const size_t ulNameLen = FUNC_Le16(puc + 26);
        const size_t ulExtraLen = FUNC_Le16(puc + 28);
        const size_t ulDataStart = ulPos + ZIP_LOCAL_LEN + ulNameLen + ulExtraLen;
        stRead.strMember = stRec.strName;
        if (stRec.ulLocalOffset != ulPos || ulDataStart > ulDirStart ||
            std::string(reinterpret_cast<const char *>(puc + ZIP_LOCAL_LEN), ulNameLen) != stRec.strName ||
            usFlags != stRec.usFlags || FUNC_Le16(puc + 8) != stRec.usMethod ||
            ((usFlags & ZIP_FLAG_DESCRIPTOR) == 0 &&
             (FUNC_Le32(puc + 14) != stRec.ulCrc || FUNC_Le32(puc + 18) != stRec.ulCompSize ||
              FUNC_Le32(puc + 22) != stRec.ulSize))) {
            stRead.bMember = true;
            return stRead.Fail("has a local header that disagrees with its central directory record");
        }
        if (stRec.ulCompSize > ulDirStart - ulDataStart) {
            stRead.bMember = true;
            return stRead.Fail("runs into the central directory");
        }
        vData.emplace_back(ulDataStart, ulDataStart + stRec.ulCompSize);
        ulPos = ulDataStart + stRec.ulCompSize;
        ++ulIdx;
    }
    if (ulPos != ulDirStart || ulIdx != vRecords.size()) {
        return stRead.Fail("has members that its central directory lists and the unzip does not reach");
    }
    return true;
}

// Judges one member: its names and its file type.
bool FUNC_CheckZipMember(ZIP_READ_S &stRead, const ZIP_RECORD_S &stRec)
{
    stRead.strMember = stRec.strName;
    const char *pszWhy = FUNC_UnsafeName(stRec.strName);
    // Another unpacker may take the name from a Unicode path field instead: it must be as safe.
    if (pszWhy == nullptr && !stRec.strUnicodePath.empty()) {
        pszWhy = FUNC_UnsafeName(stRec.strUnicodePath);
        if (pszWhy != nullptr) {
            stRead.strMember = stRec.strUnicodePath;
        }
    }
    // The Unix file type, when the archive records one: only plain files and folders.
    const uint32_t ulType = (stRec.ulExtAttr >> 16) & S_IFMT;
    if (pszWhy == nullptr && ulType != 0 && ulType != S_IFREG && ulType != S_IFDIR) {
        pszWhy = ulType == S_IFLNK ? "is a symbolic link" : "is a special file";
    }
    if (pszWhy == nullptr && (stRec.usFlags & ZIP_FLAG_ENCRYPTED) != 0) {
        pszWhy = "is encrypted";
    }
    if (pszWhy != nullptr) {
        stRead.bMember = true;
        return stRead.Fail(pszWhy);
    }
    return true;
}

// Reads the whole archive and judges what the unzip will make of it.
bool FUNC_CheckZipMembers(ZIP_READ_S &stRead, bool &bHasFolder)
{
    size_t ulEnd = 0;
    size_t ulDirStart = 0;
    std::vector<size_t> vOthers;
    std::vector<ZIP_RECORD_S> vRecords;
    std::vector<std::pair<size_t, size_t>> vData;
    if (!FUNC_FindZipEnd(stRead, &ulEnd, vOthers) || !FUNC_ReadZipDir(stRead, ulEnd, &ulDirStart, vRecords) ||
        !FUNC_WalkZipLocals(stRead, ulDirStart, vRecords, vData)) {
        return false;
    }
    stRead.bMember = false;
    // A second end record outside every member's stored data (an archive stored whole as a member is
    // data) could be taken for the end by some reader.
    for (size_t ulOther : vOthers) {
        bool bInData = false;
        for (const auto &stRange : vData) {
            bInData = bInData || (ulOther >= stRange.first && ulOther + 4 <= stRange.second);
        }
        if (!bInData) {
            return stRead.Fail("has more than one end record");
        }
    }
    const std::string strFolder = UPDATE_CUSTOM_FOLDER "/";
    for (const ZIP_RECORD_S &stRec : vRecords) {
        if (!FUNC_CheckZipMember(stRead, stRec)) {
            return false;
        }
        if (stRec.strName.compare(0, strFolder.size(), strFolder) == 0) {
            bHasFolder = true;
        }
    }
    return true;
}

// After unpacking: anything under the folder that is neither a plain file nor a folder (a link, a
// device, a pipe) is removed, without following it. True when there was none.
bool FUNC_RemoveOddEntries(int iDirFd, const std::string &strPath, std::string &strOdd)
{
    std::unique_ptr<DIR, int (*)(DIR *)> pDir(fdopendir(iDirFd), closedir);
    if (!pDir) {
        (void)close(iDirFd);
        strOdd = strPath;
        return false;
    }
    bool bClean = true;
    std::vector<std::string> vOdd;
    for (struct dirent *pstEnt = readdir(pDir.get()); pstEnt != nullptr; pstEnt = readdir(pDir.get())) {
        const std::string strName = pstEnt->d_name;
        if (strName == "." || strName == "..") {
            continue;
        }
        struct stat stStat {};
        if (fstatat(dirfd(pDir.get()), strName.c_str(), &stStat, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(stStat.st_mode)) {
            const int iSub = openat(dirfd(pDir.get()), strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (iSub < 0 || !FUNC_RemoveOddEntries(iSub, strPath + "/" + strName, strOdd)) {
                bClean = false;
            }
        } else if (!S_ISREG(stStat.st_mode)) {
            vOdd.push_back(strName);
        }
    }
    for (const std::string &strName : vOdd) {
        (void)unlinkat(dirfd(pDir.get()), strName.c_str(), 0);
        strOdd = strPath + "/" + strName;
        bClean = false;
    }
    return bClean;
}

// The folder the archive is unpacked into, made by this run before the unzip writes there: a folder of
// this user's that nobody else may write. In /tmp anyone could have put a link there (the unzip would
// write through it) or a folder of their own (whose content they could change after the check); what
// stands there otherwise is removed first, without following it. 0, or -1 when no such folder can be made.
int UPDATE_MakeOemDir(const char *pszOemDir)
{
    for (int iTry = 0; iTry < 2; ++iTry) {
        if (mkdir(pszOemDir, 0700) == 0) {
            return UPDATE_OK;
        }
        struct stat stStat {};
        if (errno != EEXIST || lstat(pszOemDir, &stStat) != 0) {
            break;
        }
        if (S_ISDIR(stStat.st_mode) && stStat.st_uid == geteuid() && (stStat.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            return UPDATE_OK;
        }
        if (!S_ISDIR(stStat.st_mode)) {
            (void)unlink(pszOemDir);
            continue;
        }
        char szCmd[CUSTOM_CMD_LEN] = {};
        if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "rm -rf %s", FUNC_Quote(pszOemDir).c_str()) != 0) {
            break;
        }
        (void)FUNC_System(szCmd);
    }
    UPDATE_LOG("custom archive not unpacked: cannot make the folder %s of this run, nothing loaded\n", pszOemDir);
    return UPDATE_ERR_FAIL;
}

// ---------------------------------------------------------------------------
// The four identity values.
// ---------------------------------------------------------------------------
const char *const s_apszIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER", "ACTIVE_CODE"};

// The key of a line: after the colons at its start, the text up to the next ':' (all of it when none).
std::string FUNC_LineKey(const char *pszLine)
{
    // Given "::MAC_ADDRESS:00:11" the result is "MAC_ADDRESS". A line without a further colon
    // keeps its newline in the key, which does not matter to the prefix comparison in
    // UPDATE_AdaptManuInfo.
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
    // pszKey goes into the command unquoted, so it must be a plain word such as those in
    // s_apszIdentityKeys. grep matches it anywhere in a line.
    if (FUNC_FormatCmd(szCmd, sizeof(szCmd), "cat %s | grep %s", FUNC_Quote(g_stCustomPaths.pszEnvFile).c_str(),
                       pszKey) != 0) {
        return false;
    }
    PIPE_PTR pfPipe(popen(szCmd, "r"));
    if (!pfPipe) {
        return false;
    }
    // No output at all is how a missing key, or an env file that cannot be read, shows itself; the
    // status of the command is not looked at. A line that is returned keeps its newline if it
    // fits.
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
    std::vector<unsigned char> vZip;
    bool bRead = false;
    FILE_PTR pfZip(pszZip != nullptr ? fopen(pszZip, "rb") : nullptr);
    struct stat stStat {};
    if (pfZip && fstat(fileno(pfZip.get()), &stStat) == 0 && S_ISREG(stStat.st_mode) &&
        static_cast<uint64_t>(stStat.st_size) <= UINT32_MAX) {
        // The archive is read whole: its parts are judged against each other.
        vZip.resize(static_cast<size_t>(stStat.st_size));
        bRead = vZip.empty() || fread(vZip.data(), 1, vZip.size(), pfZip.get()) == vZip.size();
    }
    ZIP_READ_S stRead(vZip);
    bool bSafe = false;
    if (!bRead) {
        stRead.strWhy = "cannot be opened";
    } else {
        bSafe = FUNC_CheckZipMembers(stRead, bHasFolder);
    }
    if (!bSafe) {
        if (!stRead.bMember) {
            UPDATE_LOG("custom archive %s refused: it %s, nothing unpacked\n", pszZip != nullptr ? pszZip : "(none)",
                       stRead.strWhy.c_str());
        } else {
            UPDATE_LOG("custom archive %s refused: member \"%s\" %s, nothing unpacked\n", pszZip,
                       FUNC_Printable(stRead.strMember).c_str(), stRead.strWhy.c_str());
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
        if (UPDATE_MakeOemDir(g_stCustomPaths.pszOemDir) != 0) {
            return UPDATE_ERR_FAIL;
        }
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
        // What the unzip made is held to what was checked before any loader sees it.
        const int iOem = open(g_stCustomPaths.pszOemDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string strOdd;
        if (iOem < 0) {
            UPDATE_LOG("custom archive %s refused: the folder %s is no longer this run's own, nothing loaded\n",
                       pszZip, g_stCustomPaths.pszOemDir);
            return UPDATE_ERR_FAIL;
        }
        if (!FUNC_RemoveOddEntries(iOem, g_stCustomPaths.pszOemDir, strOdd)) {
            UPDATE_LOG("custom archive %s refused: it unpacked %s, which is no plain file or folder; removed, "
                       "nothing loaded\n",
                       pszZip, FUNC_Printable(strOdd).c_str());
            return UPDATE_ERR_FAIL;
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

// Hands loadtools an adapted copy and not the unpacked file, so that the device keeps its own
// identity values. UPDATE_AdaptManuInfo must therefore succeed before the command is run.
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
    FD_GUARD_S stDst(FUNC_OpenFresh(pszDst, FUNC_FRESH_MODE_DATA));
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

// Unlike the manufacturing information, this file is passed to loadtools as it was unpacked. A
// null or absent file means there is nothing to load and counts as success.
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

// Moves the logo out of the unpacked folder and writes it from pszTmpDir. The result of the move
// is not looked at; the status returned is that of flash_tool. Once the file has been moved, a
// second call finds nothing and returns UPDATE_OK.
int UPDATE_LoadLogoFile(const char *pszName)
{
    const std::string strSrc = FUNC_Join(g_stCustomPaths.pszOemDir, pszName);
    if (!FUNC_Exists(strSrc)) {
        return UPDATE_OK;
    }
    const std::string strDst = FUNC_Join(g_stCustomPaths.pszTmpDir, pszName);
    char szCmd[CUSTOM_CMD_LEN] = {};
    // The slash at the end makes mv treat the target as a folder: if it is not one, mv fails and
    // does not rename the logo to that name.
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
    // tar writes into the archive file that stands at its name (truncating it, following a link): that
    // file is made afresh first, so the resources flashed are packed into this run's own file.
    if (FUNC_CreateFresh(strPack.c_str(), FUNC_FRESH_MODE_DATA) != 0) {
        UPDATE_LOG_FILE("create %s failed, error: %s", strPack.c_str(), strerror(errno));
        return UPDATE_ERR_OPEN;
    }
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
