// The operator station's main window and the owner of its worker thread. The worker
// (MainWindow::routine) polls the Driver and reports through five argument-less signals that
// reach their slots queued on the GUI thread; every widget is touched on the GUI thread only.
// Shared state: deviceStatus, Mode, isFinishAlign, needUpdateParams and is_run are atomic;
// ackScaleParameters, scalesParameters, display and json_file_name are touched only under
// state_mutex, which is never held across a Driver call, a sleep or a signal emission.
#pragma once

#include "driver.h"
#include "identificationfile.h"
#include "protocol.h"
#include "scales_parameters.h"
#include "standardoutput.h"

#include <QMainWindow>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QTimer;
class QFocusEvent;
class QMoveEvent;
class QResizeEvent;
class QScreen;
class AlignWidget;
class MessageForm;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // `name`: the --port value, a device name under /dev without the directory (empty: the
    // driver searches the ports). `fullScreen`: false when --geometry was given.
    // The worker thread is running when the constructor returns.
    MainWindow(const std::string& name, bool fullScreen, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Path of the identification file (--i); called right after construction, inside the
    // worker's start delay.
    void setJsonFilename(const std::string& name);

    // Ends the worker's loop: a sleep in progress ends at once, an exchange in progress is
    // finished, a search in progress stops before its next port, and no further request is
    // started. Called only on the way out, from any thread: the Driver is told that closing has
    // begun, which also keeps the reset from starting a search of its own when no port has been
    // proven.
    void stopWorker();

    // The close button's course and the destructor's in one, for an end of the process that
    // neither the event loop nor main sees return (an exit() under the event loop): the module
    // taken out of its adjustment mode (unless a close has begun, which did that already), the
    // identification printed and written, the worker stopped and joined. The destructor then
    // adds nothing. GUI thread, outside every Driver call.
    void closeAtExit();

signals:
    void updateMainWidget();
    void showMessageWidget();
    void lostConnection();
    void saveToJson();
    void closeAlignWidget();

public slots:
    void on_finishAlignWidget();
    void on_closeButton_released();

private slots:
    void on_setZero_released();
    void on_setTare_released();
    void on_closeAlignWidget();
    void on_updateMainWidget();
    void on_showMessageWidget();
    void on_logoButton_pressed();
    void on_logoButton_released();
    void on_holdTimerTimeout();
    void on_lostConnection();
    void on_saveToJson();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class MainWindowTestAccess; // test seam: reaches the fields and the private operations

    // The constructor proper; `startWorker` false builds the window without its worker thread,
    // so that the display logic can be exercised without a module.
    MainWindow(const std::string& name, bool fullScreen, QWidget* parent, bool startWorker);

    void connectSignals();
    void routine();
    bool inAdjustment() const;
    void emitLoss();
    void pause(long milliseconds);
    void beginClose();
    void finish();

    void updateMainWidgetMode0();
    void updateMainWidgetMode1_2();
    std::string getDisplayParameters(const std::string& P_Max, std::string& weight_clb);
    void setAllEnabled(bool enabled);
    void centerMessageWidget();
    void raiseMessageWidget();
    void showInMode();
    void resetSET_CAL();

    // The adjustment code's leading decimal number, converted as strtol does with base 10.
    static std::int32_t codeNumber(const std::string& codeText);
    // A weight in grams as kilograms with three decimals ("%.3f"), in the numeric locale.
    static std::string weightText(std::int32_t grams);

    Ui::MainWindow* ui;
    const std::int32_t timeoutUsec = 10000; // hold time of the logo button in milliseconds
    QTimer* holdTimer = nullptr;
    std::unique_ptr<AlignWidget> alignWidget;
    std::unique_ptr<MessageForm> messageWidget;
    std::atomic<DeviceStatusType> deviceStatus{NoPortAnswer};
    AckScaleParameters ackScaleParameters;  // under state_mutex
    ScalesParameters scalesParameters;      // under state_mutex
    std::atomic<int> Mode{0};               // 0 weighing, 1 unloaded step, 2 loaded step
    std::atomic<bool> isFinishAlign{false}; // a step command runs: the worker skips its poll
    std::atomic<bool> needUpdateParams{false};
    std::int32_t calCode = 0;   // GUI thread only
    DisplayParameters display;  // under state_mutex
    std::string json_file_name; // under state_mutex
    std::string port_name;      // written before the worker starts, then constant
    std::atomic<bool> is_run{false};
    std::unique_ptr<std::thread> main_thread;
    bool closeBegun = false; // GUI thread only: the close button's course has run
    bool finished = false;   // GUI thread only: the identification has gone out a last time
    std::int32_t w_cal = 0;  // GUI thread only
    bool is_full_screen;
    std::string model; // GUI thread only
    // Writes json_file_name pass after pass, saying a failure once; GUI thread only.
    IdentificationFile::Writer identificationFile;
    // Prints the identification without waiting long for a reader, saying a stall once; GUI
    // thread only.
    StandardOutput::Printer standardOutput;
    std::mutex state_mutex;
    // Wakes the worker's sleeps when is_run is cleared; taken alone, never with another lock.
    std::mutex stop_mutex;
    std::condition_variable stop_requested;
};

// Shows a top-level window full screen over the whole geometry of `screen` (when not null). The
// geometry is set as well as the full-screen state, because without a window manager (a kiosk's
// bare X server) nothing acts on the full-screen hint; with one, the result is the same.
void showFullScreenOn(QWidget& window, QScreen* screen);
