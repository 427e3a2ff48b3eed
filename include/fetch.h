// Package fetch (TFTP, FTP, HTTP or a local directory) and the read of the package's head.
#ifndef FETCH_H
#define FETCH_H

#include "update_log.h"

#include <cstddef>
#include <cstdint>

#define UPDATE_LOCAL_PACKAGE "/tmp/Program.bin"
#define UPDATE_FETCH_TRIES 3
#define UPDATE_TFTP_BLOCK_SIZE 8192
#define UPDATE_FETCH_CMD_LEN 512

// A fetch command line and its shown twin, the same line with the mask as the FTP password's value: the
// form in which the run log and the runner's messages name it. The twin has room for the mask whatever
// the password's length (a quoted password takes at least its two quotes), so it is there whenever the
// command is.
struct UPDATE_FETCH_CMD_S {
    char szCmd[UPDATE_FETCH_CMD_LEN];
    char szShown[UPDATE_FETCH_CMD_LEN + sizeof(UPDATE_PASSWORD_MASK)];
};

// Builds the TFTP or FTP client line that gets pszRemoteName from the server pszRemote into pszLocal,
// after "mkdir -p pszStaging;" when the tool's staging folder is given (nullptr: none). A line that
// does not fit leaves both lines empty and gives UPDATE_ERR_FAIL; another transfer type gives two
// empty lines.
[[nodiscard]] int UPDATE_FormatFetchCmd(uint16_t usTransType, const char *pszStaging, const char *pszRemote,
                                        const char *pszUser, const char *pszPassword, const char *pszLocal,
                                        const char *pszRemoteName, UPDATE_FETCH_CMD_S *pstCmd);

// Runs the fetch line pstCmd (TFTP or FTP, into pszLocal) up to iTries times, with a pause of one
// second after each failed try, the last included. Before each try pszLocal is made afresh (nullptr: a
// line that fetches nothing, nothing is made): the client then writes into this run's own file, which in
// the sticky /tmp no other user can remove or replace, never through a file or link that stood at the
// name, also after a failed try whose client removed what it had written. A file that cannot be made
// fails that try without running the line. 0 when a try succeeded, else UPDATE_ERR_FAIL.
[[nodiscard]] int UPDATE_RunFetchTries(const UPDATE_FETCH_CMD_S *pstCmd, const char *pszLocal, int iTries);
// What makes the local file afresh before a try: 0, or -1 with errno set. Tests replace it with a hook
// (nullptr restores the real one).
using UPDATE_FETCH_TARGET_PF = int (*)(const char *pszLocal);
void UPDATE_SetFetchTargetHook(UPDATE_FETCH_TARGET_PF pfnMake);

// Whether /tmp/Program.bin is a package that the URL transfer takes as it is, without a download: one
// that nobody but the running user can change or replace (UPDATE_IsPrivatePackage).
[[nodiscard]] bool UPDATE_HasOwnDownload();

[[nodiscard]] int UPDATE_BuildFetchCmd(uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                       const char *pszPassword, const char *pszRemoteName, const char *pszUrl,
                                       UPDATE_FETCH_CMD_S *pstCmd);
[[nodiscard]] int UPDATE_FetchPackage(uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl);
// Fetches the package, stages the package pszBinFile (UPDATE_StagePackage: the field then names the file
// that the run reads from here on) and reads its version head (256 bytes), compatibility list (1,280
// bytes) and the 32-byte digest signed in its signature block.
[[nodiscard]] int UPDATE_FetchImageHead(uint16_t usTransType, uint16_t usForceFlag, uint16_t usCheckFlag,
                                        uint16_t usUpdateType, const char *pszRemote, const char *pszUser,
                                        const char *pszPassword, const char *pszRemoteName, const char *pszUrl,
                                        char *pszBinFile, char *pszHead, char *pszCompatList,
                                        unsigned char *pucHeadDigest);
// The head read of a package that is already in place (the second half of UPDATE_FetchImageHead, also
// used by stage 1). 0, -3 cannot be opened, -5 a read failed, -2 no memory, -1 no digest extracted.
[[nodiscard]] int UPDATE_ReadImageHead(const char *pszPackage, char *pszHead, char *pszCompatList,
                                       unsigned char *pucHeadDigest);

#endif
