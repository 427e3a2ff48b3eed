// Placeholder until the HTTP download is built.
#include "engine.h"

// The progress callback writes this record and DOWNLOAD_WriteStat copies it, both under
// g_mutexProgress. DOWNLOAD_WriteStat reads this object and no other.
DOWNLOAD_STAT_S g_stDownloadStat {};
