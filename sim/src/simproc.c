/*
 * pidof and killall of the simulated device (one program, chosen by the name
 * it runs under).
 *
 * The device's /proc is a plain folder holding its kernel entries; the live
 * process table is a procfs mounted at /.procfs. BusyBox's own pidof and
 * killall read /proc/NUMBER and would find nothing, so these stand-ins scan
 * /.procfs instead and match names the way BusyBox does: the process name
 * (comm, 15 characters), the base name of argv[0], or the base name of the
 * executable.
 *
 *   pidof [-s] [-o PID]... NAME...
 *   killall [-q] [-SIGNAL | -s SIGNAL] NAME...
 *
 * Every call is appended to the device's call log.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef SIM_PROCFS
#define SIM_PROCFS "/.procfs"
#endif
#ifndef SIM_CALL_LOG
#define SIM_CALL_LOG "/var/sim/calls.log"
#endif

static void log_call(const char *name, int argc, char **argv)
{
    char line[4096];
    size_t n = (size_t)snprintf(line, sizeof line, "%s", name);
    for (int i = 1; i < argc && n < sizeof line - 1; i++)
        n += (size_t)snprintf(line + n, sizeof line - n, " %s", argv[i]);
    if (n > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    int fd = open(SIM_CALL_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, n);
        (void)w;
        close(fd);
    }
}

static const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

static ssize_t read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < size - 1) {
        ssize_t r = read(fd, buf + got, size - 1 - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    buf[got] = '\0';
    return (ssize_t)got;
}

/* A process that has ended but is not reaped yet, or that a kill signal is
 * about to end. The device's first process reaps its children lazily, where
 * the device's init would at once, so these count as gone. */
static int is_ending(const char *pid)
{
    char path[128], status[4096];
    snprintf(path, sizeof path, SIM_PROCFS "/%s/status", pid);
    if (read_file(path, status, sizeof status) <= 0)
        return 1;
    const char *state = strstr(status, "\nState:\t");
    if (state == NULL || state[8] == 'Z' || state[8] == 'X')
        return 1;
    static const char *const pending[] = {"\nSigPnd:\t", "\nShdPnd:\t"};
    for (size_t i = 0; i < 2; i++) {
        const char *p = strstr(status, pending[i]);
        if (p != NULL && (strtoull(p + 9, NULL, 16) & (1ULL << (SIGKILL - 1))))
            return 1;
    }
    return 0;
}

/* Does process PID bear NAME, in BusyBox's sense? */
static int pid_matches(const char *pid, const char *name)
{
    char path[128], comm[64], args[4096], exe[4096];

    snprintf(path, sizeof path, SIM_PROCFS "/%s/comm", pid);
    ssize_t clen = read_file(path, comm, sizeof comm);
    if (clen > 0 && comm[clen - 1] == '\n')
        comm[--clen] = '\0';

    snprintf(path, sizeof path, SIM_PROCFS "/%s/cmdline", pid);
    ssize_t alen = read_file(path, args, sizeof args);

    if (clen >= 0 && strncmp(comm, name, 15) == 0) {
        if (clen < 15)
            return 1;
        /* A 15-character comm may be cut short: a long script name shows as
         * the interpreter's argv[1]. */
        if (alen > 0) {
            size_t a1 = strlen(args) + 1;
            if ((ssize_t)a1 < alen && strcmp(base_name(args + a1), name) == 0)
                return 1;
        }
    }
    if (alen > 0 && strcmp(base_name(args), name) == 0)
        return 1;

    snprintf(path, sizeof path, SIM_PROCFS "/%s/exe", pid);
    ssize_t elen = readlink(path, exe, sizeof exe - 1);
    if (elen > 0) {
        exe[elen] = '\0';
        if (strcmp(base_name(exe), name) == 0)
            return 1;
    }
    return 0;
}

/* Process numbers bearing NAME, in the order of the process table. */
static int find_pids(const char *name, long *out, int max)
{
    DIR *d = opendir(SIM_PROCFS);
    if (!d)
        return 0;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL && n < max) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        if (pid_matches(e->d_name, name) && !is_ending(e->d_name))
            out[n++] = strtol(e->d_name, NULL, 10);
    }
    closedir(d);
    return n;
}

static const struct {
    const char *name;
    int sig;
} g_signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},
};

static int parse_signal(const char *s)
{
    if (isdigit((unsigned char)s[0]))
        return atoi(s);
    if (strncmp(s, "SIG", 3) == 0)
        s += 3;
    for (size_t i = 0; i < sizeof g_signals / sizeof g_signals[0]; i++)
        if (strcmp(s, g_signals[i].name) == 0)
            return g_signals[i].sig;
    return -1;
}

#define MAX_PIDS 4096

static int pidof_main(int argc, char **argv)
{
    int single = 0, first = 1;
    long omit[64];
    int nomit = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-s") == 0) {
            single = 1;
        } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            const char *o = argv[++i];
            if (nomit < 64)
                omit[nomit++] = strcmp(o, "%PPID") == 0 ? (long)getppid() : strtol(o, NULL, 10);
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            fprintf(stderr, "pidof: invalid option '%s'\n", argv[i]);
            return 1;
        }
    }
    static long pids[MAX_PIDS];
    for (; i < argc; i++) {
        int n = find_pids(argv[i], pids, MAX_PIDS);
        for (int k = 0; k < n; k++) {
            int skip = 0;
            for (int j = 0; j < nomit; j++)
                skip |= omit[j] == pids[k];
            if (skip)
                continue;
            printf(first ? "%ld" : " %ld", pids[k]);
            first = 0;
            if (single)
                break;
        }
        if (single && !first)
            break;
    }
    if (!first)
        putchar('\n');
    return first;
}

static int killall_main(int argc, char **argv)
{
    int sig = SIGTERM, quiet = 0, errors = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i] + 1;
        if (strcmp(a, "q") == 0) {
            quiet = 1;
        } else if (strcmp(a, "s") == 0 && i + 1 < argc) {
            sig = parse_signal(argv[++i]);
        } else if (strcmp(a, "-") == 0) {
            i++;
            break;
        } else {
            sig = parse_signal(a);
        }
        if (sig < 0) {
            fprintf(stderr, "killall: bad signal name '%s'\n", argv[i]);
            return 1;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: killall [-q] [-SIGNAL] NAME...\n");
        return 1;
    }
    long self = (long)getpid();
    static long pids[MAX_PIDS];
    for (; i < argc; i++) {
        int n = find_pids(argv[i], pids, MAX_PIDS);
        for (int k = 0; k < n; k++) {
            if (pids[k] == self)
                continue;
            if (kill((pid_t)pids[k], sig) != 0) {
                errors++;
                if (!quiet)
                    fprintf(stderr, "killall: can't kill pid %ld: %s\n", pids[k], strerror(errno));
            }
        }
        if (n == 0) {
            errors++;
            if (!quiet)
                fprintf(stderr, "killall: %s: no process killed\n", argv[i]);
        }
    }
    return errors;
}

int main(int argc, char **argv)
{
    const char *me = base_name(argv[0]);
    if (strcmp(me, "killall") == 0) {
        log_call("killall", argc, argv);
        return killall_main(argc, argv);
    }
    log_call("pidof", argc, argv);
    int r = pidof_main(argc, argv);
    fflush(stdout);
    return r;
}
