// Xvfb for the tests: started with -displayfd, so that it names the display it took.
#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

// Passed to execve in the child, so Xvfb runs with the test's environment.
extern char** environ; // declared by <unistd.h> only with _GNU_SOURCE

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Requires a regular file as well as execute permission, so a directory of the same name is passed
// over.
bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return isExecutable(program) ? program : std::string();
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to a fixed list; an empty entry, as in "/bin::/usr/bin",
    // stands for the current directory.
    std::istringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (isExecutable(candidate))
            return candidate;
    }
    return std::string();
}

XServer::~XServer() {
    stop();
}

bool XServer::start(int width, int height) {
    std::vector<std::string> args = {
        findProgram("Xvfb"), "-displayfd", "3",
        "-screen",           "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten",         "tcp",        "-br",
        "-noreset"};
    if (args[0].empty()) {
        reason = "Xvfb is needed (scripts/install-deps.sh installs it)";
        return false;
    }
    // The pointers point into the strings of `args`, which stay alive past the fork; the child
    // works on its own copy of both.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of Xvfb; only descriptor 3, made in the child below,
    // survives execve.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        reason = "no pipe";
        return false;
    }
    pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve. The server's own stop signals are
        // those of a new process, whatever the test's are.
        const int null = ::open("/dev/null", O_RDWR);
        // dup2 onto 3 gives a copy without close-on-exec; when the write end already is 3, dup2
        // would change nothing, so its flag is cleared with fcntl instead. Exit 125 marks a failed
        // set-up, 127 a failed execve.
        if (null < 0 || (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(fds[1], 3)) < 0)
            ::_exit(125);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // execve keeps the blocked-signal mask, so it is emptied here for the server.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        reason = "fork failed";
        return false;
    }
    // -displayfd: the number is written once the server accepts clients.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls in 100 ms steps for up to 30 s until a newline has come. The parent's write end is
    // closed above, so a read of 0 means Xvfb is gone without naming a display, which ends the
    // loop at once.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c[16];
            const ssize_t n = ::read(fds[0], c, sizeof c);
            if (n <= 0)
                break;
            text.append(c, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (text.find('\n') == std::string::npos) {
        reason = "Xvfb did not report its display number";
        stop();
        return false;
    }
    // atoi takes the leading digits: "1\n" gives display 1, shown by display() as ":1".
    displayNumber = std::atoi(text.c_str());
    return true;
}

void XServer::signal(int number) const {
    // A reaped server is not signalled again, since its pid may belong to another process by then.
    if (pid > 0 && !status)
        ::kill(pid, number);
}

std::optional<int> XServer::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0 && !status) {
        int wstatus = 0;
        // WNOHANG returns 0 while the server runs, so the loop polls every 10 ms until the
        // deadline. ECHILD, no such child left, is taken as ended with wait status 0.
        const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            status = wstatus;
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(10ms);
    }
    return status;
}

void XServer::stop() {
    // Nothing to do when the server never started or has been reaped; a later wait() returns the
    // stored status.
    if (pid <= 0 || status)
        return;
    signal(SIGCONT); // a stopped server ends only once it runs again
    signal(SIGTERM);
    if (!wait(5s)) {
        signal(SIGKILL);
        wait(5s);
    }
}

} // namespace testsupport
