/*
 * A long-running service of the simulated device (core, daemon, httpd,
 * postgres). It is installed under each service's name, so that its process
 * name, argv[0] and executable all carry that name, and does nothing but wait
 * until a signal ends it.
 *
 *   NAME [PIDFILE]
 *
 * With PIDFILE, its process number is written there first (the database's
 * postmaster.pid).
 */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc > 1) {
        FILE *f = fopen(argv[1], "w");
        if (f) {
            fprintf(f, "%ld\n", (long)getpid());
            fclose(f);
        }
    }
    for (;;)
        pause();
}
