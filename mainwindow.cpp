// The main window: its worker loop, the weighing display, the message and adjustment windows
// it owns, and the identification it prints and writes.
#include "mainwindow.h"

#include "alignwidget.h"
#include "messageform.h"
#include "stationversion.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Texts reach the widgets as UTF-8 up to their first NUL byte.
QString toQt(const std::string& text)
{
    return QString::fromUtf8(text.c_str());
}

bool needsAnswer(DeviceStatusType status)
{
    return status == NoPortAnswer || status == AnswerWithError;
}

bool isAnswered(DeviceStatusType status)
{
    return status == GetGoodAnswer || status == AnswerWithOverWeight;
}

struct ModelRow {
    const char* capacity; // searched for in P_Max, blank before "kg" included
    const char* line;     // the metrological line shown under the heading
    const char* weight_clb;
    std::int32_t w_cal; // reference load of the loaded adjustment step, grams
    const char* model;
};

// Tested in this order; each two-range row comes before the one-range row whose text it holds.
const ModelRow modelTable[] = {
    {"3/6 kg", "Max = 3/6kg  Min=20g e= 1/2g  T=-3kg", "6.000 kg", 6000, "6.2"},
    {"6 kg", "Max = 6kg  Min=40g e= 2g  T=-6kg", "6.000 kg", 6000, "6.1"},
    {"6/15 kg", "Max = 6/15kg  Min=40g e= 2/5g  T=-6kg", "15.000 kg", 15000, "15.2"},
    {"15 kg", "Max = 15kg  Min=100g e= 5g  T=-15kg", "15.000 kg", 15000, "15.1"},
    {"15/32 kg", "Max = 15/32kg  Min=100g e= 5/10g  T=-15kg", "30.000 kg", 30000, "32.2"},
    {"32 kg", "Max = 32kg  Min=200g e= 10g  T=-32kg", "30.000 kg", 30000, "32.1"},
};

} // namespace

MainWindow::MainWindow(const std::string& name, bool fullScreen, QWidget* parent)
    : MainWindow(name, fullScreen, parent, true)
{
}

MainWindow::MainWindow(const std::string& name, bool fullScreen, QWidget* parent, bool startWorker)
    : QMainWindow(parent, Qt::Window | Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      ui(new Ui::MainWindow),
      is_full_screen(fullScreen)
{
    if (!name.empty())
        port_name = "/dev/" + name;

    ui->setupUi(this);
    connectSignals();

    // A missing or unreadable logo gives an empty pixmap: no icon and a 10 x 10 button.
    QPixmap pixmap1(QStringLiteral("logo.png"));
    QIcon ButtonLogoIcon(pixmap1);
    ui->logoButton->setIcon(ButtonLogoIcon);
    ui->logoButton->setIconSize(pixmap1.rect().size());
    const QSize rrr1(pixmap1.width() + 10, pixmap1.height() + 10);
    ui->logoButton->setFixedSize(rrr1);

    ui->versionLabel->setText(StationVersion::versionLine());

    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary != nullptr && primary->orientation() == Qt::LandscapeOrientation) {
        ui->optionalSpacer->changeSize(20, 260, QSizePolicy::Minimum, QSizePolicy::Minimum);
        ui->verticalLayout->invalidate();
    }

    // At the first pass of the event loop: controls disabled, the search message in front.
    QTimer::singleShot(0, this, &MainWindow::on_showMessageWidget);

    // A precise timer: a coarse one may fire up to 5 % early or late, so that a hold of 9.6 s
    // would open the adjustment.
    holdTimer = new QTimer(this);
    holdTimer->setTimerType(Qt::PreciseTimer);
    holdTimer->setInterval(timeoutUsec);
    connect(holdTimer, &QTimer::timeout, this, &MainWindow::on_holdTimerTimeout);

    if (startWorker) {
        is_run = true;
        main_thread = std::make_unique<std::thread>(&MainWindow::routine, this);
    }
}

MainWindow::~MainWindow()
{
    finish();
    delete ui;
}

void MainWindow::closeAtExit()
{
    beginClose();
    finish();
}

// The worker is stopped first, so that the reset does not wait behind a new exchange of the
// worker and the window closes within one exchange. The reset reaches a proven port only:
// without one it fails at once instead of searching. Once only.
void MainWindow::beginClose()
{
    if (closeBegun)
        return;
    closeBegun = true;
    stopWorker();
    resetSET_CAL();
}

// The identification goes out once more, then the worker is stopped and joined; once only.
void MainWindow::finish()
{
    if (finished)
        return;
    finished = true;
    // Runs on_saveToJson at once (same thread).
    emit saveToJson();
    if (main_thread && main_thread->joinable()) {
        stopWorker();
        main_thread->join();
    }
}

// The five worker signals, in the order of their declaration. Emitted on the worker thread they
// arrive queued on the GUI thread; emitted on the GUI thread their slots run at once.
void MainWindow::connectSignals()
{
    connect(this, &MainWindow::updateMainWidget, this, &MainWindow::on_updateMainWidget);
    connect(this, &MainWindow::showMessageWidget, this, &MainWindow::on_showMessageWidget);
    connect(this, &MainWindow::lostConnection, this, &MainWindow::on_lostConnection);
    connect(this, &MainWindow::saveToJson, this, &MainWindow::on_saveToJson);
    connect(this, &MainWindow::closeAlignWidget, this, &MainWindow::on_closeAlignWidget);
}

void MainWindow::setJsonFilename(const std::string& name)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    json_file_name = name;
}

// The worker loop: parameter checks while the module is missing, faulty, shows no adjustment
// code or has just been adjusted; a weight poll about three times a second while it answers.
// A loss during an adjustment step, seen by the check or by the poll, closes the adjustment
// window before the records are emptied and the message window is shown.
void MainWindow::routine()
{
    bool need_reset = true; // arms the one-time handling of a lost module
    pause(500);
    if (!port_name.empty())
        Driver::instance().setCustomPort(port_name);

    while (is_run) {
        std::string jsonName;
        std::string codeAD;
        AckScaleParameters parameters;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            jsonName = json_file_name;
            codeAD = display.codeAD;
        }

        if (needsAnswer(deviceStatus) || codeAD.empty() || codeAD == "0" || needUpdateParams) {
            bool was_changed = false;
            {
                std::lock_guard<std::mutex> lock(state_mutex);
                parameters = ackScaleParameters;
            }
            const DeviceStatusType temp_status = Driver::instance().GetScaleParCheck(parameters);
            {
                std::lock_guard<std::mutex> lock(state_mutex);
                ackScaleParameters = parameters;
            }
            if (deviceStatus.exchange(temp_status) != temp_status)
                was_changed = true;
            const DeviceStatusType status = deviceStatus;
            if (!jsonName.empty() && status == GetGoodAnswer)
                emit saveToJson();
            if (needsAnswer(status) && was_changed) {
                if (need_reset && inAdjustment()) {
                    emitLoss();
                    need_reset = false;
                } else {
                    emit showMessageWidget();
                }
            }
            if (status == NoPortAnswer)
                need_reset = true;
        }

        if (isAnswered(deviceStatus)) {
            if (!isFinishAlign && is_run) {
                const DeviceStatusType status = Driver::instance().GetScalesParameters();
                deviceStatus = status;
                if (isAnswered(status)) {
                    need_reset = true;
                    ScalesParameters reading;
                    Driver::instance().GetScalesParametersStruct(reading);
                    {
                        std::lock_guard<std::mutex> lock(state_mutex);
                        scalesParameters = reading;
                    }
                    emit updateMainWidget();
                } else if (need_reset) {
                    emitLoss();
                    need_reset = false;
                }
            }
            pause(300);
        } else {
            pause(1000);
        }
    }
}

bool MainWindow::inAdjustment() const
{
    const int mode = Mode;
    return mode == 1 || mode == 2;
}

// The loss handling: back to weighing when an adjustment step is open, the records emptied, the
// message window in front. The three arrive queued on the GUI thread in this order.
void MainWindow::emitLoss()
{
    if (inAdjustment())
        emit closeAlignWidget();
    emit lostConnection();
    emit showMessageWidget();
}

// Sleeps for the whole interval unless the worker is told to stop, which ends the sleep at once.
// A signal of the operating system never shortens it: the wait is for an absolute deadline on
// the monotonic clock and resumes after a spurious wake-up.
void MainWindow::pause(long milliseconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(stop_mutex);
    stop_requested.wait_until(lock, deadline, [this] { return !is_run; });
}

void MainWindow::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        is_run = false;
    }
    stop_requested.notify_all();
    Driver::beginClosing();
}

void MainWindow::on_setZero_released()
{
    if (!Driver::instance().SetZero()) {
        deviceStatus = NoPortAnswer;
        emit lostConnection();
    }
}

void MainWindow::on_setTare_released()
{
    if (!Driver::instance().SetTare(0)) {
        deviceStatus = NoPortAnswer;
        emit lostConnection();
    }
}

// A second close (a stop signal's beside the button's) sends no second reset.
void MainWindow::on_closeButton_released()
{
    beginClose();
    QCoreApplication::exit(0);
}

void MainWindow::on_lostConnection()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    display.clear();
    ackScaleParameters.clear();
    scalesParameters.clear();
}

void MainWindow::focusInEvent(QFocusEvent* event)
{
    QMainWindow::focusInEvent(event);
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    if (messageWidget && messageWidget->isVisible())
        centerMessageWidget();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (messageWidget && messageWidget->isVisible())
        centerMessageWidget();
}

// ---- Weighing display ----------------------------------------------------------------------

void MainWindow::on_updateMainWidget()
{
    if (Mode == 0) {
        setAllEnabled(true);
        updateMainWidgetMode0();
    } else {
        updateMainWidgetMode1_2();
    }
}

void MainWindow::showInMode()
{
    if (is_full_screen)
        showFullScreenOn(*this, screen());
    else
        showNormal();
    raiseMessageWidget();
}

// The message window stands in front of every other window of the station whenever it is
// shown; without a window manager its keep-on-top hint alone does not put it there.
void MainWindow::raiseMessageWidget()
{
    if (messageWidget && messageWidget->isVisible())
        messageWidget->raise();
}

void showFullScreenOn(QWidget& window, QScreen* screen)
{
    if (screen != nullptr) {
        if (QWindow* handle = window.windowHandle())
            handle->setScreen(screen);
        window.setGeometry(screen->geometry());
    }
    window.showFullScreen();
}

void MainWindow::updateMainWidgetMode0()
{
    if (messageWidget)
        messageWidget->hide();
    showInMode();

    const bool overWeight = deviceStatus == AnswerWithOverWeight;
    std::lock_guard<std::mutex> lock(state_mutex);

    const std::string& calcode = ackScaleParameters.Calcode;
    if (calcode.empty()) {
        ui->calcodeLabel->setText(QStringLiteral("  "));
    } else {
        const std::string::size_type eq = calcode.find('=');
        std::string codeText;
        std::string shown;
        if (eq != std::string::npos && eq + 1 < calcode.size()) {
            codeText = calcode.substr(eq + 1);
            shown = "  " + codeText;
        } else {
            codeText = calcode;
            shown = calcode;
        }
        ui->calcodeLabel->setText(toQt(shown));
        calCode = codeNumber(codeText);
        display.codeAD = codeText;
    }

    ui->PoSummLabel->setText(QStringLiteral("  ") + QString::fromLatin1(StationVersion::firmware));

    std::string weight;
    if (overWeight) {
        weight = "> MAX";
    } else {
        weight = weightText(scalesParameters.weight);
        ui->kgLabel->setText(scalesParameters.weight_stable ? QStringLiteral("kg")
                                                            : QStringLiteral("  "));
    }
    ui->weightNLabel->setText(toQt(weight));

    display.parameters = getDisplayParameters(ackScaleParameters.P_Max, display.weight_clb);
    if (display.parameters.empty()) {
        display.parameters = ackScaleParameters.P_Max + " " + ackScaleParameters.P_Min + " " +
                             ackScaleParameters.P_e + " " + ackScaleParameters.P_T;
    }
    ui->infoLabel->setText(toQt(display.parameters));

    display.weight_zero = scalesParameters.weight_zero ? ">0<" : "  ";
    ui->zeroLabel->setText(toQt(display.weight_zero));

    display.weight_net = scalesParameters.weight_net ? "Net" : "  ";
    ui->netLabel->setText(toQt(display.weight_net));
}

void MainWindow::updateMainWidgetMode1_2()
{
    if (!alignWidget)
        return;
    std::lock_guard<std::mutex> lock(state_mutex);
    alignWidget->updateWeightInfo(scalesParameters, display);
}

std::string MainWindow::getDisplayParameters(const std::string& P_Max, std::string& weight_clb)
{
    weight_clb = " ";
    for (const ModelRow& row : modelTable) {
        if (P_Max.find(row.capacity) != std::string::npos) {
            w_cal = row.w_cal;
            weight_clb = row.weight_clb;
            model = row.model;
            return row.line;
        }
    }
    return std::string();
}

// Codes beyond the 32-bit range saturate to INT32_MIN or INT32_MAX, as strtol saturates to the
// range of long: a code the module cannot hold is never wrapped into a different valid code.
std::int32_t MainWindow::codeNumber(const std::string& codeText)
{
    const long long value = std::strtoll(codeText.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::string MainWindow::weightText(std::int32_t grams)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", grams * 0.001);
    return text;
}

void MainWindow::setAllEnabled(bool enabled)
{
    ui->setTare->setEnabled(enabled);
    ui->setZero->setEnabled(enabled);
    ui->logoButton->setEnabled(enabled);
    ui->closeButton->setEnabled(enabled);

    if (enabled) {
        ui->netLabel->show();
        ui->zeroLabel->show();
        ui->setZero->show();
        ui->setTare->show();
        ui->closeButton->show();
    } else {
        const QString blank = QStringLiteral(" ");
        ui->kgLabel->setText(blank);
        ui->weightNLabel->setText(blank);
        ui->infoLabel->setText(blank);
        ui->calcodeLabel->setText(blank);
        ui->PoSummLabel->setText(blank);
        ui->netLabel->hide();
        ui->zeroLabel->hide();
        ui->setZero->hide();
        ui->setTare->hide();
        ui->closeButton->hide();
    }
}

// ---- Message window ------------------------------------------------------------------------

void MainWindow::on_showMessageWidget()
{
    setAllEnabled(false);
    if (!messageWidget)
        messageWidget = std::make_unique<MessageForm>(nullptr);
    messageWidget->setTextAndShow(static_cast<int>(deviceStatus.load()));
    messageWidget->adjustSize();
    centerMessageWidget();
    messageWidget->show();
    raiseMessageWidget();
}

void MainWindow::centerMessageWidget()
{
    if (!messageWidget)
        return;
    messageWidget->move(geometry().center() - messageWidget->rect().center());
}

// ---- Adjustment ----------------------------------------------------------------------------

void MainWindow::on_logoButton_pressed()
{
    holdTimer->start();
}

void MainWindow::on_logoButton_released()
{
    holdTimer->stop();
}

void MainWindow::on_holdTimerTimeout()
{
    Driver::instance().SetCal(calCode);
    Mode = 1;
    if (!alignWidget) {
        alignWidget = std::make_unique<AlignWidget>(nullptr);
        alignWidget->connectMainWindow(this);
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        alignWidget->setAlignWidgetType(true, display);
    }
    if (is_full_screen) {
        showFullScreenOn(*alignWidget, screen());
    } else {
        alignWidget->setGeometry(geometry());
        alignWidget->showNormal();
    }
    raiseMessageWidget();
}

void MainWindow::on_finishAlignWidget()
{
    isFinishAlign = true;
    if (Mode == 1) {
        if (Driver::instance().SetCalP(0)) {
            Mode = 2;
            if (alignWidget) {
                std::lock_guard<std::mutex> lock(state_mutex);
                alignWidget->setAlignWidgetType(false, display);
            }
        }
    } else if (Mode == 2) {
        if (Driver::instance().SetCalP(w_cal)) {
            resetSET_CAL();
            needUpdateParams = true;
            Mode = 0;
        }
    }
    if (Mode == 0) {
        if (alignWidget)
            alignWidget->hide();
        showInMode();
    }
    isFinishAlign = false;
}

void MainWindow::on_closeAlignWidget()
{
    Mode = 0;
    if (alignWidget)
        alignWidget->hide();
    showInMode();
}

void MainWindow::resetSET_CAL()
{
    Driver::instance().SetCal(-1);
}

// ---- Identification file -------------------------------------------------------------------

void MainWindow::on_saveToJson()
{
    if (model.empty())
        return;

    QJsonObject identification;
    identification.insert(QStringLiteral("firmwareVersion"),
                          QString::fromLatin1(StationVersion::firmware));
    identification.insert(QStringLiteral("model"), QString::fromStdString("VQ(ZL)-" + model));
    identification.insert(QStringLiteral("vendor"), QStringLiteral("TARVO"));
    const QByteArray text = QJsonDocument(identification).toJson(QJsonDocument::Indented);

    // Given up after a short wait when standard output takes nothing, and said once on standard
    // error; the file is written all the same.
    standardOutput.print(text.toStdString() + "\n", "identification");

    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        fileName = json_file_name;
    }
    if (fileName.empty())
        return;

    // Replaced atomically where the name is free or an ordinary file of ours, written in place
    // where it is a FIFO, a device or a shared file, refused where a planted link stands in the
    // way; a failure is said once on standard error.
    identificationFile.write(fileName, text.toStdString());
}
