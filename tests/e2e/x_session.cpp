// The private X display of the end-to-end tests: Xvfb, child processes, xdotool and screen grabs.
#include "x_session.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The process's own environment, which environmentWith copies and filters.
extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

namespace {

// Gives the null-terminated char* array that execve expects, pointing into each string's own
// buffer. The strings must stay alive and unresized while the array is used, which is why start
// keeps argvCopy and envCopy alive across the fork.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(&s[0]);
    result.push_back(nullptr);
    return result;
}

} // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& drop,
                                         const std::vector<std::string>& add)
{
    std::vector<std::string> env;
    // An inherited variable is left out when `drop` names it or when `add` sets it again. For
    // example, with add {"DISPLAY=:5"}, an inherited "DISPLAY=:0" is skipped and only ":5"
    // remains. An entry without '=' is matched by its whole text.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string& d : drop)
            dropped = dropped || d == name;
        for (const std::string& a : add)
            dropped = dropped || a.substr(0, a.find('=')) == name;
        if (!dropped)
            env.push_back(entry);
    }
    // The added entries go last, in the order given.
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// ---- Child -------------------------------------------------------------------------------------

Child::~Child()
{
    // A child still running gets SIGKILL. wait(5s) then reaps it and joins the reader. A Child
    // that never started has no pid and no thread, so both steps return at once.
    if (running())
        kill(SIGKILL);
    wait(5s);
    if (reader.joinable())
        reader.join();
}

bool Child::start(const std::vector<std::string>& argvIn, const std::vector<std::string>& envIn,
                  const std::string& workingDirectory, const std::string& errorFile, int inheritFd)
{
    std::vector<std::string> argvCopy = argvIn;
    std::vector<std::string> envCopy = envIn;
    if (argvCopy.empty())
        return false;
    // execve does not search PATH, so argv[0] must be a path. An empty result from findProgram is
    // treated as not found.
    argvCopy[0] = findProgram(argvCopy[0]);
    if (argvCopy[0].empty())
        return false;
    std::vector<char*> argv = pointers(argvCopy);
    std::vector<char*> envp = pointers(envCopy);
    // These values are worked out before the fork, so the child only has to call open and chdir.
    const std::string errPath = errorFile.empty() ? std::string("/dev/null") : errorFile;
    const char* cwd = workingDirectory.empty() ? nullptr : workingDirectory.c_str();

    int pipeFds[2];
    // The pipe's own descriptors close at execve. The dup2 copy on standard output has no
    // close-on-exec flag, so it is the only write end the program keeps.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The parent sees these through the wait status: 125 means the descriptors could not be
        // set up, 126 means chdir failed, and 127 means execve itself failed.
        if (in < 0 || err < 0)
            ::_exit(125);
        ::dup2(in, STDIN_FILENO);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (inheritFd >= 0) {
            // dup2 of a descriptor onto itself changes nothing and leaves close-on-exec set, so
            // descriptor 3 has its flag cleared with fcntl instead.
            if (inheritFd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (::dup2(inheritFd, 3) < 0) {
                ::_exit(125);
            }
        }
        if (cwd != nullptr && ::chdir(cwd) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    childPid = pid;
    outRead = pipeFds[0];
    // The thread reads until end of file or an error other than EINTR. It appends under outMutex
    // so that output() can copy at the same time. It captures `this`, and copying is deleted, so
    // the object must not move while the thread runs.
    reader = std::thread([this] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(outRead, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(outMutex);
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(outRead);
    });
    return true;
}

void Child::reap(int waitStatus)
{
    // Once status is set, running() and kill() no longer touch the pid, which waitpid has freed
    // for reuse.
    status = waitStatus;
    // The pipe ends when the child and every process that inherited it are gone.
    if (reader.joinable())
        reader.join();
}

bool Child::running()
{
    // A child that never started or is already reaped returns false without calling waitpid. If
    // waitpid fails, this also returns false but leaves status empty, so wait() then gives
    // nothing, as after a timeout.
    if (childPid <= 0 || status)
        return false;
    int waitStatus = 0;
    const pid_t r = ::waitpid(childPid, &waitStatus, WNOHANG);
    if (r == childPid) {
        reap(waitStatus);
        return false;
    }
    return r == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout)
{
    // Polls every 20 ms, so a 5 s timeout means at most about 250 checks. A zero timeout still
    // checks once, which reaps a child that has already ended.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return status;
}

void Child::kill(int signal)
{
    // Signals only an unreaped child, since a reaped pid may already belong to another process.
    if (childPid > 0 && !status)
        ::kill(childPid, signal);
}

std::string Child::output() const
{
    std::lock_guard<std::mutex> lock(outMutex);
    return out;
}

// ---- Blobs -------------------------------------------------------------------------------------

std::vector<Blob> findBlobs(const QImage& imageIn, const ColourClass& colour)
{
    // RGB32 makes every scanline an array of QRgb that can be indexed by x.
    const QImage image = imageIn.convertToFormat(QImage::Format_RGB32);
    const int w = image.width();
    const int h = image.height();
    // Pixels are marked as seen when pushed, not when popped. This way each pixel enters the stack
    // at most once, and the stack stays bounded by the image size.
    std::vector<unsigned char> seen(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    const auto matches = [&](int x, int y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        return colour(line[x]);
    };
    std::vector<Blob> blobs;
    std::vector<QPoint> stack;
    // Blobs come out in scan order of their first pixel, top row first and then left to right.
    // findBlob returns the first match in this order.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                   static_cast<std::size_t>(x);
            if (seen[at] || !matches(x, y))
                continue;
            seen[at] = 1;
            int left = x, right = x, top = y, bottom = y, pixels = 0;
            stack.assign(1, QPoint(x, y));
            // The explicit stack avoids the deep recursion that a large area would cause.
            while (!stack.empty()) {
                const QPoint p = stack.back();
                stack.pop_back();
                ++pixels;
                left = std::min(left, p.x());
                right = std::max(right, p.x());
                top = std::min(top, p.y());
                bottom = std::max(bottom, p.y());
                const QPoint next[4] = {
                    {p.x() + 1, p.y()}, {p.x() - 1, p.y()}, {p.x(), p.y() + 1}, {p.x(), p.y() - 1}};
                for (const QPoint& n : next) {
                    if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h)
                        continue;
                    const std::size_t i =
                        static_cast<std::size_t>(n.y()) * static_cast<std::size_t>(w) +
                        static_cast<std::size_t>(n.x());
                    if (!seen[i] && matches(n.x(), n.y())) {
                        seen[i] = 1;
                        stack.push_back(n);
                    }
                }
            }
            // A QRect built from two corners includes both of them. Left 10 and right 19 give a
            // width of 10, and a single pixel gives 1 by 1.
            blobs.push_back(Blob{QRect(QPoint(left, top), QPoint(right, bottom)), pixels});
        }
    }
    return blobs;
}

std::optional<QRect> findBlob(const QImage& image, const ColourClass& colour, QSize size,
                              int tolerance)
{
    for (const Blob& b : findBlobs(image, colour)) {
        // With size 100x30 and tolerance 8, a 106x25 box matches, but a 109x30 box does not.
        if (std::abs(b.box.width() - size.width()) <= tolerance &&
            std::abs(b.box.height() - size.height()) <= tolerance)
            return b.box;
    }
    return std::nullopt;
}

// ---- XSession ----------------------------------------------------------------------------------

XSession::~XSession()
{
    // Qt ends the process when its X connection breaks: close it before the server goes.
    app.reset();
    server.stop();
}

bool XSession::start(QSize screen)
{
    // The screen size is kept for park(), which uses it to reach the bottom right corner.
    screenSize = screen;
    xdotoolPath = findProgram("xdotool");
    if (findProgram("Xvfb").empty() || xdotoolPath.empty()) {
        reason = "Xvfb and xdotool are needed (scripts/install-deps.sh installs them)";
        return false;
    }
    if (!server.start(screen.width(), screen.height())) {
        reason = server.why();
        return false;
    }

    // Qt reads these variables when QGuiApplication is constructed, so they must be set before the
    // construction.
    qputenv("DISPLAY", display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("XAUTHORITY");
    // QGuiApplication keeps references to argc and argv for its lifetime, so they are static and
    // outlive app.
    static int argc = 1;
    static char name[] = "station_e2e_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QGuiApplication>(argc, argv);
    // grab() depends on this screen, so start fails without it.
    if (QGuiApplication::primaryScreen() == nullptr) {
        reason = "no screen on " + display();
        return false;
    }
    return true;
}

std::vector<std::string> XSession::environment(const std::vector<std::string>& drop,
                                               const std::vector<std::string>& add) const
{
    std::vector<std::string> dropped = drop;
    // Children reach only this server: any other display setting is dropped, and DISPLAY is set
    // afresh. The caller's own drops and additions are kept.
    dropped.insert(dropped.end(), {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"});
    std::vector<std::string> added = add;
    added.push_back("DISPLAY=" + display());
    return environmentWith(dropped, added);
}

QImage XSession::grab() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window id 0 grabs the root window, which is the whole screen. This requires a successful
    // start(); otherwise there is no primary screen.
    return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

std::optional<QImage> XSession::grabStable(std::chrono::milliseconds timeout,
                                           std::chrono::milliseconds interval) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // For example, with a 2 s timeout and a 400 ms interval, about five comparisons are made. Each
    // one compares two consecutive grabs, the first taken before any sleep.
    QImage last = grab();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(interval);
        QImage next = grab();
        if (next == last)
            return next;
        last = std::move(next);
    }
    return std::nullopt;
}

bool XSession::xdotool(const std::vector<std::string>& args, std::string* output) const
{
    std::vector<std::string> argv{xdotoolPath};
    argv.insert(argv.end(), args.begin(), args.end());
    Child tool;
    // LD_PRELOAD is dropped for xdotool, along with the display variables that environment()
    // replaces.
    if (!tool.start(argv, environment({"LD_PRELOAD"})))
        return false;
    // After 20 s the tool is still running; tool's destructor then kills and reaps it, and the
    // call reports failure with whatever output has been read so far.
    const std::optional<int> status = tool.wait(20s);
    if (output != nullptr)
        *output = tool.output();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::vector<std::string> XSession::park() const
{
    // Width-1 and height-1 address the last pixel, so a 1024x768 screen gives 1023 767.
    return {"mousemove", "--sync", std::to_string(screenSize.width() - 1),
            std::to_string(screenSize.height() - 1)};
}

bool XSession::click(QPoint at) const
{
    // Moving, clicking and parking happen in one xdotool run. --sync waits until the pointer has
    // really moved before the click.
    std::vector<std::string> args{
        "mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"};
    const std::vector<std::string> away = park();
    args.insert(args.end(), away.begin(), away.end());
    return xdotool(args);
}

bool XSession::press(QPoint at) const
{
    // The pointer stays where the button went down, so the caller can move it before release().
    return xdotool(
        {"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "mousedown", "1"});
}

bool XSession::release() const
{
    std::vector<std::string> args{"mouseup", "1"};
    const std::vector<std::string> away = park();
    args.insert(args.end(), away.begin(), away.end());
    return xdotool(args);
}

std::vector<XWindow> XSession::visibleWindows(pid_t pid, const std::string& title) const
{
    std::vector<XWindow> windows;
    std::string ids;
    // Ends with status 1 when nothing matches.
    xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", title},
            &ids);
    std::istringstream lines(ids);
    std::string id;
    // Each line of the search output is one decimal window id.
    while (std::getline(lines, id)) {
        if (id.empty())
            continue;
        std::string shell;
        // A window that disappears between the search and this query is skipped.
        if (!xdotool({"getwindowgeometry", "--shell", id}, &shell))
            continue;
        int x = 0, y = 0, w = 0, h = 0;
        std::istringstream values(shell);
        std::string line;
        while (std::getline(values, line)) {
            const std::string::size_type eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq);
            // A key missing from the output leaves its value at 0.
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X")
                x = value;
            else if (key == "Y")
                y = value;
            else if (key == "WIDTH")
                w = value;
            else if (key == "HEIGHT")
                h = value;
        }
        windows.push_back(XWindow{std::strtoul(id.c_str(), nullptr, 10), QRect(x, y, w, h)});
    }
    return windows;
}

} // namespace e2e
