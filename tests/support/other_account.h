// Things made by another account (nobody, 65534) from a test that runs as root: a forked child
// drops its groups and user before its one system call, so the result belongs to that account.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

constexpr uid_t nobodyUid = 65534;
constexpr gid_t nobodyGid = 65534;

// Creates the symbolic link `link` pointing at `target` as nobody. Returns an empty text when it
// is done, otherwise why it could not be done here (for a test to skip with). The link's
// directory is opened before the fork and the child creates the link relative to it, so that
// nobody needs no way through the directories above it (a TMPDIR under /root, say).
inline std::string symlinkAsNobody(const std::string& target, const std::string& link) {
    if (::geteuid() != 0)
        return "a link of another account needs a test run as root";
    const std::size_t slash = link.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : link.substr(0, slash);
    const std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    const int at = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return "cannot open " + directory + ": " + std::strerror(errno);
    const char* targetText = target.c_str(); // prepared before the fork: the child only calls
    const char* linkName = name.c_str();     // the kernel
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(at);
        return std::string("fork failed: ") + std::strerror(error);
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyGid, nobodyGid, nobodyGid) != 0 ||
            ::setresuid(nobodyUid, nobodyUid, nobodyUid) != 0)
            ::_exit(255);
        ::_exit(::symlinkat(targetText, at, linkName) == 0 ? 0 : errno);
    }
    ::close(at);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return "the child that creates the link as nobody did not end normally";
    const int code = WEXITSTATUS(status);
    if (code == 255)
        return "cannot switch a child to user and group 65534";
    if (code != 0)
        return "cannot create " + link + " as user 65534: " + std::strerror(code);
    return std::string();
}

// While it lives, this process acts as nobody (effective user and group 65534) where it runs as
// root, so that permissions apply to it; elsewhere it changes nothing, the tests' own account
// being bound by them already. All threads switch, as the C library switches them together.
class AsNobody {
public:
    AsNobody() {
        if (::geteuid() != 0)
            return;
        if (::setegid(nobodyGid) != 0)
            return;
        if (::seteuid(nobodyUid) != 0) {
            ::setegid(0);
            return;
        }
        switched = true;
    }
    ~AsNobody() {
        if (switched && ::seteuid(0) == 0)
            ::setegid(0);
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

    // False where root could not become nobody, so that permissions do not apply.
    bool ok() const { return ::geteuid() != 0; }

private:
    bool switched = false;
};

} // namespace testsupport
