// The log at its fixed path, /tmp/libTarvo.log, which every Driver on this machine writes, the
// station's by design. A test that reads it back can run only where this account can write it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

inline const std::string fixedLogPath = "/tmp/libTarvo.log";

// Empty when this account can write the fixed log; otherwise why a test that reads it cannot run
// here, for it to skip with (say, a log that a run as root left behind, 0644 and root's). The log
// is opened as the Driver opens it, so that every rule that keeps the Driver out applies, the one
// for files of another account in a sticky directory included. A missing log is created by the
// Driver's first record.
inline std::string fixedLogUnwritable() {
    struct stat info {};
    if (::lstat(fixedLogPath.c_str(), &info) != 0 && errno == ENOENT)
        return std::string();
    const int fd =
        ::open(fixedLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return std::string();
    }
    if (errno != EACCES && errno != EPERM && errno != EROFS)
        return std::string(); // a link or the like, which the Driver moves aside
    return fixedLogPath + " is not writable by this account: remove it or run as its owner";
}

} // namespace testsupport
