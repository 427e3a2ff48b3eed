// Device preparation and housekeeping around an update: tools moved to RAM, service stop, clean-up of
// temporary files, the confirmation prompt and the update history log.
#ifndef HOUSEKEEPING_H
#define HOUSEKEEPING_H

#include <cstddef>
#include <cstdint>

// The listing whose first line names the dynamic loader in /lib.
#define UPDATE_LOADER_LIST_CMD "ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $9}'"
// The update history log: records of three lines, the newest last.
#define UPDATE_RECORD_LOG_PATH "/var/runtime/log/update_record.log"
#define UPDATE_RECORD_LIMIT 9 // a log holding more records than this is cut before the next append
#define UPDATE_ANSWER_LEN 512

extern uint64_t g_ulServiceStopped;        // 1 once the services of this process were stopped
extern char g_szAnswer[UPDATE_ANSWER_LEN]; // the answer typed at the confirmation prompt

// Copies busybox, /usr/sbin, mmcwrite, libc, libcrypt and the dynamic loader to /var/cmdtmp, mounts the
// copies over their sources and clears modules and scripts out of /var/runtime. 0 when the loader was
// found (the copies and mounts were then attempted), -1 when not (nothing was run). pszListCmd is the
// listing that names the loader.
[[nodiscard]] int UPDATE_PrepareCmdTmp(const char *pszListCmd = UPDATE_LOADER_LIST_CMD);

// Stops the device's services and database; only the first call of the process does anything.
void UPDATE_StopServices();

// Removes the package fetched to /tmp, the instance guard's scratch file, /tmp/busybox, /tmp/update and
// the progress file.
void UPDATE_CleanTmpFiles();

// One update at a time: an exclusive lock on a file outside /tmp, taken before a run of the update applet
// relocates, fetches or changes anything, and held for as long as any process of the update runs. The
// relocated copy and the packaged updater inherit the locked descriptor (UPDATE_HandOnRunLock) and
// recognise it as theirs; a start that does not descend from the running update is refused.
// The folder is the command log's, which only root may write, on a file system of its own apart from
// /tmp (a full /tmp does not matter, and no other user can plant a file or a link there). The file is
// empty, readable and writable by root only (so that no other user can open it to hold the lock), and
// never opened through a link; whatever else stands at the name (a folder, a link, a FIFO, a file of
// another user, with other modes or more names) is replaced by such a file, which is then locked.
#define UPDATE_RUN_LOCK_PATH "/var/log/update.lock"
#define UPDATE_RUN_LOCK_BUSY 1 // another update holds the lock

// 0 when this process holds the lock (taken now, or inherited from the update that started it),
// UPDATE_RUN_LOCK_BUSY when another update holds it (or is making its file right now), -1 when no lock
// can be had (a line naming the file says why).
[[nodiscard]] int UPDATE_TakeRunLock(const char *pszPath = UPDATE_RUN_LOCK_PATH);

// Whether the locked descriptor is inherited by the programs this process starts from now on: on only
// for the execution of the relocated copy and for the command that runs the packaged updater, so that
// no other program started during the update (a service, a tool left running) keeps the lock.
void UPDATE_HandOnRunLock(bool bHandOn);

// Asks at the console before a boot-loader write: 0 only for the answers "yes" and "y". The terminal
// settings of standard input are restored before it returns.
[[nodiscard]] int UPDATE_ConfirmByUser();

// Puts back the terminal settings of a confirmation prompt that still waits for its answer (the run
// ends meanwhile); the prompt then leaves the terminal as it is. Nothing when no prompt holds it.
void UPDATE_RestoreTerminal();

// The boot modes in which the device is serviced, "usb" and "equip": a boot-loader write asks no
// question there and the BIOS is not updated. Reads the boot mode.
[[nodiscard]] bool FUNC_InUsbOrEquipMode();

// Before a boot-loader write: the warning, then, outside the "usb" and "equip" boot modes, the
// question. 0 to go on; -1 after a refusal, once pszQuitLine is logged (the roads end it alike but
// for the line end).
[[nodiscard]] int UPDATE_ConfirmUboot(const char *pszQuitLine);

// Reads an answer from standard input up to a carriage return into pszAnswer (ulSize bytes, at most
// ulSize - 1 characters are kept; more typed characters are dropped). Echoes what it keeps. When the
// input ends before the carriage return the answer is empty. Always 0.
int UPDATE_ReadAnswer(char *pszAnswer, size_t ulSize);

// Counts the records ("Previous" lines) of the history log; -1 when it cannot be opened (count untouched).
[[nodiscard]] int FUNC_CountRecords(const char *pszPath, uint32_t *pulCount);

// Cuts a history log of iCount records (above UPDATE_RECORD_LIMIT) to its last 27 lines; -1 and the file
// unchanged when it cannot be read or rewritten, or holds fewer lines than are to be dropped.
[[nodiscard]] int FUNC_TrimRecordLog(const char *pszPath, int iCount);

// The pauses of the device work (between write tries, after the service stop). Tests replace them with
// a hook (nullptr restores the real pause).
using FUNC_SLEEP_PF = void (*)(unsigned int uiSeconds);
void FUNC_SetSleepHook(FUNC_SLEEP_PF pfnSleep);
void FUNC_Sleep(unsigned int uiSeconds);

#endif
