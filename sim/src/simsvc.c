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
 *
 * Every signal starts at its default action and unblocked, as for a service
 * that the device's start-up runs: the harness starts the services from a
 * script in the background, and a shell that ignores SIGINT and SIGQUIT (a
 * background job without job control, nohup, a CI runner) would hand that on,
 * so that "pg_ctl stop -m fast" would find the database deaf to its SIGINT.
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static void reset_signals(void)
{
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP)
            (void)signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, NULL);
}

int main(int argc, char **argv)
{
    reset_signals();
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
