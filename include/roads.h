// The two roads that the command line starts outside the worker: the -debug road, which writes one
// plain image, and the -table road, which extracts the partition table.
#ifndef ROADS_H
#define ROADS_H

#include "update.h"

// ---------------------------------------------------------------------------
// The -debug road: one plain image fetched by TFTP or FTP and written to its partition.
// ---------------------------------------------------------------------------
[[nodiscard]] int UPDATE_DebugSingleImage(UPDATE_OPTION_S *pstOption);

// ---------------------------------------------------------------------------
// The -table road: the partition table that fits the model, out of the package.
// ---------------------------------------------------------------------------
struct UPDATE_TABLE_PATHS_S {
    const char *pszBinFile;   // "/tmp/Program.bin"
    const char *pszTableFile; // "/tmp/partition.img"
};
extern UPDATE_TABLE_PATHS_S g_stTablePaths;
extern const UPDATE_TABLE_PATHS_S g_stTableDefaultPaths;

// Extracts the partition-table entry that fits the device model. 0, or a failure code; its only
// caller, the command-line parser, ends the process with 0 whatever it returns.
int UPDATE_HandleTable();
// Copies the entry out of the package into the partition-table file. 0, or UPDATE_GetBinFile's code.
[[nodiscard]] int UPDATE_ReplaceTable(const UPDATE_FILE_S *pstFile, const char *pszBinFile);

#endif
