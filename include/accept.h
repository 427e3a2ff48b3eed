// Package acceptance: model list, product line and version order.
#ifndef ACCEPT_H
#define ACCEPT_H

#include <cstdint>

extern char g_szEncryptFlag[17]; // encryption marker of the package at hand ("ECI": enciphered)
extern char g_szKeyFactor[65];   // key factor of the package at hand: head fields 0, 2 and 4

// Accepts or refuses a package by its head and compatibility list (both split in place). Fills the
// expected CRC. Results: 0, UPDATE_ERR_VERSION, UPDATE_ERR_MODEL, UPDATE_ERR_INNER_LINE.
[[nodiscard]] int UPDATE_CheckUpdateValid(uint16_t usForceFlag, uint16_t usCheckFlag, uint16_t usUpdateType,
                                          char *pszHead, char *pszCompatList, uint32_t *pulHeadCrc);
// The expected CRC of a version head: field 3 read as a decimal number (at most 10 characters), low 32 bits.
[[nodiscard]] uint32_t UPDATE_GetHeadCrc(const char *pszHead);
[[nodiscard]] int UPDATE_CheckCompatList(char *pszCompatList, const char *pszBoardType);
[[nodiscard]] int UPDATE_CheckInnerLine(const char *pszLocalInner, const char *pszImageInner);

#endif
