// Version ordering: whether a package's public version is newer than the installed one.
#ifndef VER_CMP_H
#define VER_CMP_H

#include <cstdint>

// What an L or C part of a version says.
enum : uint64_t {
    VER_KIND_NONE = 0, // neither part
    VER_KIND_L = 1,    // an L part, with or without a C part after it
    VER_KIND_C = 2,    // a C part without an L part before it
};

struct VER_LC_S {
    uint64_t ulKind;
    char acLimit[2]; // the two characters of the L part
    char acPad[6];   // zero: acLimit reads as a text of two characters
};
static_assert(sizeof(VER_LC_S) == 16, "L/C record is 16 bytes");

#define VER_VALUE_LEN 9  // value digits
#define VER_VALUE_SIZE 10
#define VER_TYPE_SIZE 7  // five or six type characters and the end mark

// 1 the image version is newer (or either text ends in 'T'); 0 equal, a text invalid, or the board
// has a C part that the image lacks; -1 older, other type, the board's L limit, or a missing text.
[[nodiscard]] int VER_Compare(const char *pszImgVersion, const char *pszBoardVersion);

// Parses a text in the 5-wide or the 6-wide form (*piForm 0 or 1). 1 valid, 0 invalid.
[[nodiscard]] int VER_ParseVersion(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC,
                                   int *piForm);
[[nodiscard]] int VER_ParseVersion5(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC);
[[nodiscard]] int VER_ParseVersion6(const char *pszVersion, char *pszValue, char *pszType, VER_LC_S *pstLC);

// The text after an L part's two characters: 1 when it is the end or a C part (copied), else 0.
[[nodiscard]] int VER_ParseAfterL5(const char *pszRest, char *pszValue, char *pszType);
[[nodiscard]] int VER_ParseAfterL6(const char *pszRest, char *pszValue, char *pszType);

// The text after a C part's 'C': three characters to the type, two to value digits 7-8.
void VER_CopyCPart5(const char *pszRest, char *pszValue, char *pszType);
void VER_CopyCPart6(const char *pszRest, char *pszValue, char *pszType);

// -1 when the types differ within iTypeWidth characters; else 1, -1 or 0 as the values compare.
[[nodiscard]] int VER_CompareFields(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                                    const char *pszBoardValue, int iTypeWidth, int iValueWidth);

#endif
