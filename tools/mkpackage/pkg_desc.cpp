// Package description: a small INI text ("[package]" and "[entry N]" sections of
// "key = value" lines) read into PKG_DESC_S.
#include "pkg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
// Turns description text into a PKG_DESC_S and applies single overrides to it. PKG_ReadDesc loads
// the file and takes its directory as the base for relative entry paths; PKG_ParseDesc walks the
// lines and remembers the current section; PKG_SetValue passes each key to the package or the
// entry setter. PKG_SetDescValue enters at the same PKG_SetValue, so overrides meet the same value
// checks, but the test for repeated keys sits in PKG_ParseDesc, which lets an override replace a
// value from the file. Error text is passed up through a string, and PKG_ParseDesc puts the line
// number in front.
const uint32_t PKG_ENTRY_INDEX_MAX = 1u << 20;

// Text made of white space alone gives an empty string, because the second loop stops at ulBegin.
std::string PKG_Trim(const std::string &str)
{
    size_t ulBegin = 0;
    size_t ulEnd = str.size();
    // The cast matters: isspace is undefined for negative values, which a plain char above 0x7F
    // can have.
    while (ulBegin < ulEnd && isspace(static_cast<unsigned char>(str[ulBegin]))) {
        ulBegin++;
    }
    while (ulEnd > ulBegin && isspace(static_cast<unsigned char>(str[ulEnd - 1]))) {
        ulEnd--;
    }
    return str.substr(ulBegin, ulEnd - ulBegin);
}

std::string PKG_Lower(std::string str)
{
    for (char &c : str) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return str;
}

// "package", or "entry.N" for "[entry N]" / "[entry.N]"; empty when not a known section.
std::string PKG_SectionName(const std::string &strRaw, uint32_t *pulIndex)
{
    std::string str = PKG_Lower(PKG_Trim(strRaw));
    if (str == "package") {
        return str;
    }
    // Seven characters are the least that can hold "entry", a separator and one digit.
    if (str.compare(0, 5, "entry") != 0 || str.size() < 7 || (str[5] != ' ' && str[5] != '.')) {
        return std::string();
    }
    uint64_t ulIndex = 0;
    // Callers grow the entry vector to this index plus one, so the limit also bounds that
    // allocation. The index goes out only once it has passed.
    if (PKG_ParseNumber(PKG_Trim(str.substr(6)), &ulIndex) != PKG_OK || ulIndex >= PKG_ENTRY_INDEX_MAX) {
        return std::string();
    }
    *pulIndex = static_cast<uint32_t>(ulIndex);
    // Rebuilding the name from the number gives one spelling per entry: "[entry 0x10]" and
    // "[entry.16]" both become "entry.16".
    return "entry." + std::to_string(ulIndex);
}

// Absolute and empty paths are returned unchanged. With base "pkg", "img/a.bin" becomes
// "pkg/img/a.bin".
std::string PKG_JoinPath(const std::string &strBase, const std::string &strPath)
{
    if (strPath.empty() || strPath[0] == '/' || strBase.empty()) {
        return strPath;
    }
    return strBase + "/" + strPath;
}

// Each field answers to its name in the table and to "fieldN", so "crc" and "field3" both give 3.
// Other keys give -1.
int PKG_HeadFieldIndex(const std::string &strKey)
{
    // The order is the index into astrField, so moving a name here would send its value to another
    // head field.
    static const char *const apszName[PKG_HEAD_FIELD_NUM] = {"inner_version", "field1", "pub_version",
                                                             "crc",           "field4", "encrypt"};
    for (int i = 0; i < static_cast<int>(PKG_HEAD_FIELD_NUM); i++) {
        if (strKey == apszName[i] || strKey == "field" + std::to_string(i)) {
            return i;
        }
    }
    return -1;
}

int PKG_SetPackageKey(PKG_DESC_S *pstDesc, const std::string &strKey, const std::string &strValue,
                      std::string *pstrError)
{
    int iField = PKG_HeadFieldIndex(strKey);
    if (iField >= 0) {
        // '$' separates the fields in the version head, so one inside a value would shift every
        // field after it when the package is read back.
        if (strValue.find('$') != std::string::npos) {
            *pstrError = "a version head field cannot hold '$'";
            return PKG_ERR_FAIL;
        }
        // "auto" skips this branch and is stored as that word further down.
        if (iField == 3 && strValue != "auto") {
            uint64_t ulCrc = 0;
            if (PKG_ParseNumber(strValue, &ulCrc) != PKG_OK || ulCrc > 0xFFFFFFFFu) {
                // Any other text is written as it stands (the tool reads it as a number).
                pstDesc->astrField[3] = strValue;
                return PKG_OK;
            }
            // Stored as plain decimal whatever the notation was: "0xFF" becomes "255" and "1K"
            // becomes "1024".
            pstDesc->astrField[3] = std::to_string(ulCrc);
            return PKG_OK;
        }
        pstDesc->astrField[iField] = strValue;
        return PKG_OK;
    }
    if (strKey == "compat") {
        pstDesc->strCompat = strValue;
        return PKG_OK;
    }
    if (strKey == "entries") {
        uint64_t ulNum = 0;
        // The count may equal the limit while an index may not, since the highest index is one
        // below the count.
        if (PKG_ParseNumber(strValue, &ulNum) != PKG_OK || ulNum > PKG_ENTRY_INDEX_MAX) {
            *pstrError = "bad entry count '" + strValue + "'";
            return PKG_ERR_FAIL;
        }
        pstDesc->ulEntries = static_cast<uint32_t>(ulNum);
        return PKG_OK;
    }
    *pstrError = "unknown key '" + strKey + "' in [package]";
    return PKG_ERR_FAIL;
}

int PKG_SetEntryKey(PKG_ENTRY_S *pstEntry, const std::string &strKey, const std::string &strValue,
                    const std::string &strBaseDir, std::string *pstrError)
{
    // Stays 0 when "random" comes without a seed, which therefore means seed 0.
    uint64_t ulNum = 0;
    if (strKey == "name") {
        pstEntry->strName = strValue;
    } else if (strKey == "file") {
        pstEntry->strFile = PKG_JoinPath(strBaseDir, strValue);
    } else if (strKey == "size") {
        // Entry records hold length and offsets in 32 bits, so larger numbers are refused here and
        // in the two offset keys below.
        if (PKG_ParseNumber(strValue, &ulNum) != PKG_OK || ulNum > 0xFFFFFFFFu) {
            *pstrError = "bad size '" + strValue + "'";
            return PKG_ERR_FAIL;
        }
        pstEntry->bHasSize = true;
        pstEntry->ulSize = ulNum;
    } else if (strKey == "fill") {
        std::string strFill = PKG_Lower(strValue);
        size_t ulColon = strFill.find(':');
        // Without a colon ulColon is npos, and substr then takes the whole text as the kind.
        std::string strKind = strFill.substr(0, ulColon);
        std::string strArg = ulColon == std::string::npos ? std::string() : strFill.substr(ulColon + 1);
        // "zero" takes no argument, so even a bare "zero:" is refused.
        if (strKind == "zero" && ulColon == std::string::npos) {
            pstEntry->iFill = PKG_FILL_ZERO;
            pstEntry->ulFillValue = 0;
        } else if (strKind == "byte" && PKG_ParseNumber(strArg, &ulNum) == PKG_OK && ulNum <= 0xFF) {
            pstEntry->iFill = PKG_FILL_BYTE;
            pstEntry->ulFillValue = static_cast<uint32_t>(ulNum);
        } else if (strKind == "random" && (strArg.empty() || PKG_ParseNumber(strArg, &ulNum) == PKG_OK) &&
                   ulNum <= 0xFFFFFFFFu) {
            pstEntry->iFill = PKG_FILL_RANDOM;
            pstEntry->ulFillValue = static_cast<uint32_t>(ulNum);
        } else {
            *pstrError = "bad fill '" + strValue + "' (zero, byte:N or random:SEED)";
            return PKG_ERR_FAIL;
        }
    } else if (strKey == "flash_offset") {
        if (PKG_ParseNumber(strValue, &ulNum) != PKG_OK || ulNum > 0xFFFFFFFFu) {
            *pstrError = "bad flash_offset '" + strValue + "'";
            return PKG_ERR_FAIL;
        }
        pstEntry->ulFlashOffset = static_cast<uint32_t>(ulNum);
    } else if (strKey == "offset") {
        // Clearing the flag lets an override undo a fixed offset that the file gave; the old
        // number stays in ulOffset.
        if (strValue == "auto") {
            pstEntry->bHasOffset = false;
            return PKG_OK;
        }
        if (PKG_ParseNumber(strValue, &ulNum) != PKG_OK || ulNum > 0xFFFFFFFFu) {
            *pstrError = "bad offset '" + strValue + "'";
            return PKG_ERR_FAIL;
        }
        pstEntry->bHasOffset = true;
        pstEntry->ulOffset = ulNum;
    } else if (strKey == "cipher") {
        std::string str = PKG_Lower(strValue);
        if (str == "auto") {
            pstEntry->iCipher = PKG_CIPHER_AUTO;
        } else if (str == "none") {
            pstEntry->iCipher = PKG_CIPHER_NONE;
        } else if (str == "whole") {
            pstEntry->iCipher = PKG_CIPHER_WHOLE;
        } else if (str == "program") {
            pstEntry->iCipher = PKG_CIPHER_PROGRAM;
        } else {
            *pstrError = "bad cipher '" + strValue + "' (auto, none, whole or program)";
            return PKG_ERR_FAIL;
        }
    } else {
        *pstrError = "unknown key '" + strKey + "' in [entry]";
        return PKG_ERR_FAIL;
    }
    return PKG_OK;
}

// Shared by the parser and the overrides. ulIndex counts only for entry sections.
int PKG_SetValue(PKG_DESC_S *pstDesc, const std::string &strSection, uint32_t ulIndex, const std::string &strKey,
                 const std::string &strValue, const std::string &strBaseDir, std::string *pstrError)
{
    if (strSection == "package") {
        return PKG_SetPackageKey(pstDesc, strKey, strValue, pstrError);
    }
    // An override may name an entry beyond those in the file. The vector grows to reach it, and
    // entries skipped on the way keep their initial state.
    if (pstDesc->vstEntry.size() <= ulIndex) {
        pstDesc->vstEntry.resize(ulIndex + 1);
    }
    // Taken after the resize, which may move the elements and would leave an earlier pointer
    // dangling.
    PKG_ENTRY_S *pstEntry = &pstDesc->vstEntry[ulIndex];
    pstEntry->bDefined = true;
    return PKG_SetEntryKey(pstEntry, strKey, strValue, strBaseDir, pstrError);
}
} // namespace

// Reads an unsigned number with an optional K, M or G suffix, so "64K" gives 65536. *pulValue is
// written only on success, which lets callers keep a default in it.
int PKG_ParseNumber(const std::string &strText, uint64_t *pulValue)
{
    std::string str = PKG_Trim(strText);
    // strtoull would accept a sign and wrap "-1" to a huge value; asking for a digit first rules
    // that out.
    if (str.empty() || !isdigit(static_cast<unsigned char>(str[0]))) {
        return PKG_ERR_FAIL;
    }
    uint64_t ulScale = 1;
    char cLast = static_cast<char>(toupper(static_cast<unsigned char>(str.back())));
    // K, M and G are not hexadecimal digits, so a suffix cannot be confused with the end of a
    // number such as "0x1F".
    if (cLast == 'K' || cLast == 'M' || cLast == 'G') {
        ulScale = cLast == 'K' ? 1024u : cLast == 'M' ? 1024u * 1024u : 1024u * 1024u * 1024u;
        str.pop_back();
    }
    errno = 0;
    char *pszEnd = nullptr;
    // Base 0 takes the notation from the prefix: "0x10" is 16 and "010" is octal 8.
    unsigned long long ullValue = strtoull(str.c_str(), &pszEnd, 0);
    // errno reports a number too big for the type, and the text must be used up, so "12 K" fails
    // on the space left before the suffix. Dividing the maximum tests the scaling without
    // overflowing.
    if (errno != 0 || pszEnd == str.c_str() || *pszEnd != '\0' || ullValue > UINT64_MAX / ulScale) {
        return PKG_ERR_FAIL;
    }
    *pulValue = ullValue * ulScale;
    return PKG_OK;
}

// Resets *pstDesc first and stops at the first error, leaving in it what was read up to that line.
int PKG_ParseDesc(const std::string &strText, const std::string &strBaseDir, PKG_DESC_S *pstDesc,
                  std::string *pstrError)
{
    *pstDesc = PKG_DESC_S();
    // Stands for a head without a crc key; a later key replaces it.
    pstDesc->astrField[3] = "auto";
    std::istringstream stIn(strText);
    std::string strLine;
    std::string strSection;
    uint32_t ulIndex = 0;
    std::vector<std::string> vstrSeen; // "section.key" already set, to refuse repeats
    // The counter moves on blank and comment lines too, so the reported number matches the line in
    // an editor.
    for (int iLine = 1; std::getline(stIn, strLine); iLine++) {
        std::string strError;
        // Trimming also removes the carriage return that getline leaves on lines ending in CR LF.
        std::string str = PKG_Trim(strLine);
        if (str.empty() || str[0] == '#' || str[0] == ';') {
            continue;
        }
        if (str[0] == '[') {
            // A lone "[" fails here as well, so the substr below has at least two characters to
            // work with.
            if (str.back() != ']') {
                strError = "section header without ']'";
            } else {
                strSection = PKG_SectionName(str.substr(1, str.size() - 2), &ulIndex);
                if (strSection.empty()) {
                    strError = "unknown section " + str;
                } else if (strSection != "package") {
                    // Entries may come in any order; a gap in the numbering leaves elements whose
                    // bDefined was not set.
                    if (pstDesc->vstEntry.size() <= ulIndex) {
                        pstDesc->vstEntry.resize(ulIndex + 1);
                    }
                    // Must be tested before the flag is set below. A second [package] header is
                    // accepted, and its keys still go through the repeat test.
                    if (pstDesc->vstEntry[ulIndex].bDefined) {
                        strError = "entry " + std::to_string(ulIndex) + " described twice";
                    }
                    pstDesc->vstEntry[ulIndex].bDefined = true;
                }
            }
        } else {
            // Splits at the first '=', so a value may contain further ones.
            size_t ulEq = str.find('=');
            if (ulEq == std::string::npos) {
                strError = "expected 'key = value'";
            } else if (strSection.empty()) {
                strError = "key outside a section";
            } else {
                std::string strKey = PKG_Lower(PKG_Trim(str.substr(0, ulEq)));
                std::string strValue = PKG_Trim(str.substr(ulEq + 1));
                std::string strSeen = strSection + "." + strKey;
                for (const std::string &s : vstrSeen) {
                    if (s == strSeen) {
                        strError = "key '" + strKey + "' given twice";
                    }
                }
                vstrSeen.push_back(strSeen);
                // A repeated key is not applied. The setter's return value can be ignored because
                // its failures also fill strError, which is tested below.
                if (strError.empty()) {
                    (void)PKG_SetValue(pstDesc, strSection, ulIndex, strKey, strValue, strBaseDir, &strError);
                }
            }
        }
        if (!strError.empty()) {
            *pstrError = "line " + std::to_string(iLine) + ": " + strError;
            return PKG_ERR_FAIL;
        }
    }
    return PKG_OK;
}

// Applies one override such as "entry.3.size=4K", which splits into section "entry.3", key "size"
// and value "4K".
int PKG_SetDescValue(PKG_DESC_S *pstDesc, const std::string &strAssign, const std::string &strBaseDir,
                     std::string *pstrError)
{
    size_t ulEq = strAssign.find('=');
    std::string strPath = ulEq == std::string::npos ? std::string() : PKG_Lower(PKG_Trim(strAssign.substr(0, ulEq)));
    // The last dot separates the key, since the section may hold one itself. Dots in the value do
    // not matter, because strPath ends before the '='.
    size_t ulDot = strPath.rfind('.');
    if (ulEq == std::string::npos || ulDot == std::string::npos) {
        *pstrError = "expected section.key=value, got '" + strAssign + "'";
        return PKG_ERR_FAIL;
    }
    uint32_t ulIndex = 0;
    std::string strSection = PKG_SectionName(strPath.substr(0, ulDot), &ulIndex);
    if (strSection.empty()) {
        *pstrError = "unknown section in '" + strAssign + "'";
        return PKG_ERR_FAIL;
    }
    return PKG_SetValue(pstDesc, strSection, ulIndex, strPath.substr(ulDot + 1), PKG_Trim(strAssign.substr(ulEq + 1)),
                        strBaseDir, pstrError);
}

int PKG_ReadDesc(const char *pszPath, PKG_DESC_S *pstDesc)
{
    std::ifstream stFile(pszPath, std::ios::binary);
    if (!stFile) {
        fprintf(stderr, "mkpackage: cannot open description %s\n", pszPath);
        return PKG_ERR_OPEN;
    }
    std::stringstream stText;
    stText << stFile.rdbuf();
    std::string strPath(pszPath);
    size_t ulSlash = strPath.rfind('/');
    // A bare file name has no directory part, so relative entry paths start from the current
    // directory.
    std::string strBase = ulSlash == std::string::npos ? std::string(".") : strPath.substr(0, ulSlash);
    // A description directly under the root, such as "/a.ini", leaves nothing before the slash.
    // PKG_JoinPath would take an empty base as no base at all.
    if (strBase.empty()) {
        strBase = "/";
    }
    std::string strError;
    if (PKG_ParseDesc(stText.str(), strBase, pstDesc, &strError) != PKG_OK) {
        fprintf(stderr, "mkpackage: %s: %s\n", pszPath, strError.c_str());
        return PKG_ERR_FAIL;
    }
    return PKG_OK;
}
