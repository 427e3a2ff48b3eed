// The image loop: the steps of a run, the records that travel with a step, the hard link that keeps
// the package while the packaged updater runs, and the success report.
#ifndef IMAGE_LOOP_H
#define IMAGE_LOOP_H

#include "update.h"

#include <cstddef>
#include <cstdint>

#define UPDATE_IMAGE_TYPE_NUM 12
#define UPDATE_LINK_NAME_LEN 513
#define UPDATE_ALL_STEP_NAME "All.bin" // the step of the board's "all" set

// The task record of a run, handed by the image loop to the per-run driver step by step.
struct UPDATE_TASK_S {
    UPDATE_OPTION_S *pstOption;   // the run's options record
    uint64_t ulTaskMask;          // image bits of the current step (+ UPDATE_TYPE_UPDATER in a fresh run)
    const char *pszImageName;     // "All.bin" or a name of g_apszImageTypeName
    const char *pszBinFile;       // path of the package "Program.bin"
    UPDATE_FILE_S *pstFileStruct; // the package's entry table
    uint64_t ulFileNum;           // entries in pstFileStruct; an index at or past it is no entry
    uint32_t ulHeadCrc;           // the package's expected CRC
    const uint8_t *pucHeadDigSig; // the 32-byte signed head digest
};

// The hard-link record of one step.
struct UPDATE_LINK_S {
    char szLinkName[UPDATE_LINK_NAME_LEN]; // "%s/ln%s": package directory, step name
    char szBinName[UPDATE_LINK_NAME_LEN];  // "%s/%s": package directory, "Program.bin"
    int32_t iLinked;                       // 1 when the step made the link and must rename it back
};

// Image-type names by the bit number of the UPDATE_TYPE_* bit.
extern const char *const g_apszImageTypeName[UPDATE_IMAGE_TYPE_NUM];

// True when the request covers exactly the board's "all" set.
[[nodiscard]] bool UPDATE_IsAllRequest(uint64_t ulRequest);

// Runs the steps of the run: "All.bin" for the board's "all" set, then each further image in ascending
// bit order. 0 when every step succeeded (or there was none), else the result of the first failed step.
[[nodiscard]] int UPDATE_UpdateByMask(UPDATE_TASK_S *pstTask);

// Runs one step through the per-run driver and renames the step's hard link back; the driver's result.
[[nodiscard]] int UPDATE_UpdateOne(UPDATE_TASK_S *pstTask);

// The name of a step's hard link: "%s/ln%s" with the package directory and the step name, into a field
// of ulSize bytes. 0, or -1 when it does not fit.
[[nodiscard]] int UPDATE_FormatStepLink(char *pszLink, size_t ulSize, const char *pszDir, const char *pszStep);

// Makes the hard link szLinkName to szBinName: 0, or -1 when it cannot be made.
[[nodiscard]] int UPDATE_CreateLink(const UPDATE_LINK_S *pstLink);

// Prints the success lines of a run that is not fresh.
void UPDATE_ReportSuccess(const UPDATE_OPTION_S *pstOption);

// How one road verifies a package before anything of it is unpacked, deciphered, run or written, and
// how it reports a refusal; each road keeps its own words and results.
struct UPDATE_VERIFY_S {
    const char *pszBinFile;           // the package
    uint32_t ulHeadCrc;               // expected CRC from the version head
    const uint8_t *pucHeadDigSig;     // the signed head digest; nullptr when it could not be taken
    bool bCheckCrc;                   // the CRC is compared (under -force only on the -check road)
    bool bNotifyEnd;                  // a CRC or entry refusal reports the end of the run itself
    const char *pszLineEnd;           // "" or "\n" after the road's refusal messages
};

// The verification sequence shared by the worker's -check road, the per-run driver and stage 1: the
// CRC (when asked), then the signatures. A refused package is logged, the temporary files are removed
// and the end is reported (always for the signature, as asked for the CRC). 0, UPDATE_ERR_CRC or
// UPDATE_ERR_DIGSIG.
[[nodiscard]] int UPDATE_VerifyPackage(const UPDATE_VERIFY_S *pstVerify);

// The entry-bounds check of a verified package with the same clean-up and report; 0 or its result.
[[nodiscard]] int UPDATE_VerifyEntries(const UPDATE_VERIFY_S *pstVerify, const UPDATE_FILE_S *pstFileStruct,
                                       uint64_t ulFileNum);

// The per-run driver: one step of the image loop. 0, or the failure code of the step.
[[nodiscard]] int UPDATE_UpdateImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink);

// The room pass of an installation step (ulStepMask, on the device model pszBoardType): every image the
// step writes from the package is held against its partition by the writers' room rule before the
// first partition is touched. 0 when all fit or cannot be compared; -1, with the image and both sizes
// told, when one does not: the step then writes none of them.
[[nodiscard]] int UPDATE_CheckStepRoom(const UPDATE_TASK_S *pstTask, uint64_t ulStepMask, const char *pszBoardType);

// Tests replace the per-run driver that the loop calls (nullptr restores UPDATE_UpdateImages).
using UPDATE_IMAGES_PF = int (*)(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink);
void UPDATE_SetImagesHook(UPDATE_IMAGES_PF pfnDriver);

#endif
