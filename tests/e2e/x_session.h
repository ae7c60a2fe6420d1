// A private X display for end-to-end tests of the station: an Xvfb server of our own (so no
// other test's windows share the screen), child processes started with its DISPLAY, the
// pointer driven with xdotool, the screen read back through Qt's xcb platform, and widgets
// found on it by their solid colours.
//
// Single-threaded use from the test's main thread. Child processes are started with fork and
// execve only; every argument array is built before the fork.
#pragma once

#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QRgb>
#include <QSize>

#include "x_server.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using testsupport::findProgram;

// The environment of this process without the variables named in `drop`, plus `add`
// ("NAME=value" each).
std::vector<std::string> environmentWith(const std::vector<std::string>& drop,
                                         const std::vector<std::string>& add);

// A child process. Its standard input is /dev/null; standard output goes to a pipe that a
// thread of ours drains into output(), standard error to `errorFile` (or /dev/null).
class Child {
public:
    Child() = default;
    ~Child(); // kills the child (SIGKILL) if it still runs, and reaps it
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // `inheritFd` >= 0 becomes descriptor 3 of the child (Xvfb's -displayfd).
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& workingDirectory = std::string(),
               const std::string& errorFile = std::string(), int inheritFd = -1);

    pid_t pid() const { return childPid; }
    bool running();
    // Waits for the end of the child; its wait status, or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill(int signal);

    // Standard output so far; complete once wait() has returned a status.
    std::string output() const;

private:
    void reap(int status);

    pid_t childPid = -1;
    std::optional<int> status;
    int outRead = -1;
    std::thread reader;
    mutable std::mutex outMutex;
    std::string out;
};

// A kind of colour: the style draws buttons with a gradient and a darker frame, so a widget's
// colour is a family of shades rather than one value.
using ColourClass = std::function<bool(QRgb)>;

// One 4-connected area of the screen whose pixels all belong to one colour class.
struct Blob {
    QRect box;
    int pixels = 0;
};

std::vector<Blob> findBlobs(const QImage& image, const ColourClass& colour);

// The blob of `colour` whose bounding box is `size` give or take `tolerance` pixels each way.
std::optional<QRect> findBlob(const QImage& image, const ColourClass& colour, QSize size,
                              int tolerance = 8);

// An X window as the server places it.
struct XWindow {
    unsigned long id = 0;
    QRect geometry;
};

class XSession {
public:
    XSession() = default;
    ~XSession(); // closes Qt's connection first, then stops the server
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Starts Xvfb with one screen of `screen` at 24 bits, then Qt's xcb platform on it.
    // On failure, why() tells the reason.
    bool start(QSize screen);
    const std::string& why() const { return reason; }

    std::string display() const { return server.display(); }
    // environmentWith(...) with DISPLAY pointing at this server.
    std::vector<std::string> environment(const std::vector<std::string>& drop = {},
                                         const std::vector<std::string>& add = {}) const;

    // The whole screen, RGB32.
    QImage grab() const;
    // Grabs until two grabs `interval` apart are identical; the last grab, or nothing after
    // `timeout`.
    std::optional<QImage>
    grabStable(std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(400)) const;

    // Runs xdotool with `args`; true when it ends with status 0. Its output into *output.
    bool xdotool(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Pointer actions with button 1. click and release end with the pointer parked in the
    // screen's bottom right corner, so that no hover or press highlight stays in a screenshot.
    bool click(QPoint at) const;
    bool press(QPoint at) const;
    bool release() const;

    // The mapped top-level windows of process `pid` whose title matches the regular expression
    // `title` (xdotool's search).
    std::vector<XWindow> visibleWindows(pid_t pid, const std::string& title) const;

private:
    testsupport::XServer server;
    std::vector<std::string> park() const;

    QSize screenSize;
    std::string reason;
    std::string xdotoolPath;
    std::unique_ptr<QGuiApplication> app;
};

} // namespace e2e
