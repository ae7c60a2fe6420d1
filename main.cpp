// The operator station's entry: reads the options in pairs before any part of Qt exists, checks
// the screen chosen with --screen, shows the main window full screen or in the given geometry
// and runs the event loop. A bad command line prints the usage text and ends with -1. SIGTERM,
// SIGINT and SIGHUP end the station as its close button does, and so does the loss of the X
// display (with status 1).
#include "mainwindow.h"
#include "stationclose.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPoint>
#include <QRegularExpression>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QWindow>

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
    ExitClose::registerHandler();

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
