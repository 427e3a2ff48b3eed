// The run log, the shell-command runner and the one place where command lines are built.
//
// Each source file names its log unit before it includes this header:
//     #define UPDATE_LOG_UNIT "update_x86"
#ifndef UPDATE_LOG_H
#define UPDATE_LOG_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

// The run log and the second log that command lines feed through their own redirections.
#define UPDATE_RUN_LOG_PATH "/var/runtime/log/update.log"
#define UPDATE_CMD_LOG_PATH "/var/log/update.log"

extern FILE *g_pfUpdateLog; // open run log, or nullptr

// Writes one log line (prefix + message) to the run log when it is open and, when bConsole is set,
// the message alone to standard output. Both are flushed at once.
void UPDATE_LogWrite(bool bConsole, const char *pszUnit, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats the run-log prefix "%s %s[%s %d]" of the current local time into pszBuf.
void UPDATE_LogPrefix(char *pszBuf, size_t ulSize, const char *pszUnit, int iLine);

#define UPDATE_LOG(...) UPDATE_LogWrite(true, UPDATE_LOG_UNIT, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_FILE(...) UPDATE_LogWrite(false, UPDATE_LOG_UNIT, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Shell-command runner.
// ---------------------------------------------------------------------------

// Runs pszCmd through "/bin/sh -c" and waits for it. Results: -1 nothing ran (no command, the child
// could not be created or the wait failed), 0..255 the shell's exit status, 1..127 the signal number
// that ended the shell.
int FUNC_System(const char *pszCmd);

// The same, for a command line that carries a secret: pszShown is the line as the runner's messages
// name it (the command with the mask in the secret's place); pszCmd is what runs.
int FUNC_SystemShown(const char *pszCmd, const char *pszShown);

// Runs pszCmd, a line that writes pszFile through a shell redirection ("> /tmp/..."), once pszFile is
// the running user's own file with one name and the mode uiMode (FUNC_PrepareOwnFile): a link, a FIFO,
// a hard link or another user's file that stood at the name is removed first, so the redirection
// neither writes through it nor waits on it. When that cannot be done the line is not run: the run
// log says why, and the result is -1, as for a line that could not be run. Otherwise FUNC_System's.
int FUNC_SystemInto(const char *pszCmd, const char *pszFile, mode_t uiMode);

// Tests replace the runner with a hook that sees every command line instead of a shell (nullptr
// restores the real runner). The hook's result is FUNC_System's result.
using FUNC_SYSTEM_HOOK_PF = int (*)(const char *pszCmd);
void FUNC_SetSystemHook(FUNC_SYSTEM_HOOK_PF pfnHook);

// ---------------------------------------------------------------------------
// Building command lines.
// ---------------------------------------------------------------------------

// Quotes one word for the shell: the result is a single-quoted word that the shell reads back as
// exactly pszWord, whatever it holds (quotes, ;, $(), backticks, newlines, blanks, a leading '-').
std::string FUNC_Quote(const char *pszWord);
inline std::string FUNC_Quote(const std::string &strWord) { return FUNC_Quote(strWord.c_str()); }

// Formats a command line into pszBuf. A line that does not fit is never handed on cut short: the
// buffer is emptied, "command line too long" is logged and UPDATE_ERR_FAIL returned.
[[nodiscard]] int FUNC_FormatCmd(char *pszBuf, size_t ulSize, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// The FTP password never reaches a log or the console: a line that carries it is shown with this
// mask as the password's value, and nothing else of the line is changed.
// ---------------------------------------------------------------------------
#define UPDATE_PASSWORD_MASK "******"

#endif
