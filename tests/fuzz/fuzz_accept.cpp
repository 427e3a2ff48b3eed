// Package acceptance: UPDATE_CheckUpdateValid on a head and a compatibility list from the input, against
// one of a few devices whose model and version file are small scratch files made at start; with it
// UPDATE_GetHeadCrc, UPDATE_CheckCompatList and UPDATE_CheckInnerLine on the same texts. Head and list
// lie in blocks of exactly their areas' sizes, so any read or write past an area is seen.
//
// Input: device number, force flag, check flag, update type (two bytes, little-endian), the version
// head (256 bytes, zero-filled when the input is shorter), then the compatibility list.
#include "accept.h"
#include "devinfo.h"
#include "fuzz_common.h"
#include "update.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {
constexpr size_t FUZZ_FLAGS_LEN = 5;

struct FUZZ_DEVICE_S {
    const char *pszModel;   // first line of the board-type entry; nullptr: an empty entry
    const char *pszVersion; // the installed version file; nullptr: none
};

const std::string g_strLongModel = std::string(200, 'M') + "\n";
const std::string g_strLongVersion =
    "PUB: " + std::string(300, 'W') + "\nNEW:\nBUILD: 2024-01-02-03-04 10:11:12:13\n";

const std::array<FUZZ_DEVICE_S, 6> g_astDevice = {{
    {"RCX740-32\n", "PUB: ABC12\nNEW: V9\nINN: MBXQT710P204K01 V5.0.0\nBUILD: 2024-01-02 10:11:12\n"},
    {"RCX740-32\n", "PUB: B0102P01L75C12345\nINN: MBXQT710P204K70 V5\n"},
    {"NVR-Q900-16\n", "PUB: Q3B0102P02\nINN: MBXQT710P204K10 V1\n"},
    {"RCX740-32\n", nullptr},
    {g_strLongModel.c_str(), g_strLongVersion.c_str()},
    {nullptr, "PUB: B0102\n"},
}};

struct FUZZ_DEVICE_FILES_S {
    std::string strModel;
    std::string strVersion;
};
std::array<FUZZ_DEVICE_FILES_S, g_astDevice.size()> g_astFiles;
std::string g_strMissing;

void FUZZ_UseDevice(size_t ulDevice)
{
    // Every reader of the table is kept off the device's own entries, not only the two used here.
    const char *pszMissing = g_strMissing.c_str();
    g_stDevinfoPaths = {pszMissing, pszMissing, pszMissing, pszMissing, pszMissing, pszMissing,
                        pszMissing, pszMissing, pszMissing, pszMissing, pszMissing};
    g_stDevinfoPaths.pszBoardType = g_astFiles[ulDevice].strModel.c_str();
    g_stDevinfoPaths.pszVersionFile = g_astFiles[ulDevice].strVersion.c_str();
}

struct FUZZ_FREE_S {
    void operator()(void *pv) const { free(pv); }
};
using FUZZ_BLOCK_P = std::unique_ptr<char, FUZZ_FREE_S>;

enum FUZZ_END_E { FUZZ_BARE, FUZZ_TERMINATED };

// A block of exactly an area's size (and a terminator after it when asked) holding the input's bytes
// up to the area's size, the rest zero.
FUZZ_BLOCK_P FUZZ_Block(const uint8_t *pucData, size_t ulLen, size_t ulArea, FUZZ_END_E eEnd)
{
    char *pc = static_cast<char *>(calloc(ulArea + (eEnd == FUZZ_TERMINATED ? 1 : 0), 1));
    if (pc == nullptr) {
        abort();
    }
    memcpy(pc, pucData, std::min(ulLen, ulArea));
    return FUZZ_BLOCK_P(pc);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_Setup();
    g_strMissing = FUZZ_Path("missing");
    for (size_t i = 0; i < g_astDevice.size(); ++i) {
        g_astFiles[i].strModel = FUZZ_Path(("board_type" + std::to_string(i)).c_str());
        g_astFiles[i].strVersion = FUZZ_Path(("version" + std::to_string(i)).c_str());
        FUZZ_WriteFile(g_astFiles[i].strModel, g_astDevice[i].pszModel != nullptr ? g_astDevice[i].pszModel : "");
        if (g_astDevice[i].pszVersion != nullptr) {
            FUZZ_WriteFile(g_astFiles[i].strVersion, g_astDevice[i].pszVersion);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    uint8_t aucFlags[FUZZ_FLAGS_LEN] = {};
    memcpy(aucFlags, pucData, std::min(ulSize, sizeof(aucFlags)));
    size_t ulDevice = aucFlags[0] % g_astDevice.size();
    uint16_t usForceFlag = aucFlags[1];
    uint16_t usCheckFlag = aucFlags[2];
    uint16_t usUpdateType = static_cast<uint16_t>(aucFlags[3] | aucFlags[4] << 8);
    const uint8_t *pucRest = pucData + std::min(ulSize, FUZZ_FLAGS_LEN);
    size_t ulRest = ulSize - std::min(ulSize, FUZZ_FLAGS_LEN);
    size_t ulHead = std::min<size_t>(ulRest, UPDATE_HEAD_VERSION_LEN);
    const uint8_t *pucList = pucRest + ulHead;
    size_t ulList = ulRest - ulHead;
    FUZZ_UseDevice(ulDevice);

    // The CRC reader gets the head as the relocation reads it: the area and a terminator after it.
    FUZZ_BLOCK_P pszCrcHead = FUZZ_Block(pucRest, ulHead, UPDATE_HEAD_VERSION_LEN, FUZZ_TERMINATED);
    uint32_t ulCrc = UPDATE_GetHeadCrc(pszCrcHead.get());

    // The list check on its own, on the list as a text and the model from the input's head.
    {
        FUZZ_BLOCK_P pszList = FUZZ_Block(pucList, ulList, UPDATE_HEAD_COMPAT_LEN, FUZZ_TERMINATED);
        FUZZ_BLOCK_P pszModel = FUZZ_Block(pucRest, ulHead, UPDATE_HEAD_VERSION_LEN, FUZZ_TERMINATED);
        int iRet = UPDATE_CheckCompatList(pszList.get(), pszModel.get());
        FUZZ_CHECK(iRet == UPDATE_OK || iRet == UPDATE_ERR_FAIL);
        iRet = UPDATE_CheckInnerLine(pszModel.get(), pszCrcHead.get());
        FUZZ_CHECK(iRet == UPDATE_OK || iRet == UPDATE_ERR_FAIL);
    }

    // The whole acceptance on the areas as the package gives them, without terminators of their own;
    // the CRC reader finds the same in the bare area.
    FUZZ_BLOCK_P pszHead = FUZZ_Block(pucRest, ulHead, UPDATE_HEAD_VERSION_LEN, FUZZ_BARE);
    FUZZ_CHECK(UPDATE_GetHeadCrc(pszHead.get()) == ulCrc);
    FUZZ_BLOCK_P pszList = FUZZ_Block(pucList, ulList, UPDATE_HEAD_COMPAT_LEN, FUZZ_BARE);
    uint32_t ulValidCrc = 0;
    int iRet = UPDATE_CheckUpdateValid(usForceFlag, usCheckFlag, usUpdateType, pszHead.get(), pszList.get(),
                                       &ulValidCrc);
    FUZZ_CHECK(iRet == UPDATE_OK || iRet == UPDATE_ERR_VERSION || iRet == UPDATE_ERR_MODEL ||
               iRet == UPDATE_ERR_INNER_LINE);
    FUZZ_CHECK(memchr(g_szEncryptFlag, '\0', sizeof(g_szEncryptFlag)) != nullptr);
    FUZZ_CHECK(memchr(g_szKeyFactor, '\0', sizeof(g_szKeyFactor)) != nullptr);
    // Without a version file nothing is accepted.
    FUZZ_CHECK(g_astDevice[ulDevice].pszVersion != nullptr || iRet == UPDATE_ERR_VERSION);
    // Both readers of the head find the same expected CRC (once the head has been read at all).
    if (g_astDevice[ulDevice].pszVersion != nullptr) {
        FUZZ_CHECK(ulValidCrc == ulCrc);
    }
    return 0;
}
