// The operator station's entry: reads the options in pairs before any part of Qt exists, checks
// the screen chosen with --screen, shows the main window full screen or in the given geometry
// and runs the event loop. A bad command line prints the usage text and ends with -1. SIGTERM,
// SIGINT and SIGHUP end the station as its close button does, and so does the loss of the X
// display (with status 1).
#include "mainwindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPoint>
#include <QRegularExpression>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QWindow>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A static Qt carries its plug-ins inside the program and must register them itself; a shared
// Qt loads the xcb platform and the image formats from its plug-in directory instead, and its
// libraries hold no static plug-in objects to register.
#if defined(QT_STATIC) || defined(STATION_STATIC_QT_PLUGINS)
#include <QtPlugin>
Q_IMPORT_PLUGIN(QXcbIntegrationPlugin)
Q_IMPORT_PLUGIN(QICNSPlugin)
Q_IMPORT_PLUGIN(QTgaPlugin)
Q_IMPORT_PLUGIN(QTiffPlugin)
Q_IMPORT_PLUGIN(QWbmpPlugin)
Q_IMPORT_PLUGIN(QWebpPlugin)
Q_IMPORT_PLUGIN(QGifPlugin)
Q_IMPORT_PLUGIN(QICOPlugin)
Q_IMPORT_PLUGIN(QJpegPlugin)
#endif

namespace {

struct WindowGeometry {
    QSize size{-1, -1};
    QPoint position{0, 0};
    bool hasPosition = false;
};

// X11 coordinates are 16-bit: a larger window cannot be made (Qt's backing store fails on it).
constexpr int maxWindowSide = 32767;

// width x height with an optional signed +X+Y offset, for example 1280x720+0+0; a side above
// maxWindowSide is refused.
bool parseGeometry(const std::string& value, WindowGeometry& geometry)
{
    static const QRegularExpression geometryPattern(
        QStringLiteral("^=?(\\d+)[xX](\\d+)(?:([+-]\\d+)([+-]\\d+))?$"));

    const QRegularExpressionMatch match = geometryPattern.match(QString::fromUtf8(value.c_str()));
    if (!match.hasMatch())
        return false;

    bool widthOk = false;
    bool heightOk = false;
    const int width = match.captured(1).toInt(&widthOk, 10);
    const int height = match.captured(2).toInt(&heightOk, 10);
    if (!widthOk || !heightOk || width == 0 || height == 0 || width > maxWindowSide ||
        height > maxWindowSide)
        return false;

    geometry.size = QSize(width, height);
    geometry.hasPosition = !match.captured(3).isEmpty();
    if (geometry.hasPosition) {
        bool xOk = false;
        bool yOk = false;
        const int x = match.captured(3).toInt(&xOk, 10);
        const int y = match.captured(4).toInt(&yOk, 10);
        if (!xOk || !yOk)
            return false;
        geometry.position = QPoint(x, y);
    }
    return true;
}

// The stop signals: SIGTERM (a kiosk shutting down), SIGINT (Ctrl+C) and SIGHUP (the terminal
// or session closed), less those that the station was started with ignored. A signal ignored at
// the start stays ignored (nohup for SIGHUP, a shell's background job for SIGINT): a blocked
// signal would reach the signal descriptor even so.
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

// The signal descriptor and the descriptor that wakes its reader to end it; -1 both when the
// stop signals are not read.
struct StopSignalDescriptors {
    int signal = -1;
    int wake = -1;
};

// Runs first in main, before any thread exists. The stop signals are blocked in every thread (the
// mask is inherited by the threads started later) and read from the signal descriptor that this
// makes; none is made when all of them are ignored. When the descriptors cannot be made, the
// stop signals are unblocked again, so that their default action ends the station at once, and
// one line on standard error says so. SIGPIPE is ignored: when the reader of standard output has
// gone, printing the identification fails quietly instead of killing the station. SIGXFSZ is
// ignored as well: a write past a file-size limit (RLIMIT_FSIZE, ulimit -f) then fails with
// EFBIG, as a write to a full disk fails, instead of killing the station.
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
        return fds;

    const std::string failed = fds.signal < 0 ? "signalfd" : "eventfd";
    const std::string reason = std::strerror(errno);
    if (fds.signal >= 0)
        ::close(fds.signal);
    pthread_sigmask(SIG_UNBLOCK, &stop.set, nullptr);
    std::cerr << "The stop signals' descriptor could not be made (" + failed + ": " + reason +
                     "): " + endingSignals(stop.names) +
                     " the station at once, without resetting the module\n"
              << std::flush;
    return {};
}

// Reads the stop signals' descriptor on a thread of its own, so that a stop signal ends the
// worker's polling (and a search) at once, even while the GUI thread is held up: by an X server
// that stalls, or a loaded machine at start-up. The close button's course is then queued to the
// GUI thread, which completes the close (the reset, the identification) when it can run.
class StopSignalReader {
public:
    // `fds`: the descriptors of holdStopSignals, which the reader closes; none starts nothing.
    StopSignalReader(StopSignalDescriptors fds, MainWindow& window)
        : signalFd(fds.signal), wakeFd(fds.wake), window(window)
    {
        if (signalFd >= 0)
            thread = std::thread(&StopSignalReader::run, this);
    }
    ~StopSignalReader()
    {
        stop();
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (signalFd >= 0)
            ::close(signalFd);
    }
    StopSignalReader(const StopSignalReader&) = delete;
    StopSignalReader& operator=(const StopSignalReader&) = delete;

    // Ends the reader's thread and waits for it; a signal that comes later stays blocked and
    // unread. Called from the GUI thread only.
    void stop()
    {
        if (!thread.joinable())
            return;
        const std::uint64_t one = 1;
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread.join();
    }

private:
    void run()
    {
        for (;;) {
            pollfd ready[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (ready[1].revents != 0)
                return;
            signalfd_siginfo info{};
            bool stopped = false;
            while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                stopped = true;
            if (stopped) {
                window.stopWorker();
                MainWindow* target = &window;
                QMetaObject::invokeMethod(
                    target, [target]() { target->on_closeButton_released(); },
                    Qt::QueuedConnection);
                return;
            }
        }
    }

    int signalFd;
    int wakeFd;
    MainWindow& window;
    std::thread thread;
};

// While the event loop runs, an exit() that main does not see return still ends the station as
// its close button does. Qt's xcb platform calls exit(1) when the connection to the X server
// breaks (the server ended at a kiosk's shutdown, a display manager restarting); the exit-time
// destructors of the Driver and the log facility would then run under a worker that still polls.
// The handler is registered after the Driver was made, so that it runs before their destructors:
// the stop-signal reader is stopped, the module taken out of its adjustment mode (on a proven
// port only), the identification printed and written and the worker joined.
StopSignalReader* exitingReader = nullptr; // set while the event loop may run, GUI thread only
MainWindow* exitingWindow = nullptr;

void closeAtExit()
{
    if (exitingReader != nullptr)
        exitingReader->stop();
    if (exitingWindow != nullptr)
        exitingWindow->closeAtExit();
    exitingReader = nullptr;
    exitingWindow = nullptr;
}

// Arms closeAtExit for `window` and `reader` while it lives.
class ExitClose {
public:
    ExitClose(MainWindow& window, StopSignalReader& reader)
    {
        exitingWindow = &window;
        exitingReader = &reader;
    }
    ~ExitClose()
    {
        exitingReader = nullptr;
        exitingWindow = nullptr;
    }
    ExitClose(const ExitClose&) = delete;
    ExitClose& operator=(const ExitClose&) = delete;
};

} // namespace

int main(int argc, char* argv[])
{
    const StopSignalDescriptors stopSignalDescriptors = holdStopSignals();

    const std::string help_str =
        "Ошибка. Используемые параметры ввода:\n"
        "\t--port имя порта (например ttyS4)\n"
        "\t--i путь и имя файла json (информация по весам)\n"
        "\t--geometry <ширина>x<высота>[+X+Y] (например 1280x720+0+0)\n"
        "\t--screen <номер экрана, начиная с 0> (например 1)";
    std::string port_name;
    std::string file_name;
    WindowGeometry geometry;
    bool hasGeometry = false;
    int screenNumber = -1;
    bool hasScreen = false;

    const auto badCommandLine = [&help_str]() {
        std::cout << help_str << '\n' << std::flush;
        return -1;
    };

    if (argc > 1) {
        if ((argc - 1) % 2 != 0)
            return badCommandLine();
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            const char* value = argv[i + 1];
            if (option == "--port") {
                port_name = value;
            } else if (option == "--i") {
                file_name = value;
            } else if (option == "--geometry") {
                if (!parseGeometry(value, geometry))
                    return badCommandLine();
                hasGeometry = true;
            } else if (option == "--screen") {
                bool screenOk = false;
                screenNumber = QString::fromLocal8Bit(value).toInt(&screenOk, 10);
                if (!screenOk || screenNumber < 0)
                    return badCommandLine();
                hasScreen = true;
            } else {
                return badCommandLine();
            }
        }
    }

    // Qt is given only the program's name: every option on the command line is the station's,
    // and Qt would otherwise read some of them (or their values) as options of its own.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    // The station paints with the raster engine alone, so on xcb it asks for no GL integration
    // unless the environment names one: GLX would map Mesa, LLVM and the DRM drivers (more than
    // half the station's memory) for nothing, and when the X server ends before the first show
    // the window's creation through GLX crashes inside Mesa.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(qtArgc, qtArgv);

    QScreen* targetScreen = nullptr;
    if (hasScreen) {
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (screenNumber >= screens.size()) {
            std::cout << "Ошибка: экран с номером " << screenNumber
                      << " не найден. Доступно экранов: " << screens.size() << '\n'
                      << std::flush;
            return -1;
        }
        targetScreen = screens.at(screenNumber);
    }

    // The Driver is made before the window and its worker, so that the exit handler registered
    // next runs before the exit-time destructors of the Driver and the log facility.
    Driver::instance();
    std::atexit(closeAtExit);

    MainWindow mainWindow(port_name, !hasGeometry, nullptr);
    if (!file_name.empty())
        mainWindow.setJsonFilename(file_name);
    StopSignalReader stopSignalReader(stopSignalDescriptors, mainWindow);
    const ExitClose exitClose(mainWindow, stopSignalReader);

    if (targetScreen != nullptr) {
        mainWindow.winId();
        if (QWindow* handle = mainWindow.windowHandle())
            handle->setScreen(targetScreen);
    }

    if (hasGeometry) {
        mainWindow.resize(geometry.size);
        if (geometry.hasPosition) {
            QPoint position = geometry.position;
            if (targetScreen != nullptr)
                position += targetScreen->geometry().topLeft();
            mainWindow.move(position);
        } else if (targetScreen != nullptr) {
            mainWindow.move(targetScreen->availableGeometry().center() -
                            mainWindow.rect().center());
        }
        mainWindow.showNormal();
    } else {
        if (targetScreen != nullptr)
            mainWindow.move(targetScreen->geometry().topLeft());
        showFullScreenOn(mainWindow, targetScreen != nullptr ? targetScreen : mainWindow.screen());
    }

    return app.exec();
}
