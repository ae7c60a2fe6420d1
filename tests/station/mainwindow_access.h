// Test seam of MainWindow: builds a window without its worker thread (so no module and no port
// is ever touched) and reaches its fields and private operations.
#pragma once

#include "alignwidget.h"
#include "mainwindow.h"
#include "messageform.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <string>

class MainWindowTestAccess {
public:
    // Builds the window with the given port and full-screen flag plus a null pointer and false,
    // the two arguments that the worker-thread tests never pass; an empty port is the default, and
    // hasThread reports whether a worker exists.
    static std::unique_ptr<MainWindow> makeWithoutWorker(bool fullScreen = false,
                                                         const std::string& port = std::string())
    {
        return std::unique_ptr<MainWindow>(new MainWindow(port, fullScreen, nullptr, false));
    }

    // Each accessor returns a reference, so a test's writes to the status, mode or codes change
    // the window's own fields rather than a copy.
    static AckScaleParameters& ack(MainWindow& w) { return w.ackScaleParameters; }
    static ScalesParameters& reading(MainWindow& w) { return w.scalesParameters; }
    static DisplayParameters& display(MainWindow& w) { return w.display; }
    static std::atomic<DeviceStatusType>& status(MainWindow& w) { return w.deviceStatus; }
    static std::atomic<int>& mode(MainWindow& w) { return w.Mode; }
    static std::int32_t& calCode(MainWindow& w) { return w.calCode; }
    static std::int32_t& wCal(MainWindow& w) { return w.w_cal; }
    static std::string& model(MainWindow& w) { return w.model; }
    static const std::string& portName(MainWindow& w) { return w.port_name; }
    // Returned by value, so changing the result leaves the window's file name as it was.
    static std::string jsonFileName(MainWindow& w) { return w.json_file_name; }
    static bool isRun(MainWindow& w) { return w.is_run; }
    // True only when main_thread is non-null, which is how a test checks that the window has no
    // worker.
    static bool hasThread(MainWindow& w) { return w.main_thread != nullptr; }
    static QTimer* holdTimer(MainWindow& w) { return w.holdTimer; }
    // Null until the window's first message request creates the form.
    static MessageForm* messageWidget(MainWindow& w) { return w.messageWidget.get(); }
    static AlignWidget* alignWidget(MainWindow& w) { return w.alignWidget.get(); }

    // weight_clb is a non-const reference, so the call can change the caller's string as well as
    // return its text.
    static std::string getDisplayParameters(MainWindow& w, const std::string& P_Max,
                                            std::string& weight_clb)
    {
        return w.getDisplayParameters(P_Max, weight_clb);
    }
    // codeNumber and weightText are static, so a test can call them without building a window.
    static std::int32_t codeNumber(const std::string& text) { return MainWindow::codeNumber(text); }
    static std::string weightText(std::int32_t grams) { return MainWindow::weightText(grams); }
    static void setAllEnabled(MainWindow& w, bool enabled) { w.setAllEnabled(enabled); }
    // These call the window's slots and helpers directly, without any signal or event loop between
    // the call and its effect.
    static void updateMainWidget(MainWindow& w) { w.on_updateMainWidget(); }
    static void showMessageWidget(MainWindow& w) { w.on_showMessageWidget(); }
    static void centerMessageWidget(MainWindow& w) { w.centerMessageWidget(); }
    static void lostConnection(MainWindow& w) { w.on_lostConnection(); }
    static void saveToJson(MainWindow& w) { w.on_saveToJson(); }
    static void closeAlignWidget(MainWindow& w) { w.on_closeAlignWidget(); }
};

// Uses findChild, which searches every descendant by object name and returns nullptr when no
// object has that name or when the object is not a T.
template <typename T>
T* child(QObject& parent, const char* name)
{
    return parent.findChild<T*>(QString::fromLatin1(name));
}

inline std::string labelText(QObject& parent, const char* name)
{
    QLabel* label = child<QLabel>(parent, name);
    // A lookup that misses returns a text naming the missing label instead of dereferencing null,
    // so the comparison fails with that name in its message.
    return label ? label->text().toStdString() : std::string("<no label ") + name + ">";
}
