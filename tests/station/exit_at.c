/* Preloaded into the station by the tests of an exit() that comes from somewhere under the event
 * loop (LD_PRELOAD): one thread calls exit(3) at a chosen point, as a library may.
 *   EXIT_AT_THREAD  "gui": the main thread; "worker": a thread other than the main one.
 *   EXIT_AT         "port-write": at that thread's next write to a pseudo-terminal (the module's
 *                   port), inside the Driver's exchange; "wakeup": at that thread's next write to
 *                   an eventfd (the worker waking the GUI thread for its report), between two of
 *                   its exchanges.
 *   EXIT_AT_AFTER   the number of the thread's own writes to the port before it arms (0 if unset).
 *   EXIT_AT_MARK    a file made just before the exit, so that a test knows the exit came from
 *                   here.
 * Never linked into the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*WriteFunction)(int, const void*, size_t);

static WriteFunction nextWrite;
static int onGuiThread; /* the thread chosen is the main thread; else any other thread */
static int atPortWrite; /* the exit comes at a port write; else at an eventfd write */
static long after;
static __thread long portWrites; /* this thread's writes to the port so far */
static __thread int inHook;
static int fired; /* once only: the exit's own handlers may write to the port or an eventfd */

/* Found once at load, before any thread of the program runs. */
__attribute__((constructor)) static void setUp(void)
{
    void* found = dlsym(RTLD_NEXT, "write");
    memcpy(&nextWrite, &found, sizeof nextWrite);
    const char* thread = getenv("EXIT_AT_THREAD");
    const char* at = getenv("EXIT_AT");
    const char* count = getenv("EXIT_AT_AFTER");
    onGuiThread = thread != NULL && strcmp(thread, "gui") == 0;
    atPortWrite = at != NULL && strcmp(at, "port-write") == 0;
    after = count != NULL ? strtol(count, NULL, 10) : 0;
}

/* What the descriptor is: 'p' a pseudo-terminal, 'e' an eventfd, 0 anything else. */
static char kindOf(int fd)
{
    char link[64];
    char target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    if (strncmp(target, "/dev/pts/", 9) == 0)
        return 'p';
    if (strcmp(target, "anon_inode:[eventfd]") == 0)
        return 'e';
    return 0;
}

static void exitHere(void)
{
    if (__atomic_exchange_n(&fired, 1, __ATOMIC_SEQ_CST))
        return;
    const char* mark = getenv("EXIT_AT_MARK");
    if (mark != NULL) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    exit(3);
}

ssize_t write(int fd, const void* data, size_t size)
{
    const int chosen = (gettid() == getpid()) == onGuiThread;
    if (chosen && !inHook) {
        inHook = 1;
        const char kind = kindOf(fd);
        inHook = 0;
        if (kind == 'p' && atPortWrite && portWrites >= after)
            exitHere();
        if (kind == 'e' && !atPortWrite && portWrites > after)
            exitHere();
        if (kind == 'p')
            ++portWrites;
    }
    return nextWrite(fd, data, size);
}
