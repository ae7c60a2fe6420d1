/* Preloaded into the station by the tests of its start without a signal descriptor
 * (LD_PRELOAD): every signalfd call fails as it does when the process has run out of
 * descriptors. Never linked into the product. */
#include <errno.h>
#include <sys/signalfd.h>

int signalfd(int fd, const sigset_t* mask, int flags)
{
    (void)fd;
    (void)mask;
    (void)flags;
    errno = EMFILE;
    return -1;
}
