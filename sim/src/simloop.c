/*
 * simloop: attaches disk image files to loop devices that clear themselves
 * when their last user goes away, then runs a command that keeps them open.
 *
 *   simloop MAPFILE IMAGE... -- COMMAND [ARG...]
 *
 * Every loop device is attached with LO_FLAGS_AUTOCLEAR and stays open in
 * this process, whose image is then replaced by COMMAND: the open
 * descriptors are inherited, so the devices live exactly as long as the
 * command (and whatever it leaves holding them, such as mounts of a mount
 * namespace that dies with it). No loop device outlives the simulated device,
 * even when the harness is killed.
 *
 * MAPFILE receives one line per image: "IMAGE MAJOR MINOR /dev/loopN FD", FD
 * being the descriptor that holds the device open.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int attach(const char *image, FILE *map)
{
    int img = open(image, O_RDWR | O_CLOEXEC);
    if (img < 0) {
        fprintf(stderr, "simloop: %s: %s\n", image, strerror(errno));
        return -1;
    }
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        fprintf(stderr, "simloop: /dev/loop-control: %s\n", strerror(errno));
        close(img);
        return -1;
    }
    /* Devices run side by side with others that want a loop device too: the
     * free one may be taken between the two calls, or its node may not be
     * there yet. Try again for a while, with a short pause. */
    int last = 0;
    for (int tries = 0; tries < 2000; tries++) {
        if (tries > 0)
            usleep(1000 + (useconds_t)(rand() % 4000));
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            fprintf(stderr, "simloop: no free loop device: %s\n", strerror(errno));
            break;
        }
        char dev[32];
        snprintf(dev, sizeof dev, "/dev/loop%d", n);
        /* Not close-on-exec: the command inherits it and keeps the device. */
        int fd = open(dev, O_RDWR);
        if (fd < 0) {
            last = errno;
            if (errno == ENOENT || errno == ENXIO)
                continue;
            fprintf(stderr, "simloop: %s: %s\n", dev, strerror(errno));
            break;
        }
        struct loop_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.fd = (unsigned)img;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        strncpy((char *)cfg.info.lo_file_name, image, LO_NAME_SIZE - 1);
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) < 0) {
            int e = errno;
            close(fd);
            last = e;
            if (e == EBUSY)
                continue; /* another device took it between the two calls */
            fprintf(stderr, "simloop: %s on %s: %s\n", image, dev, strerror(e));
            break;
        }
        /* The read-only flag of a loop device outlives its detachment: a device
         * whose programs set it (blockdev --setro) would hand it on to the next
         * user of the loop device. Every device starts with writable disks. */
        int ro = 0;
        if (ioctl(fd, BLKROSET, &ro) < 0) {
            fprintf(stderr, "simloop: %s: cannot make it writable: %s\n", dev, strerror(errno));
            close(fd);
            break;
        }
        struct stat st;
        if (fstat(fd, &st) < 0) {
            fprintf(stderr, "simloop: %s: %s\n", dev, strerror(errno));
            close(fd);
            break;
        }
        fprintf(map, "%s %u %u %s %d\n", image, major(st.st_rdev), minor(st.st_rdev), dev, fd);
        close(ctl);
        close(img);
        return fd;
    }
    if (last != 0)
        fprintf(stderr, "simloop: %s: no loop device could be had: %s\n", image, strerror(last));
    close(ctl);
    close(img);
    return -1;
}

int main(int argc, char **argv)
{
    srand((unsigned)getpid());
    if (argc < 4) {
        fprintf(stderr, "usage: simloop MAPFILE IMAGE... -- COMMAND [ARG...]\n");
        return 2;
    }
    int sep = 0;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            sep = i;
            break;
        }
    }
    if (sep == 0 || sep + 1 >= argc) {
        fprintf(stderr, "simloop: no command after --\n");
        return 2;
    }
    FILE *map = fopen(argv[1], "we");
    if (!map) {
        fprintf(stderr, "simloop: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (int i = 2; i < sep; i++) {
        if (attach(argv[i], map) < 0) {
            /* Devices attached so far clear themselves when this process ends. */
            fclose(map);
            return 1;
        }
    }
    if (fclose(map) != 0) {
        fprintf(stderr, "simloop: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    execvp(argv[sep + 1], argv + sep + 1);
    fprintf(stderr, "simloop: %s: %s\n", argv[sep + 1], strerror(errno));
    return 127;
}
