/* A UART in front of pseudo-terminal slaves, for tests that run the station's serial code
 * against the simulated module (LD_PRELOAD=libuartshim.so).
 *
 * A pty is no UART: the kernel keeps no parity on it (PARENB is cleared, CS8 forced) and it does
 * not answer the modem-line query TIOCMGET. For descriptors of a pty slave (character devices of
 * majors 136 to 143) and for nothing else, this library
 *   - remembers, per device, the parity and character-size bits that tcsetattr was asked for and
 *     that the pty dropped, and reports them back from tcgetattr as long as the pty still holds
 *     the rest of the settings that were applied with them (a newly made pty with the same
 *     number starts afresh);
 *   - makes tcsetattr succeed whenever the pty accepts everything but those bits;
 *   - answers ioctl(TIOCMGET) with DTR, RTS, CTS, DSR and CD raised.
 * Every other call passes through unchanged. The library is thread safe.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>

#define EMULATED_BITS (PARENB | PARODD | CMSPAR | CSIZE)
#define MAX_DEVICES 256

struct device_record {
    int used;
    dev_t device;
    tcflag_t requested; /* the EMULATED_BITS part of the last successful request */
    tcflag_t held;      /* c_cflag as the pty reported it right after that request */
};

static struct device_record records[MAX_DEVICES];
static pthread_mutex_t records_mutex = PTHREAD_MUTEX_INITIALIZER;

typedef int (*tcgetattr_fn)(int, struct termios*);
typedef int (*tcsetattr_fn)(int, int, const struct termios*);
typedef int (*ioctl_fn)(int, unsigned long, ...);

static tcgetattr_fn next_tcgetattr(void) {
    static tcgetattr_fn fn;
    if (!fn)
        *(void**)(&fn) = dlsym(RTLD_NEXT, "tcgetattr");
    return fn;
}

static tcsetattr_fn next_tcsetattr(void) {
    static tcsetattr_fn fn;
    if (!fn)
        *(void**)(&fn) = dlsym(RTLD_NEXT, "tcsetattr");
    return fn;
}

static ioctl_fn next_ioctl(void) {
    static ioctl_fn fn;
    if (!fn)
        *(void**)(&fn) = dlsym(RTLD_NEXT, "ioctl");
    return fn;
}

/* True when fd is a pty slave; its device number goes to *device. errno is left alone. */
static int pty_slave(int fd, dev_t* device) {
    const int saved = errno;
    struct stat st;
    int result = 0;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        const unsigned int dev_major = major(st.st_rdev);
        if (dev_major >= 136 && dev_major <= 143) {
            *device = st.st_rdev;
            result = 1;
        }
    }
    errno = saved;
    return result;
}

static struct device_record* find_record(dev_t device) {
    for (int i = 0; i < MAX_DEVICES; ++i)
        if (records[i].used && records[i].device == device)
            return &records[i];
    return NULL;
}

static void store_record(dev_t device, tcflag_t requested, tcflag_t held) {
    struct device_record* record = find_record(device);
    for (int i = 0; !record && i < MAX_DEVICES; ++i)
        if (!records[i].used)
            record = &records[i];
    if (!record)
        record = &records[0];
    record->used = 1;
    record->device = device;
    record->requested = requested;
    record->held = held;
}

int tcgetattr(int fd, struct termios* settings) {
    tcgetattr_fn real = next_tcgetattr();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, settings);
    dev_t device;
    if (result != 0 || !settings || !pty_slave(fd, &device))
        return result;
    pthread_mutex_lock(&records_mutex);
    struct device_record* record = find_record(device);
    if (record) {
        if (record->held == settings->c_cflag)
            settings->c_cflag = (settings->c_cflag & ~(tcflag_t)EMULATED_BITS) | record->requested;
        else
            record->used = 0;
    }
    pthread_mutex_unlock(&records_mutex);
    return result;
}

int tcsetattr(int fd, int when, const struct termios* settings) {
    tcsetattr_fn real = next_tcsetattr();
    tcgetattr_fn real_get = next_tcgetattr();
    if (!real || !real_get) {
        errno = ENOSYS;
        return -1;
    }
    dev_t device;
    if (!settings || !pty_slave(fd, &device))
        return real(fd, when, settings);

    /* Hand the pty what it can hold: no parity, eight data bits. */
    struct termios applied = *settings;
    applied.c_cflag = (applied.c_cflag & ~(tcflag_t)EMULATED_BITS) | CS8 | (settings->c_cflag & (PARODD | CMSPAR));
    const int result = real(fd, when, &applied);
    if (result != 0)
        return result;

    const int saved = errno;
    struct termios held;
    if (real_get(fd, &held) == 0) {
        pthread_mutex_lock(&records_mutex);
        store_record(device, settings->c_cflag & (tcflag_t)EMULATED_BITS, held.c_cflag);
        pthread_mutex_unlock(&records_mutex);
    }
    errno = saved;
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);

    dev_t device;
    if (request == TIOCMGET && argument && pty_slave(fd, &device)) {
        *(int*)argument = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
        return 0;
    }
    ioctl_fn real = next_ioctl();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, argument);
}
