// Shared pieces of the fuzz targets: a scratch directory of the process, files in it, the shell-command
// guard and the splitting of an input into command-line words.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Points the shell runner at a hook that runs nothing and makes the process's scratch directory. Every
// target calls it once from LLVMFuzzerInitialize.
void FUZZ_Setup();

// A path inside the scratch directory (the directory itself for an empty name).
std::string FUZZ_Path(const char *pszName);

// Replaces the file's contents; aborts when that fails (the target could not go on meaningfully).
void FUZZ_WriteFile(const std::string &strPath, const uint8_t *pucData, size_t ulLen);
void FUZZ_WriteFile(const std::string &strPath, const std::string &strData);
std::vector<uint8_t> FUZZ_ReadFile(const std::string &strPath);

// Reports a broken property of the code under test and stops the process, so that the fuzzer keeps
// the input.
[[noreturn]] void FUZZ_Fail(const char *pszWhat);
#define FUZZ_CHECK(cond)                                                                                    \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            FUZZ_Fail(#cond);                                                                               \
        }                                                                                                   \
    } while (0)

// The text before the first zero byte of the input and the bytes after it (empty when there is none).
struct FUZZ_SPLIT_S {
    std::string strText;
    std::vector<uint8_t> vucRest;
};
FUZZ_SPLIT_S FUZZ_SplitAtZero(const uint8_t *pucData, size_t ulLen);

// Command-line words: the text split at line ends, at most ulMax words.
std::vector<std::string> FUZZ_Words(const std::string &strText, size_t ulMax);

// An argv array over words (argv[argc] is nullptr); it stays valid while the words do.
std::vector<char *> FUZZ_Argv(std::vector<std::string> &vstrWords);

// Which of four files a file word stands for: the index of the word among the four names, else a hash
// of the word modulo 4.
size_t FUZZ_Choice(const std::string &strWord, const std::array<const char *, 4> &apszNames);

// The plain decimal value of a word made only of 1 to 18 digits; false for any other word.
bool FUZZ_PlainNumber(const std::string &strWord, uint64_t *pulValue);

#endif
