/*
 * libdriver.so of the simulated device: the driver entry DRV_SysCtl.
 *
 * The request record is 12 bytes: byte 0 is zero, bytes 4 to 11 hold the
 * address of a 256-byte reply buffer. The answers come from files of the
 * device, so that each test sets its own:
 *
 *   0x1401  board identity character   /etc/sim/boardid
 *   0x1402  hardware (PCB) type letter /etc/sim/hwtype
 *
 * The first character of the file is the answer. A missing or empty file, or
 * any other request, makes the call fail (-1). Every call is appended to the
 * device's call log as "DRV_SysCtl 0xREQUEST".
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifndef SIM_CALL_LOG
#define SIM_CALL_LOG "/var/sim/calls.log"
#endif

#define DRV_REQ_BOARD_ID 0x1401
#define DRV_REQ_HW_TYPE 0x1402

static void log_call(int request)
{
    char line[64];
    int n = snprintf(line, sizeof line, "DRV_SysCtl 0x%x\n", (unsigned)request);
    int fd = open(SIM_CALL_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)n);
        (void)w;
        close(fd);
    }
}

static int read_answer(const char *path, unsigned char *answer)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t r = read(fd, answer, 1);
    close(fd);
    return (r == 1 && *answer != '\n') ? 0 : -1;
}

__attribute__((visibility("default"))) int DRV_SysCtl(int request, void *record)
{
    log_call(request);
    if (record == NULL)
        return -1;
    unsigned char *reply = NULL;
    memcpy(&reply, (unsigned char *)record + 4, sizeof reply);
    if (reply == NULL)
        return -1;

    const char *path;
    switch (request) {
    case DRV_REQ_BOARD_ID:
        path = "/etc/sim/boardid";
        break;
    case DRV_REQ_HW_TYPE:
        path = "/etc/sim/hwtype";
        break;
    default:
        return -1;
    }
    unsigned char answer;
    if (read_answer(path, &answer) != 0)
        return -1;
    reply[0] = answer;
    return 0;
}
