// For the tests that run the real `station` program as a child process.
#pragma once

#include "files.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ; // declared by <unistd.h> only with _GNU_SOURCE

namespace stationtest {

// This process's environment for the child, on Qt's offscreen platform and with the leak check
// off (Qt's own exit-time leaks, in sanitized builds).
inline std::vector<std::string> offscreenEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 &&
            std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back("LSAN_OPTIONS=detect_leaks=0");
    return env;
}

// The sanitizers' options of `env` with the reports sent to files that begin with `prefix`
// (quoted: the path may hold blanks or colons), so that a test can show why a sanitized child
// failed: its standard error may be discarded, or shared with the station's own lines.
inline void sendSanitizerReports(std::vector<std::string>& env, const std::string& prefix)
{
    for (const char* name : {"TSAN_OPTIONS=", "ASAN_OPTIONS=", "UBSAN_OPTIONS="}) {
        const std::size_t length = std::strlen(name);
        auto entry = std::find_if(env.begin(), env.end(), [&](const std::string& e) {
            return e.compare(0, length, name) == 0;
        });
        if (entry == env.end())
            entry = env.insert(env.end(), name);
        *entry += " log_path=\"" + prefix + "\"";
    }
}

// A wait status in words: how the child ended, with what the number means where it means more.
inline std::string statusInWords(int wstatus)
{
    std::ostringstream words;
    if (WIFEXITED(wstatus)) {
        const int code = WEXITSTATUS(wstatus);
        words << "exit status " << code;
        if (code == 66)
            words << ": a sanitizer's report";
        else if (code > 128 && code < 128 + NSIG && sigabbrev_np(code - 128) != nullptr)
            words << ": 128 + " << code - 128 << ", as a shell reports the end by SIG"
                  << sigabbrev_np(code - 128);
    } else if (WIFSIGNALED(wstatus)) {
        const int number = WTERMSIG(wstatus);
        const char* name = sigabbrev_np(number);
        words << "ended by signal " << number << " (SIG" << (name != nullptr ? name : "?") << ")";
    } else {
        words << "wait status " << wstatus;
    }
    return words.str();
}

// The strings as execve takes them, ending in a null pointer; valid while `strings` is unchanged.
inline std::vector<char*> execPointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Fills the pipe whose write end is `fd` until it takes no more, and returns the bytes written.
// O_NONBLOCK is set for the filling only: it belongs to the open file, which a child that is
// given this end later shares.
inline std::size_t fillPipe(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(65536, '#');
    std::size_t filled = 0;
    // Whole pages first, then single bytes into what the last one has left.
    for (const std::size_t size : {block.size(), std::size_t{1}}) {
        ssize_t n;
        while ((n = ::write(fd, block.data(), size)) > 0)
            filled += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags);
    return filled;
}

// The real program as a child process on the offscreen platform, in `workingDirectory` (empty:
// this process's): standard output to a pipe that is read when the child has ended (or closed at
// once, for a station whose reader has gone, or filled to the brim before the child starts and
// never read while it runs, for a reader that has stalled), standard error to /dev/null or, when
// kept, to a pipe read in the same way. The child is killed if it still runs at destruction.
class StationProcess {
public:
    enum class Output { Kept, ReaderGone, Stalled };
    enum class Errors { Discarded, Kept };

    StationProcess(std::vector<std::string> args, const std::string& workingDirectory,
                   Output output = Output::Kept, Errors errors = Errors::Discarded)
    {
        std::vector<char*> argv = execPointers(args);
        std::vector<std::string> env = offscreenEnvironment();
        sendSanitizerReports(env, reportPrefix());
        std::vector<char*> envp = execPointers(env);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        int err[2] = {-1, -1};
        if (errors == Errors::Kept && ::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        if (output == Output::Stalled)
            stuffed = fillPipe(out[1]);
        pid = ::fork();
        if (pid == 0) {
            // The station keeps a stop signal ignored when it starts with it ignored; a test's
            // own process may have been started so (a shell's background job ignores SIGINT),
            // so the child starts with the default actions and nothing blocked.
            for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
                ::signal(number, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(out[1], STDOUT_FILENO);
            const int errorTarget = err[1] >= 0 ? err[1] : ::open("/dev/null", O_WRONLY);
            ::dup2(errorTarget, STDERR_FILENO);
            if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (output == Output::ReaderGone)
            ::close(out[0]);
        else
            outRead = out[0];
        if (err[1] >= 0)
            ::close(err[1]);
        errRead = err[0];
    }

    ~StationProcess()
    {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (outRead >= 0)
            ::close(outRead);
        if (errRead >= 0)
            ::close(errRead);
    }

    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    bool started() const { return pid > 0; }
    pid_t processId() const { return pid; }
    bool running()
    {
        poll();
        return pid > 0 && !status;
    }
    void signal(int number) const { ::kill(pid, number); }

    // The wait status once the child has ended, or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status;
    }

    // Standard output, complete once the child has ended; for a stalled one, what the child added
    // to the filling.
    std::string output()
    {
        const std::string text = drain(outRead);
        return text.size() > stuffed ? text.substr(stuffed) : std::string();
    }

    // Standard error when kept, complete once the child has ended.
    std::string errors() { return drain(errRead); }

    // The sanitizers' reports of the child, each after a line with its file's name; empty when
    // there is none (and always in a build without sanitizers).
    std::string sanitizerReports() const
    {
        std::string reports;
        const std::string prefix = std::string(reportName) + ".";
        for (const std::string& name : testsupport::entries(reportDir.path()))
            if (name.compare(0, prefix.size(), prefix) == 0)
                reports += "--- " + reportDir.file(name) + "\n" +
                           testsupport::readFile(reportDir.file(name));
        return reports;
    }

    // How the child ended, in words, with the sanitizers' reports; for a failed test's message.
    std::string why()
    {
        poll();
        std::string text = status ? statusInWords(*status) : std::string("still running");
        const std::string reports = sanitizerReports();
        if (!reports.empty())
            text += "; the sanitizer's reports:\n" + reports;
        return text;
    }

private:
    std::string drain(int fd)
    {
        std::string text;
        if (fd < 0 || !status)
            return text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    void poll()
    {
        int wstatus = 0;
        if (pid > 0 && !status && ::waitpid(pid, &wstatus, WNOHANG) == pid)
            status = wstatus;
    }

    // The sanitizers name each report file this, a point and the process's number.
    static constexpr const char* reportName = "report";
    std::string reportPrefix() const { return reportDir.file(reportName); }

    testsupport::TempDir reportDir; // the sanitizers' reports, when there are any
    pid_t pid = -1;
    int outRead = -1;
    int errRead = -1;
    std::size_t stuffed = 0; // the filling of a stalled standard output
    std::optional<int> status;
};

// Passes when the child ends within `timeout` by exiting with status 0; else says how it ended,
// with the sanitizers' reports.
inline ::testing::AssertionResult endedWithStatusZero(StationProcess& station,
                                                      std::chrono::milliseconds timeout)
{
    const std::optional<int> status = station.wait(timeout);
    if (!status)
        return ::testing::AssertionFailure() << "the station did not end";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return ::testing::AssertionFailure() << station.why();
    return ::testing::AssertionSuccess();
}

} // namespace stationtest
