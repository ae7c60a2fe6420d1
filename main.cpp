// The operator station's entry: reads the options in pairs before any part of Qt exists, checks
// the screen chosen with --screen, shows the main window full screen or in the given geometry
// and runs the event loop. A bad command line prints the usage text and ends with -1. SIGTERM,
// SIGINT and SIGHUP end the station as its close button does.
#include "mainwindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPoint>
#include <QRegularExpression>
#include <QScreen>
#include <QSize>
#include <QSocketNotifier>
#include <QString>
#include <QWindow>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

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

// SIGTERM, SIGINT and SIGHUP are blocked in every thread (the mask is inherited by the threads
// started later) and read from a signal descriptor in the event loop instead, where they press
// the close button. A SIGHUP that the station was started with ignored (nohup) stays ignored: a
// blocked signal would reach the descriptor even so. SIGPIPE is ignored: when the reader of
// standard output has gone, printing the identification fails quietly instead of killing the
// station. SIGXFSZ is ignored as well: a write past a file-size limit (RLIMIT_FSIZE, ulimit -f)
// then fails with EFBIG, as a write to a full disk fails, instead of killing the station.
sigset_t stopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN)
        sigaddset(&stop, SIGHUP);
    return stop;
}

// Runs first in main, before any thread exists. Returns the signal descriptor, or -1 when none
// could be made: the stop signals are then unblocked again, so that their default action ends
// the station at once, and one line on standard error says so.
int holdStopSignals()
{
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    const int fd = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        std::cerr << "The stop signals' descriptor could not be made (signalfd: " + reason +
                         "): SIGTERM, SIGINT and SIGHUP now end the station at once, without "
                         "resetting the module\n"
                  << std::flush;
    }
    return fd;
}

// Closes `mainWindow` as its close button does when a stop signal arrives on `fd` (the
// descriptor of holdStopSignals; nothing when -1). The notifier is a child of the window.
void closeOnStopSignals(MainWindow& mainWindow, int fd)
{
    if (fd < 0)
        return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &mainWindow);
    QObject::connect(notifier, &QSocketNotifier::activated, &mainWindow, [fd, &mainWindow]() {
        signalfd_siginfo info{};
        bool stop = false;
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            stop = true;
        if (stop)
            mainWindow.on_closeButton_released();
    });
    QObject::connect(notifier, &QObject::destroyed, [fd]() { ::close(fd); });
}

} // namespace

int main(int argc, char* argv[])
{
    const int stopSignalDescriptor = holdStopSignals();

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

    MainWindow mainWindow(port_name, !hasGeometry, nullptr);
    if (!file_name.empty())
        mainWindow.setJsonFilename(file_name);
    closeOnStopSignals(mainWindow, stopSignalDescriptor);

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
