// How the station is closed from outside its windows: by a stop signal (SIGTERM, SIGINT, SIGHUP)
// and by an exit() under the event loop (Qt's xcb platform calls exit(1) when the X server
// ends). Both end it as its close button does. Made and used by main on the GUI thread; the stop
// signals are read on a thread of their own, which touches the window only through the thread
// safe MainWindow::stopWorker and hands the rest of the close to the GUI thread through a
// descriptor.
#pragma once

#include <memory>
#include <thread>

class MainWindow;
class QSocketNotifier;

// The descriptors of the stop signals: the signal descriptor, the one that wakes its reader to
// end it and the one through which the reader asks the GUI thread to close; -1 all when the stop
// signals are not read.
struct StopSignalDescriptors {
    int signal = -1;
    int wake = -1;
    int close = -1;
};

// Runs first in main, before any thread exists. The stop signals are blocked in every thread (the
// mask is inherited by the threads started later) and read from the signal descriptor that this
// makes; none is made when all of them were ignored at the start, and a signal ignored at the
// start stays ignored (nohup for SIGHUP, a shell's background job for SIGINT). When the
// descriptors cannot be made, the stop signals are unblocked again, so that their default action
// ends the station at once, and one line on standard error says so. SIGPIPE is ignored: when the
// reader of standard output has gone, printing the identification fails quietly instead of
// killing the station. SIGXFSZ is ignored as well: a write past a file-size limit (RLIMIT_FSIZE,
// ulimit -f) then fails with EFBIG, as a write to a full disk fails, instead of killing the
// station.
StopSignalDescriptors holdStopSignals();

// Reads the stop signals on a thread of its own, so that a stop signal ends the worker's polling
// (and a search) at once, even while the GUI thread is held up: by an X server that stalls, or a
// loaded machine at start-up. The close button's course then runs on the GUI thread, which
// completes the close (the reset, the identification) when it can run.
class StopSignalReader {
public:
    // `fds`: the descriptors of holdStopSignals, which the reader closes; none starts nothing.
    StopSignalReader(StopSignalDescriptors fds, MainWindow& window);
    ~StopSignalReader();
    StopSignalReader(const StopSignalReader&) = delete;
    StopSignalReader& operator=(const StopSignalReader&) = delete;

    // Ends the reader's thread and waits for it; a signal that comes later stays blocked and
    // unread. GUI thread.
    void stop();

private:
    void run();
    void closeRequested();

    StopSignalDescriptors fds;
    MainWindow& window;
    std::unique_ptr<QSocketNotifier> closeNotifier; // GUI thread
    std::thread thread;
};

// While it lives, an exit() that main does not see return ends the station as its close button
// does: the stop-signal reader is stopped, the module taken out of its adjustment mode (on a
// proven port only, and not when a close has begun already: that close sent it), the
// identification printed and written and the worker joined, all before the exit-time destructors
// of the Driver and the log facility. This happens once at most, and only for an exit() on the
// GUI thread outside every Driver call; any other exit() goes on as it would without it (an
// exit() on the worker, or inside a call whose port lock the close would wait for).
class ExitClose {
public:
    // Registers the exit handler; called once, after the Driver was made (so that the handler
    // runs before the Driver's destructor) and before the window.
    static void registerHandler();

    ExitClose(MainWindow& window, StopSignalReader& reader);
    ~ExitClose();
    ExitClose(const ExitClose&) = delete;
    ExitClose& operator=(const ExitClose&) = delete;
};
