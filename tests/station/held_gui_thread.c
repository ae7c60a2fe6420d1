/* Preloaded into the station by the tests of a stop signal that comes while its GUI thread is
 * held up (LD_PRELOAD): while the file named by HELD_GUI_THREAD_WHILE exists, the main thread's
 * next poll or ppoll waits for the file to go before it polls, and the file named by
 * HELD_GUI_THREAD_MARK is made while it waits, so that a test knows the hold is in effect.
 * Other threads poll as always. Never linked into the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void holdWhileTheFileExists(void)
{
    const char* held = getenv("HELD_GUI_THREAD_WHILE");
    const char* mark = getenv("HELD_GUI_THREAD_MARK");
    if (held == NULL || gettid() != getpid() || access(held, F_OK) != 0)
        return;
    if (mark != NULL) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    const struct timespec step = {0, 10 * 1000 * 1000};
    while (access(held, F_OK) == 0)
        nanosleep(&step, NULL);
}

typedef int (*PollFunction)(struct pollfd*, nfds_t, int);
typedef int (*PpollFunction)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);

/* The C library's definition of `name`, as a function pointer (dlsym gives an object pointer,
 * which ISO C does not convert). */
static void nextDefinition(const char* name, void* function, size_t size)
{
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(function, &found, size);
}

static PollFunction nextPoll;
static PpollFunction nextPpoll;

/* Found once at load, before any thread of the program runs. */
__attribute__((constructor)) static void findNextDefinitions(void)
{
    nextDefinition("poll", &nextPoll, sizeof nextPoll);
    nextDefinition("ppoll", &nextPpoll, sizeof nextPpoll);
}

int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    holdWhileTheFileExists();
    return nextPoll(fds, n, timeout);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask)
{
    holdWhileTheFileExists();
    return nextPpoll(fds, n, timeout, mask);
}
