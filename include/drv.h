// The device's kernel entries and its driver library, as the tool uses them.
#ifndef DRV_H
#define DRV_H

#include "update.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Kernel entries, one line of text each.
// ---------------------------------------------------------------------------
#define UPDATE_PROC_BOARD_TYPE "/proc/board_type"             // device model name
#define UPDATE_PROC_UBOOT_REV "/proc/uboot_rev"               // boot-loader version
#define UPDATE_PROC_MAINCPLD_REV "/proc/maincpld_rev"         // decimal revision, negative: absent
#define UPDATE_PROC_BACKCPLD_REV "/proc/backcpld_rev"         // as above; "NO_BACK_CPLD": none
#define UPDATE_PROC_MCU_VERSION "/proc/mcu_version"           // decimal revision, negative: absent
#define UPDATE_PROC_ALARM_MCU_VERSION "/proc/alarm_mcu_verison" // (spelled so by the device)
#define UPDATE_PROC_BOOT_MODE "/proc/boot_mode"               // read directly, at most 7 characters
#define UPDATE_PROC_DISK_LIST "/proc/disk/global"             // disk list
#define UPDATE_PROC_ENV "/proc/env"                           // device identity values
#define UPDATE_PROC_BOARD_RESET "/proc/rmc/test"              // "echo r >" resets the board

// The disk list's SSD line, fourth word: the disk's device name (such as sda or mmcblk0).
#define UPDATE_DISK_NAME_FILE "/tmp/name"
#define UPDATE_DISK_NAME_CMD_FMT "cat " UPDATE_PROC_DISK_LIST " | grep -i SSD | awk '{print $4}' > %s"

// ---------------------------------------------------------------------------
// The driver library libdriver.so and its DRV_SysCtl.
// ---------------------------------------------------------------------------
#define UPDATE_DRV_LIBRARY "libdriver.so"
#define UPDATE_DRV_SYMBOL "DRV_SysCtl"

enum : unsigned int {
    UPDATE_DRV_REQ_BOARD_ID = 0x1401, // board identity character ('1')
    UPDATE_DRV_REQ_HW_TYPE = 0x1402,  // hardware (PCB) type letter ('A', 'B', 'C')
};

enum : size_t {
    UPDATE_DRV_REPLY_LEN = 256,
};

// The request record handed to DRV_SysCtl: byte 0 is 0, bytes 1 to 3 are not used, bytes 4 to 11 hold
// the address of the zero-filled reply buffer of UPDATE_DRV_REPLY_LEN bytes.
#pragma pack(push, 4)
struct DRV_SYSCTL_REQ_S {
    uint8_t ucChannel;
    uint8_t aucReserved[3];
    void *pvReply;
};
#pragma pack(pop)
static_assert(sizeof(void *) == 8, "the request record carries a 64-bit address");
static_assert(sizeof(DRV_SYSCTL_REQ_S) == 12 && offsetof(DRV_SYSCTL_REQ_S, pvReply) == 4,
              "driver request record layout");

// The library's entry, C linkage: 0 on success, anything else on failure.
extern "C" {
using DRV_SYSCTL_PF = int (*)(unsigned int uiRequest, void *pvRecord);
}

// Asks the driver one question and gives its one-character answer (the reply's first byte) in
// *pcAnswer. Result 0 on success; otherwise *pcAnswer is left as it was and the result is the driver's
// non-zero result, or UPDATE_ERR_FAIL when the device has no usable driver library (the library or its
// entry cannot be found at run time).
[[nodiscard]] int FUNC_DrvSysCtl(unsigned int uiRequest, char *pcAnswer);

// Tests point the lookup at another library file (nullptr restores UPDATE_DRV_LIBRARY).
void FUNC_SetDrvLibrary(const char *pszLibrary);

#endif
