/*
 * Runs a command as another user inside the simulated device, with no groups
 * of its own but the user's number as its group:
 *
 *   e2e_asuser UID CMD [ARG...]
 *
 * Linked statically, so that it runs in the device as it is copied there.
 */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: e2e_asuser UID CMD [ARG...]\n");
        return 2;
    }
    const uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
    if (setgroups(0, NULL) != 0 || setgid((gid_t)uid) != 0 || setuid(uid) != 0) {
        perror("e2e_asuser");
        return 125;
    }
    execvp(argv[2], argv + 2);
    perror("e2e_asuser: exec");
    return 127;
}
