// The stop signals' descriptors and reader, and the close at an exit() under the event loop.
#include "stationclose.h"

#include "driver.h"
#include "mainwindow.h"

#include <QSocketNotifier>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The stop signals less those that the station was started with ignored: a blocked signal would
// reach the signal descriptor even so.
struct StopSignals {
    sigset_t set;
    std::vector<const char*> names; // in the order SIGTERM, SIGINT, SIGHUP
};

StopSignals stopSignals()
{
    StopSignals stop;
    sigemptyset(&stop.set);
    for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                       std::pair{SIGHUP, "SIGHUP"}}) {
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            continue;
        sigaddset(&stop.set, number);
        stop.names.push_back(name);
    }
    return stop;
}

// "SIGTERM, SIGINT and SIGHUP now end", or fewer ("SIGHUP now ends").
std::string endingSignals(const std::vector<const char*>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text + (names.size() > 1 ? " now end" : " now ends");
}

void closeDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Adds one to the eventfd `fd`.
void signalEvent(int fd)
{
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

StopSignalDescriptors holdStopSignals()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    const StopSignals stop = stopSignals();
    if (stop.names.empty())
        return {};
    pthread_sigmask(SIG_BLOCK, &stop.set, nullptr);
    StopSignalDescriptors fds;
    fds.signal = ::signalfd(-1, &stop.set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fds.signal >= 0)
        fds.wake = ::eventfd(0, EFD_CLOEXEC);
    if (fds.wake >= 0)
        fds.close = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fds.close >= 0)
        return fds;

    const std::string failed = fds.signal < 0 ? "signalfd" : "eventfd";
    const std::string reason = std::strerror(errno);
    closeDescriptor(fds.wake);
    closeDescriptor(fds.signal);
    pthread_sigmask(SIG_UNBLOCK, &stop.set, nullptr);
    std::cerr << "The stop signals' descriptor could not be made (" + failed + ": " + reason +
                     "): " + endingSignals(stop.names) +
                     " the station at once, without resetting the module\n"
              << std::flush;
    return {};
}

StopSignalReader::StopSignalReader(StopSignalDescriptors fds, MainWindow& window)
    : fds(fds), window(window)
{
    if (fds.signal < 0)
        return;
    // The reader's request reaches the GUI thread as a readable descriptor, which orders what the
    // reader did before it (the worker stopped) before the close, also for ThreadSanitizer.
    closeNotifier = std::make_unique<QSocketNotifier>(fds.close, QSocketNotifier::Read);
    QObject::connect(closeNotifier.get(), &QSocketNotifier::activated, closeNotifier.get(),
                     [this] { closeRequested(); });
    thread = std::thread(&StopSignalReader::run, this);
}

StopSignalReader::~StopSignalReader()
{
    stop();
    closeNotifier.reset();
    closeDescriptor(fds.close);
    closeDescriptor(fds.wake);
    closeDescriptor(fds.signal);
}

void StopSignalReader::stop()
{
    if (!thread.joinable())
        return;
    signalEvent(fds.wake);
    thread.join();
}

void StopSignalReader::run()
{
    for (;;) {
        pollfd ready[2] = {{fds.signal, POLLIN, 0}, {fds.wake, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready[1].revents != 0)
            return;
        signalfd_siginfo info{};
        bool stopped = false;
        while (::read(fds.signal, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            stopped = true;
        if (stopped) {
            window.stopWorker();
            signalEvent(fds.close);
            return;
        }
    }
}

// The close button's course, once, on the GUI thread.
void StopSignalReader::closeRequested()
{
    std::uint64_t count = 0;
    if (::read(fds.close, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return;
    closeNotifier->setEnabled(false);
    window.on_closeButton_released();
}

// ---- The close at exit ---------------------------------------------------------------------

namespace {

// Set by ExitClose on the GUI thread; read by the exit handler on whichever thread calls exit().
// guiThread is written before exitingWindow is set and read only after it was seen set.
std::atomic<MainWindow*> exitingWindow{nullptr};
std::atomic<StopSignalReader*> exitingReader{nullptr};
std::thread::id guiThread;
std::atomic<bool> exitCloseRun{false};

void closeAtExit()
{
    MainWindow* window = exitingWindow.load();
    if (window == nullptr || std::this_thread::get_id() != guiThread ||
        Driver::inOperationOnThisThread() || exitCloseRun.exchange(true))
        return;
    if (StopSignalReader* reader = exitingReader.load())
        reader->stop();
    window->closeAtExit();
}

} // namespace

void ExitClose::registerHandler()
{
    std::atexit(closeAtExit);
}

ExitClose::ExitClose(MainWindow& window, StopSignalReader& reader)
{
    guiThread = std::this_thread::get_id();
    exitingReader = &reader;
    exitingWindow = &window;
}

ExitClose::~ExitClose()
{
    exitingWindow = nullptr;
    exitingReader = nullptr;
}
