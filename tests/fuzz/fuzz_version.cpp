// Version ordering: VER_Compare on two texts from the input (the package's and the device's), and the
// parsers on copies of exactly the text's size with output fields of exactly their declared size, so
// that any read or write past either end is seen.
#include "fuzz_common.h"
#include "ver_cmp.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {
struct FUZZ_FREE_S {
    void operator()(void *pv) const { free(pv); }
};
using FUZZ_TEXT_P = std::unique_ptr<char, FUZZ_FREE_S>;

FUZZ_TEXT_P FUZZ_Copy(const std::string &strText)
{
    char *psz = static_cast<char *>(malloc(strText.size() + 1));
    if (psz == nullptr) {
        abort();
    }
    memcpy(psz, strText.c_str(), strText.size() + 1);
    return FUZZ_TEXT_P(psz);
}

// The outputs of one parse, each in a block of its own declared size.
struct FUZZ_PARSED_S {
    FUZZ_TEXT_P pszValue{static_cast<char *>(malloc(VER_VALUE_SIZE))};
    FUZZ_TEXT_P pszType{static_cast<char *>(malloc(VER_TYPE_SIZE))};
    std::unique_ptr<VER_LC_S> pstLC{new VER_LC_S()};
};

void FUZZ_CheckParsed(int iRet, const FUZZ_PARSED_S &stOut, size_t ulTypeLen)
{
    FUZZ_CHECK(iRet == 0 || iRet == 1);
    if (iRet == 0) {
        return;
    }
    FUZZ_CHECK(memchr(stOut.pszValue.get(), '\0', VER_VALUE_SIZE) != nullptr);
    FUZZ_CHECK(memchr(stOut.pszType.get(), '\0', VER_TYPE_SIZE) != nullptr);
    FUZZ_CHECK(strlen(stOut.pszType.get()) <= ulTypeLen);
    FUZZ_CHECK(stOut.pstLC->ulKind == VER_KIND_NONE || stOut.pstLC->ulKind == VER_KIND_L ||
               stOut.pstLC->ulKind == VER_KIND_C);
}

void FUZZ_ParseAll(const std::string &strText)
{
    FUZZ_TEXT_P pszText = FUZZ_Copy(strText);
    {
        FUZZ_PARSED_S stOut;
        int iForm = -1;
        int iRet = VER_ParseVersion(pszText.get(), stOut.pszValue.get(), stOut.pszType.get(), stOut.pstLC.get(), &iForm);
        FUZZ_CHECK(iForm == 0 || iForm == 1);
        FUZZ_CheckParsed(iRet, stOut, iForm == 0 ? 5 : 6);
    }
    {
        FUZZ_PARSED_S stOut;
        FUZZ_CheckParsed(VER_ParseVersion5(pszText.get(), stOut.pszValue.get(), stOut.pszType.get(), stOut.pstLC.get()),
                         stOut, 5);
    }
    {
        FUZZ_PARSED_S stOut;
        FUZZ_CheckParsed(VER_ParseVersion6(pszText.get(), stOut.pszValue.get(), stOut.pszType.get(), stOut.pstLC.get()),
                         stOut, 6);
    }
    // The pieces after an L part, on fields filled as the parser fills them first.
    for (int iForm = 0; iForm < 2; ++iForm) {
        FUZZ_PARSED_S stOut;
        memcpy(stOut.pszValue.get(), "000000000", VER_VALUE_SIZE);
        memset(stOut.pszType.get(), '0', VER_TYPE_SIZE - 1);
        stOut.pszType.get()[iForm == 0 ? 5 : 6] = '\0';
        int iRet = iForm == 0 ? VER_ParseAfterL5(pszText.get(), stOut.pszValue.get(), stOut.pszType.get())
                              : VER_ParseAfterL6(pszText.get(), stOut.pszValue.get(), stOut.pszType.get());
        FUZZ_CHECK(iRet == 0 || iRet == 1);
        if (iForm == 0) {
            VER_CopyCPart5(pszText.get(), stOut.pszValue.get(), stOut.pszType.get());
        } else {
            VER_CopyCPart6(pszText.get(), stOut.pszValue.get(), stOut.pszType.get());
        }
        FUZZ_CHECK(stOut.pszValue.get()[VER_VALUE_LEN] == '\0');
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_Setup();
    return 0;
}

// Input: the package's version, a line end, the device's version.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    std::string strInput(reinterpret_cast<const char *>(pucData), ulSize);
    strInput = strInput.substr(0, strInput.find('\0'));
    size_t ulBreak = strInput.find('\n');
    std::string strImg = strInput.substr(0, ulBreak);
    std::string strBoard = ulBreak == std::string::npos ? std::string() : strInput.substr(ulBreak + 1);

    FUZZ_ParseAll(strImg);
    FUZZ_ParseAll(strBoard);

    FUZZ_TEXT_P pszImg = FUZZ_Copy(strImg);
    FUZZ_TEXT_P pszBoard = FUZZ_Copy(strBoard);
    int iCmp = VER_Compare(pszImg.get(), pszBoard.get());
    FUZZ_CHECK(iCmp >= -1 && iCmp <= 1);
    // A version is never newer than itself, unless it is a test build (the last 'T' rule).
    int iSelf = VER_Compare(pszImg.get(), pszImg.get());
    FUZZ_CHECK(iSelf <= 0 || (!strImg.empty() && strImg.back() == 'T'));
    FUZZ_CHECK(VER_Compare(nullptr, pszBoard.get()) == -1);
    FUZZ_CHECK(VER_Compare(pszImg.get(), nullptr) == -1);
    return 0;
}
