// Version ordering: a positional grammar turns a version text into a type, a value and an L/C kind;
// two versions of the same type are ordered by their values.
#define UPDATE_LOG_UNIT "ver_cmp"
#include "update_log.h"
#include "ver_cmp.h"

#include <cstring>

namespace {
// The character at position i, or the end mark when the text ends before it.
char VER_At(const char *pszText, size_t i)
{
    // Walking from the start keeps the read inside the string for any i, so the parsers can ask
    // for fixed positions of a short text without checking its length.
    for (size_t j = 0; j < i; ++j) {
        if (pszText[j] == '\0') {
            return '\0';
        }
    }
    return pszText[i];
}

// The text from position n on; the end of the text when it is shorter.
const char *VER_Skip(const char *pszText, size_t n)
{
    for (size_t j = 0; j < n && *pszText != '\0'; ++j) {
        ++pszText;
    }
    return pszText;
}

// Value digit 0 from the version's first letter; '\0' for a letter outside the table.
char VER_LetterDigit(char cLetter)
{
    // The digits set the order of the letters: D, A, T, C, then B and R as equals, then E and F as
    // equals. This digit leads the value and so outweighs the rest of it.
    switch (cLetter) {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return '\0';
    }
}

// The end of the text counts as a mark, since the P, L and C parts may all be absent.
bool VER_IsMark(char c) { return c == 'P' || c == 'L' || c == 'C' || c == '\0'; }

using VER_COPY_C_PF = void (*)(const char *, char *, char *);
using VER_AFTER_L_PF = int (*)(const char *, char *, char *);

// One form of the grammar: uiHead type-head characters after the letter, the first mark at
// uiHead + 3.
int VER_ParseForm(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC, size_t ulHead,
                  VER_COPY_C_PF pfnCopyC, VER_AFTER_L_PF pfnAfterL)
{
    // With ulHead 2, "B1203P04L05C12345" splits into B, type head 12, value 03, P 04, L 05 and C
    // 123 45. The value is "403040545" (4 for B, then 03, 04, 05, 45) and the type is "12123".
    // Parts that are absent keep '0', so "B1203" gives "403000000" and "12000".
    memset(pstLC, 0, sizeof(*pstLC));
    memcpy(pszValue, "000000000", VER_VALUE_SIZE);
    memset(pszType, '0', ulHead + 3);
    pszType[ulHead + 3] = '\0';

    char cDigit = VER_LetterDigit(VER_At(pszVersion, 0));
    if (cDigit == '\0') {
        return 0;
    }
    pszValue[0] = cDigit;
    for (size_t i = 0; i < ulHead; ++i) {
        pszType[i] = VER_At(pszVersion, 1 + i);
    }
    // The characters are not checked to be digits. A text that ends inside a field stores the end
    // mark there, and the later strncmp stops at it.
    pszValue[1] = VER_At(pszVersion, ulHead + 1);
    pszValue[2] = VER_At(pszVersion, ulHead + 2);

    size_t ulPos = ulHead + 3;
    char cMark = VER_At(pszVersion, ulPos);
    // The P part is optional and takes three characters. After it an L, a C or the end must
    // follow; a second P is refused.
    if (cMark == 'P') {
        pszValue[3] = VER_At(pszVersion, ulPos + 1);
        pszValue[4] = VER_At(pszVersion, ulPos + 2);
        ulPos += 3;
        cMark = VER_At(pszVersion, ulPos);
        if (cMark != 'L' && cMark != 'C' && cMark != '\0') {
            return 0;
        }
    }
    switch (cMark) {
    case '\0':
        return 1;
    case 'C':
        pfnCopyC(VER_Skip(pszVersion, ulPos + 1), pszValue, pszType);
        pstLC->ulKind = VER_KIND_C;
        return 1;
    case 'L':
        // The two L characters go into the value for ordering and into acLimit for the limit rule
        // in VER_Compare. The kind stays L even when a C part follows.
        pszValue[5] = pstLC->acLimit[0] = VER_At(pszVersion, ulPos + 1);
        pszValue[6] = pstLC->acLimit[1] = VER_At(pszVersion, ulPos + 2);
        pstLC->ulKind = VER_KIND_L;
        return pfnAfterL(VER_Skip(pszVersion, ulPos + 3), pszValue, pszType);
    default:
        return 0;
    }
}
} // namespace

// The C part is three type characters and two value characters. The type ones go in from index 2,
// right after this form's two head characters; VER_CopyCPart6 starts at 3 for the same reason.
void VER_CopyCPart5(const char *pszRest, char *pszValue, char *pszType)
{
    for (size_t i = 0; i < 3; ++i) {
        pszType[2 + i] = VER_At(pszRest, i);
    }
    pszValue[7] = VER_At(pszRest, 3);
    pszValue[8] = VER_At(pszRest, 4);
}

void VER_CopyCPart6(const char *pszRest, char *pszValue, char *pszType)
{
    for (size_t i = 0; i < 3; ++i) {
        pszType[3 + i] = VER_At(pszRest, i);
    }
    pszValue[7] = VER_At(pszRest, 3);
    pszValue[8] = VER_At(pszRest, 4);
}

// After the L part the text must end or go on with C; anything else makes the whole version
// invalid.
int VER_ParseAfterL5(const char *pszRest, char *pszValue, char *pszType)
{
    if (pszRest[0] == '\0') {
        return 1;
    }
    if (pszRest[0] == 'C') {
        VER_CopyCPart5(pszRest + 1, pszValue, pszType);
        return 1;
    }
    return 0;
}

int VER_ParseAfterL6(const char *pszRest, char *pszValue, char *pszType)
{
    if (pszRest[0] == '\0') {
        return 1;
    }
    if (pszRest[0] == 'C') {
        VER_CopyCPart6(pszRest + 1, pszValue, pszType);
        return 1;
    }
    return 0;
}

int VER_ParseVersion5(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC)
{
    return VER_ParseForm(pszVersion, pszValue, pszType, pstLC, 2, VER_CopyCPart5, VER_ParseAfterL5);
}

int VER_ParseVersion6(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC)
{
    return VER_ParseForm(pszVersion, pszValue, pszType, pstLC, 3, VER_CopyCPart6, VER_ParseAfterL6);
}

// The position of the first mark selects the form: index 5 for the five-character type, index 6
// for the six-character one. "B12303P04" has '3' at 5 and P at 6, so it gives type "123000", value
// "403040000" and form 1. Index 5 is tried first, and a text shorter than that also lands there
// because its end counts as a mark.
int VER_ParseVersion(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC, int *piForm)
{
    memset(pstLC, 0, sizeof(*pstLC));
    *piForm = 0;
    if (VER_IsMark(VER_At(pszVersion, 5))) {
        return VER_ParseVersion5(pszVersion, pszValue, pszType, pstLC);
    }
    if (VER_IsMark(VER_At(pszVersion, 6))) {
        *piForm = 1;
        return VER_ParseVersion6(pszVersion, pszValue, pszType, pstLC);
    }
    return 0;
}

// Values are compared as text, which orders them correctly because each part has a fixed place and
// width. A result of -1 means either different types or a lower image value.
int VER_CompareFields(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                      const char *pszBoardValue, int iTypeWidth, int iValueWidth)
{
    if (strncmp(pszImgType, pszBoardType, static_cast<size_t>(iTypeWidth)) != 0) {
        return -1;
    }
    int iCmp = strncmp(pszImgValue, pszBoardValue, static_cast<size_t>(iValueWidth));
    return iCmp > 0 ? 1 : (iCmp < 0 ? -1 : 0);
}

// Gives 1 for a higher image, -1 for a lower or refused one and 0 for equal values. 0 also stands
// for a version that does not parse and for the C rule below, so it does not prove equality.
int VER_Compare(const char *pszImgVersion, const char *pszBoardVersion)
{
    if (pszImgVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    size_t ulImgLen = strlen(pszImgVersion);
    size_t ulBoardLen = strlen(pszBoardVersion);
    // A trailing T on either side decides before parsing, so such a text need not fit the grammar.
    // The length tests keep an empty string from being indexed before its start.
    if ((ulImgLen > 0 && pszImgVersion[ulImgLen - 1] == 'T') ||
        (ulBoardLen > 0 && pszBoardVersion[ulBoardLen - 1] == 'T')) {
        return 1;
    }

    char szImgValue[VER_VALUE_SIZE];
    char szImgType[VER_TYPE_SIZE];
    VER_LC_S stImgLC {};
    int iImgForm = 0;
    if (VER_ParseVersion(pszImgVersion, szImgValue, szImgType, &stImgLC, &iImgForm) == 0) {
        UPDATE_LOG("Invalid img version %s\n", pszImgVersion);
        return 0;
    }
    char szBoardValue[VER_VALUE_SIZE];
    char szBoardType[VER_TYPE_SIZE];
    VER_LC_S stBoardLC {};
    int iBoardForm = 0;
    if (VER_ParseVersion(pszBoardVersion, szBoardValue, szBoardType, &stBoardLC, &iBoardForm) == 0) {
        UPDATE_LOG("Invalid board version %s\n", pszBoardVersion);
        return 0;
    }
    UPDATE_LOG("Image version %s (Type %s, Value %s, L/C %d), Board version %s (Type %s, Value %s, L/C %d)\n",
               pszImgVersion, szImgType, szImgValue, static_cast<int>(stImgLC.ulKind), pszBoardVersion, szBoardType,
               szBoardValue, static_cast<int>(stBoardLC.ulKind));

    // A board of kind C takes part in the comparison only with an image of kind C. An image with
    // an L part counts as L here even if it ends in a C part.
    if (stImgLC.ulKind != VER_KIND_C && stBoardLC.ulKind == VER_KIND_C) {
        return 0;
    }
    int iTypeWidth = iBoardForm == 0 ? 5 : 6;
    // From L70 on, the board refuses an image with neither an L nor a C part, whatever the values:
    // "B1204" against "B1203L70" gives -1 although its value is higher. With "B1203L69" the
    // comparison goes on and gives 1.
    if (stBoardLC.ulKind == VER_KIND_L && stImgLC.ulKind == VER_KIND_NONE &&
        strncmp(stBoardLC.acLimit, "70", 2) >= 0) {
        char szLimit[3] = {stBoardLC.acLimit[0], stBoardLC.acLimit[1], '\0'};
        UPDATE_LOG("Board version limit update L%s\n", szLimit);
        return -1;
    }
    // Image "B1203P05" against board "B1203P04" compares type "12000" with itself, then
    // "403050000" with "403040000", and gives 1.
    return VER_CompareFields(szImgType, szBoardType, szImgValue, szBoardValue, iTypeWidth, VER_VALUE_LEN);
}
