// Things made by another account (nobody, 65534) from a test that runs as root: a forked child
// drops its groups and user before its one system call, so the result belongs to that account.
#pragma once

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
// is done, otherwise why it could not be done here (for a test to skip with).
inline std::string symlinkAsNobody(const std::string& target, const std::string& link) {
    if (::geteuid() != 0)
        return "a link of another account needs a test run as root";
    const char* targetText = target.c_str(); // prepared before the fork: the child only calls
    const char* linkPath = link.c_str();     // the kernel
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::string("fork failed: ") + std::strerror(errno);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyGid, nobodyGid, nobodyGid) != 0 ||
            ::setresuid(nobodyUid, nobodyUid, nobodyUid) != 0)
            ::_exit(255);
        ::_exit(::symlink(targetText, linkPath) == 0 ? 0 : errno);
    }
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

} // namespace testsupport
