// The main window with its real worker thread and the real Driver, against the simulated module
// on a pseudo-terminal (UART emulation preloaded). Each test runs in its own process, since the
// Driver is a singleton that keeps its proven port; port discovery is pointed at an empty
// directory first, so nothing but the module's pty is ever opened.
#include "checkcomports.h"
#include "child_process.h"
#include "files.h"
#include "fixed_log.h"
#include "log_capture.h"
#include "mainwindow_access.h"
#include "module_faults.h"
#include "module_requests.h"
#include "pty_support.h"
#include "simulated_module.h"
#include "station_texts.h"
#include "x_server.h"

#include <QApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Access = MainWindowTestAccess;

constexpr unsigned char GET_TARVO = Protocol::CMD_GET_TARVO;
constexpr unsigned char GET_SCALE_PAR = Protocol::CMD_GET_SCALE_PAR;
constexpr unsigned char SET_ZERO = Protocol::CMD_SET_ZERO;
constexpr unsigned char SET_TARE = Protocol::CMD_SET_TARE;
constexpr unsigned char SET_CAL = Protocol::CMD_SET_CAL;
constexpr unsigned char SET_CAL_P = Protocol::CMD_SET_CAL_P;

const char* const searchText = "  Поиск весов  ";
const char* const faultText = "Весовое устройство неисправно";

using testsupport::arguments;
using testsupport::exists;
using testsupport::identificationText;
using testsupport::readFile;

const std::string& logPath = testsupport::fixedLogPath;

// The message of the shared log's last line, after its time stamp, with the line's end.
std::string lastLogMessage()
{
    const std::string log = readFile(logPath);
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    return last.substr(last.find(' ', 11) + 1);
}

// The shared log set aside for a test that needs it in a state of its own: the file at the name
// goes to a fresh name beside it in /tmp (a rename to another filesystem, TMPDIR's say, would
// fail) and comes back at destruction, in place of whatever the test left there.
class LogSetAside {
public:
    LogSetAside()
    {
        std::string name = logPath + ".kept-XXXXXX";
        const int reserved = ::mkstemp(name.data());
        if (reserved < 0) {
            failure = "cannot make a name beside " + logPath + ": " + std::strerror(errno);
            return;
        }
        ::close(reserved);
        keep = name;
        kept = std::rename(logPath.c_str(), keep.c_str()) == 0;
        const int error = errno;
        if (!kept)
            std::remove(keep.c_str());
        if (!kept && error != ENOENT)
            failure = "cannot move " + logPath + " to " + keep + ": " + std::strerror(error);
    }
    ~LogSetAside()
    {
        if (!failure.empty())
            return;
        std::remove(logPath.c_str());
        if (kept)
            std::rename(keep.c_str(), logPath.c_str());
    }
    LogSetAside(const LogSetAside&) = delete;
    LogSetAside& operator=(const LogSetAside&) = delete;

    // Empty when the log was set aside or was not there; otherwise why it could not be set
    // aside (nothing is changed then).
    const std::string& whyNot() const { return failure; }

private:
    std::string keep;
    bool kept = false;
    std::string failure;
};

// The C library's text for `error` in the C locale. The station says what goes wrong at its very
// start before its application object applies the environment's locale, so in the locale that
// every program starts in, whatever the environment names.
std::string errorTextAtTheStart(int error)
{
    const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t());
    const std::string text = ::strerror_l(error, c);
    ::freelocale(c);
    return text;
}

class StationModuleTest : public ::testing::Test {
protected:
    testsupport::TempDir devices; // what discovery would list instead of /dev/
    testsupport::TempDir dir;
    scalesim::SimulatedModule module;
    std::shared_ptr<testsupport::RecordingSink> log;
    std::unique_ptr<MainWindow> window;

    void SetUp() override
    {
        static bool used = false;
        if (used)
            GTEST_SKIP() << "every module test needs a fresh process: run it through ctest";
        used = true;
        ASSERT_TRUE(testsupport::uartShimLoaded()) << "the UART emulation is not preloaded";
        CheckCOMPorts::setDeviceDirectory(devices.path() + "/");
        Driver::instance();
        log = testsupport::captureLog(); // the Driver's records stay in memory
        ASSERT_TRUE(module.ok());
        module.setWeight(1500);
    }

    void TearDown() override
    {
        ::testing::internal::CaptureStdout();
        window.reset();
        ::testing::internal::GetCapturedStdout();
    }

    MainWindow& start(bool fullScreen = false)
    {
        window = std::make_unique<MainWindow>(module.ptsName(), fullScreen);
        return *window;
    }

    // Runs the event loop until `done` holds; false after `timeout`.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            if (done())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        QApplication::processEvents();
        return done();
    }

    // Runs the event loop for `time` regardless.
    static void spin(std::chrono::milliseconds time)
    {
        waitFor([] { return false; }, time);
    }

    std::string label(const char* name) { return labelText(*window, name); }

    bool showsWeight(const std::string& text) { return label("weightNLabel") == text; }

    bool messageShows(const char* text)
    {
        MessageForm* form = Access::messageWidget(*window);
        return form != nullptr && form->isVisible() && labelText(*form, "messageLabel") == text;
    }

    bool messageHidden()
    {
        MessageForm* form = Access::messageWidget(*window);
        return form != nullptr && !form->isVisible();
    }

    void press(QObject& parent, const char* button)
    {
        emit child<QPushButton>(parent, button)->released();
    }

    void startWeighing()
    {
        start();
        ASSERT_TRUE(waitFor([this] { return showsWeight("1.500") && messageHidden(); }))
            << label("weightNLabel");
    }

    void enterAdjustment()
    {
        ASSERT_TRUE(
            QMetaObject::invokeMethod(window.get(), "on_holdTimerTimeout", Qt::DirectConnection));
        ASSERT_NE(Access::alignWidget(*window), nullptr);
    }
};

// For the tests that read the fixed log's last line: where this account cannot write the log,
// they say so and skip, before anything is set up.
class LogReadingTest : public StationModuleTest {
protected:
    void SetUp() override
    {
        const std::string unwritable = testsupport::fixedLogUnwritable();
        if (!unwritable.empty())
            GTEST_SKIP() << unwritable;
        StationModuleTest::SetUp();
    }
};

TEST_F(StationModuleTest, StartWithAModuleShowsTheWeighingScreen)
{
    startWeighing();
    MainWindow& w = *window;
    EXPECT_EQ(label("kgLabel"), "kg");
    EXPECT_EQ(label("infoLabel"), "Max = 6kg  Min=40g e= 2g  T=-6kg");
    EXPECT_EQ(label("calcodeLabel"), "  1234");
    EXPECT_EQ(label("PoSummLabel"), "  U_38.1.6");
    EXPECT_EQ(label("zeroLabel"), "  ");
    EXPECT_EQ(label("netLabel"), "  ");
    EXPECT_EQ(Access::calCode(w), 1234);
    EXPECT_EQ(Access::wCal(w), 6000);
    EXPECT_EQ(Access::model(w), "6.1");
    EXPECT_TRUE(w.isVisible());
    for (const char* name : {"setZero", "setTare", "logoButton", "closeButton"})
        EXPECT_TRUE(child<QPushButton>(w, name)->isEnabled()) << name;

    // The Driver's probe, one parameter check, then weight polls only, since the code on
    // screen is neither empty nor 0.
    ASSERT_TRUE(module.waitForRequests(7, 10s));
    const std::vector<unsigned char> commands = module.commands();
    EXPECT_EQ(commands[0], GET_TARVO);
    EXPECT_EQ(commands[1], GET_SCALE_PAR);
    for (std::size_t i = 2; i < commands.size(); ++i)
        EXPECT_EQ(commands[i], GET_TARVO) << i;

    module.setWeight(-20);
    module.setStable(false);
    ASSERT_TRUE(waitFor([this] { return showsWeight("-0.020"); }));
    EXPECT_EQ(label("kgLabel"), "  ");
}

TEST_F(StationModuleTest, NoModuleAtStartKeepsTheSearchMessageUntilItAnswers)
{
    ASSERT_TRUE(module.hangUp());
    start();
    ASSERT_TRUE(waitFor([this] { return messageShows(searchText); }));
    spin(1500ms); // past the worker's first checks: nothing changes
    EXPECT_TRUE(messageShows(searchText));
    EXPECT_FALSE(child<QPushButton>(*window, "logoButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>(*window, "setZero")->isHidden());

    ASSERT_TRUE(module.comeBack());
    EXPECT_TRUE(waitFor([this] { return showsWeight("1.500") && messageHidden(); }, 20s));
}

TEST_F(StationModuleTest, ModuleFaultAtStartShowsTheFaultMessage)
{
    module.setFault(testsupport::errorAnswer(0x1A));
    start();
    ASSERT_TRUE(waitFor([this] { return messageShows(faultText); }));
    const std::size_t seen = module.requestCount();
    spin(2500ms); // the checks go on about once a second, all of them parameter requests
    EXPECT_TRUE(messageShows(faultText));
    EXPECT_GE(module.requestCount(), seen + 1);
    const std::vector<unsigned char> commands = module.commands();
    EXPECT_EQ(commands[0], GET_TARVO); // the Driver's probe
    for (std::size_t i = 1; i < commands.size(); ++i)
        EXPECT_EQ(commands[i], GET_SCALE_PAR) << i;

    module.clearFault();
    EXPECT_TRUE(waitFor([this] { return showsWeight("1.500") && messageHidden(); }));
}

TEST_F(StationModuleTest, OverloadShowsMaxAndPollingGoesOn)
{
    module.setFault(testsupport::errorAnswer(0x08, GET_TARVO));
    start();
    ASSERT_TRUE(waitFor([this] { return showsWeight("> MAX") && messageHidden(); }));
    EXPECT_EQ(label("kgLabel"), " "); // left blank by the search message
    const std::size_t seen = module.requestCount();
    ASSERT_TRUE(module.waitForRequests(seen + 3, 5s));
    EXPECT_EQ(module.commands().back(), GET_TARVO);
    EXPECT_TRUE(child<QPushButton>(*window, "setZero")->isEnabled());
}

TEST_F(StationModuleTest, ZeroButtonSetsZero)
{
    startWeighing();
    press(*window, "setZero");
    EXPECT_EQ(arguments(module, SET_ZERO).size(), 1u);
    ASSERT_TRUE(waitFor([this] { return showsWeight("0.000") && label("zeroLabel") == ">0<"; }));
    EXPECT_EQ(module.zeroPoint(), 1500);
    EXPECT_TRUE(messageHidden());
}

TEST_F(StationModuleTest, TareButtonSendsTareZeroAndShowsNet)
{
    startWeighing();
    press(*window, "setTare");
    EXPECT_EQ(arguments(module, SET_TARE), std::vector<std::int32_t>{0});
    ASSERT_TRUE(waitFor([this] { return showsWeight("0.000") && label("netLabel") == "Net"; }));
    EXPECT_EQ(module.tare(), 1500);
}

TEST_F(StationModuleTest, FailedZeroShowsNoMessageAndPollingResumes)
{
    startWeighing();
    module.setFault(testsupport::silence(SET_ZERO, 1));
    press(*window, "setZero"); // unanswered: false after the line's silence
    EXPECT_EQ(arguments(module, SET_ZERO).size(), 1u);
    module.setWeight(2500);
    ASSERT_TRUE(waitFor([this] { return showsWeight("2.500"); }));
    spin(1500ms);
    EXPECT_FALSE(Access::messageWidget(*window)->isVisible());
    EXPECT_TRUE(child<QPushButton>(*window, "setZero")->isEnabled());
}

TEST_F(StationModuleTest, LostModuleShowsTheSearchMessageOnceAndRecovers)
{
    startWeighing();
    ASSERT_TRUE(module.hangUp());
    ASSERT_TRUE(waitFor([this] { return messageShows(searchText); }));
    for (const char* name : {"setZero", "setTare", "logoButton", "closeButton"})
        EXPECT_FALSE(child<QPushButton>(*window, name)->isEnabled()) << name;
    EXPECT_EQ(label("weightNLabel"), " ");
    EXPECT_EQ(Access::display(*window).codeAD, ""); // the records were emptied

    ASSERT_TRUE(module.comeBack());
    module.setWeight(700);
    ASSERT_TRUE(waitFor([this] { return showsWeight("0.700") && messageHidden(); }, 20s));
    EXPECT_EQ(label("calcodeLabel"), "  1234");
    EXPECT_TRUE(child<QPushButton>(*window, "setTare")->isEnabled());
}

TEST_F(StationModuleTest, AdjustmentInTwoSteps)
{
    startWeighing();
    enterAdjustment();
    MainWindow& w = *window;
    AlignWidget& align = *Access::alignWidget(w);
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{1234});
    EXPECT_TRUE(module.inAdjustment());
    EXPECT_EQ(Access::mode(w), 1);
    EXPECT_TRUE(align.isVisible());
    EXPECT_EQ(align.geometry(), w.geometry()); // not full screen: the main window's place
    EXPECT_EQ(labelText(align, "titleLabel"), "Юстировка при нулевой нагрузке");
    EXPECT_EQ(labelText(align, "w_clbLabel"), "- Разгрузить весы");

    // The readings now go to the adjustment window; the main screen keeps its texts.
    module.setWeight(3);
    ASSERT_TRUE(waitFor([&align] { return labelText(align, "weightLabel") == "0.003"; }));
    EXPECT_EQ(label("weightNLabel"), "1.500");

    press(align, "finishButton");
    EXPECT_EQ(arguments(module, SET_CAL_P), std::vector<std::int32_t>{0});
    EXPECT_EQ(Access::mode(w), 2);
    EXPECT_EQ(labelText(align, "titleLabel"), "Юстировка под нагрузкой");
    EXPECT_EQ(labelText(align, "w_clbLabel"), "- Установить нагрузку 6.000 kg");
    EXPECT_EQ(child<QPushButton>(align, "finishButton")->text().toStdString(), "Готово");

    press(align, "finishButton");
    EXPECT_EQ(arguments(module, SET_CAL_P), (std::vector<std::int32_t>{0, 6000}));
    EXPECT_EQ(arguments(module, SET_CAL), (std::vector<std::int32_t>{1234, -1}));
    EXPECT_FALSE(module.inAdjustment());
    EXPECT_EQ(Access::mode(w), 0);
    EXPECT_FALSE(align.isVisible());
    EXPECT_TRUE(w.isVisible());

    // From now on every pass asks for the parameter texts before the weight.
    module.setWeight(1000);
    ASSERT_TRUE(waitFor([this] { return showsWeight("1.000"); }));
    module.clearRequests();
    ASSERT_TRUE(module.waitForRequests(6, 10s));
    const std::vector<unsigned char> commands = module.commands();
    const std::size_t first = commands.front() == GET_TARVO ? 1 : 0;
    for (std::size_t i = first; i + 1 < commands.size(); i += 2) {
        EXPECT_EQ(commands[i], GET_SCALE_PAR) << i;
        EXPECT_EQ(commands[i + 1], GET_TARVO) << i;
    }
}

TEST_F(StationModuleTest, RefusedStepStaysAndCanBeRepeated)
{
    startWeighing();
    enterAdjustment();
    AlignWidget& align = *Access::alignWidget(*window);
    module.setFault(testsupport::errorAnswer(0x05, SET_CAL_P, 1));
    press(align, "finishButton");
    EXPECT_EQ(Access::mode(*window), 1);
    EXPECT_EQ(labelText(align, "titleLabel"), "Юстировка при нулевой нагрузке");
    press(align, "finishButton");
    EXPECT_EQ(Access::mode(*window), 2);
    EXPECT_EQ(arguments(module, SET_CAL_P), (std::vector<std::int32_t>{0, 0}));
}

// The logo button's own signals with the hold timer shortened from 10 s to 100 ms: the timer
// is the real one, repeating, started by the press and stopped by the release.
TEST_F(StationModuleTest, ReleasingTheLogoBeforeTheHoldTimeStartsNothing)
{
    startWeighing();
    QTimer* hold = Access::holdTimer(*window);
    hold->setInterval(100);
    QPushButton* logo = child<QPushButton>(*window, "logoButton");
    emit logo->pressed();
    emit logo->released();
    spin(400ms);
    EXPECT_EQ(Access::alignWidget(*window), nullptr);
    EXPECT_EQ(Access::mode(*window), 0);
    EXPECT_TRUE(arguments(module, SET_CAL).empty());
}

TEST_F(StationModuleTest, HoldingTheLogoOpensTheUnloadedStepAndKeepsSendingTheCode)
{
    startWeighing();
    QTimer* hold = Access::holdTimer(*window);
    hold->setInterval(100);
    QPushButton* logo = child<QPushButton>(*window, "logoButton");
    emit logo->pressed();
    ASSERT_TRUE(waitFor([this] { return arguments(module, SET_CAL).size() >= 2; }));
    EXPECT_TRUE(hold->isActive()); // still held: the timer goes on firing
    emit logo->released();
    EXPECT_FALSE(hold->isActive());

    AlignWidget* align = Access::alignWidget(*window);
    ASSERT_NE(align, nullptr);
    EXPECT_TRUE(align->isVisible());
    EXPECT_EQ(Access::mode(*window), 1);
    EXPECT_EQ(labelText(*align, "titleLabel"), "Юстировка при нулевой нагрузке");
    for (const std::int32_t code : arguments(module, SET_CAL))
        EXPECT_EQ(code, 1234);
}

TEST_F(StationModuleTest, HoldingAgainReusesTheWindowAndResendsTheCode)
{
    startWeighing();
    enterAdjustment();
    AlignWidget* first = Access::alignWidget(*window);
    press(*first, "finishButton");
    ASSERT_EQ(Access::mode(*window), 2);
    enterAdjustment();
    EXPECT_EQ(Access::alignWidget(*window), first);
    EXPECT_EQ(Access::mode(*window), 1);
    EXPECT_EQ(labelText(*first, "titleLabel"), "Юстировка при нулевой нагрузке");
    EXPECT_EQ(arguments(module, SET_CAL), (std::vector<std::int32_t>{1234, 1234}));
}

TEST_F(StationModuleTest, LostModuleDuringAdjustmentClosesTheWindow)
{
    startWeighing();
    enterAdjustment();
    AlignWidget& align = *Access::alignWidget(*window);
    ASSERT_TRUE(module.hangUp());
    ASSERT_TRUE(waitFor([&] { return !align.isVisible() && messageShows(searchText); }));
    EXPECT_EQ(Access::mode(*window), 0);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{1234}); // no -1
}

// While the parameter check runs on every pass (the module's code "0", or after a completed
// adjustment), the check is the first to see a loss. It closes the adjustment window as a failed
// poll does, and the station comes back to weighing when the module answers again.
struct LossCase {
    const char* name;
    const char* calcode;
    bool adjustFirst; // complete one adjustment before the one that is interrupted
    bool hangUp;      // unplugged; otherwise the module falls silent
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class LossInAdjustmentTest : public StationModuleTest,
                             public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossInAdjustmentTest, ClosesTheAdjustmentAndWeighsAgainOnReturn)
{
    const LossCase& c = GetParam();
    scalesim::Texts texts;
    texts.Calcode = c.calcode;
    module.setTexts(texts);
    startWeighing();
    MainWindow& w = *window;
    if (c.adjustFirst) {
        enterAdjustment();
        press(*Access::alignWidget(w), "finishButton");
        press(*Access::alignWidget(w), "finishButton");
        ASSERT_EQ(Access::mode(w), 0);
    }
    enterAdjustment();
    AlignWidget& align = *Access::alignWidget(w);
    ASSERT_TRUE(align.isVisible());

    if (c.hangUp) {
        ASSERT_TRUE(module.hangUp());
    } else {
        module.setFault(testsupport::silence());
    }
    ASSERT_TRUE(waitFor([&] { return !align.isVisible() && messageShows(searchText); }, 15s));
    EXPECT_EQ(Access::mode(w), 0);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(Access::display(w).codeAD, ""); // the records were emptied

    if (c.hangUp)
        ASSERT_TRUE(module.comeBack());
    else
        module.clearFault();
    module.setWeight(700);
    ASSERT_TRUE(waitFor([this] { return showsWeight("0.700") && messageHidden(); }, 20s))
        << label("weightNLabel");
    EXPECT_FALSE(align.isVisible());
    EXPECT_TRUE(child<QPushButton>(w, "logoButton")->isEnabled());

    enterAdjustment();
    EXPECT_EQ(Access::mode(w), 1);
    EXPECT_TRUE(align.isVisible());
    EXPECT_EQ(labelText(align, "titleLabel"), "Юстировка при нулевой нагрузке");
    module.setWeight(5);
    ASSERT_TRUE(waitFor([&align] { return labelText(align, "weightLabel") == "0.005"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossInAdjustmentTest,
    ::testing::Values(LossCase{"CodeZeroModuleFallsSilent", "K=0", false, false},
                      LossCase{"CodeZeroModuleUnplugged", "K=0", false, true},
                      LossCase{"AfterAnAdjustmentModuleFallsSilent", "K=1234", true, false},
                      LossCase{"AfterAnAdjustmentModuleUnplugged", "K=1234", true, true}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// The logo is held for 10 s with the real hold timer: 9.8 s opens nothing, 10.2 s opens the
// adjustment (a coarse timer fired anywhere between 9.5 and 10.5 s).
struct HoldCase {
    const char* name;
    std::chrono::milliseconds held;
    bool opens;
};

void PrintTo(const HoldCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogoHoldTest : public StationModuleTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(LogoHoldTest, OpensTheAdjustmentOnlyAfterTenSeconds)
{
    startWeighing();
    QPushButton* logo = child<QPushButton>(*window, "logoButton");
    emit logo->pressed();
    spin(GetParam().held);
    emit logo->released();
    EXPECT_EQ(Access::alignWidget(*window) != nullptr, GetParam().opens);
    EXPECT_EQ(Access::mode(*window), GetParam().opens ? 1 : 0);
    EXPECT_EQ(arguments(module, SET_CAL).size(), GetParam().opens ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Holds, LogoHoldTest,
                         ::testing::Values(HoldCase{"ReleasedAt9800ms", 9800ms, false},
                                           HoldCase{"HeldFor10200ms", 10200ms, true}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             return std::string(info.param.name);
                         });

// Closing while the module is silent: the worker is stopped at the click, so the reset is the
// last request the module sees and the window is gone as soon as it has been answered (or has
// timed out); no sleep of the worker and no further exchange of its own delays the end.
TEST_F(StationModuleTest, CloseWhileTheModuleIsSilentEndsAfterTheReset)
{
    startWeighing();
    module.setFault(testsupport::silence());
    const std::size_t seen = module.requestCount();
    ASSERT_TRUE(module.waitForRequests(seen + 1, 5s)); // the worker waits for an answer now
    QTimer::singleShot(0, [this] { press(*window, "closeButton"); });
    EXPECT_EQ(QApplication::exec(), 0);
    ::testing::internal::CaptureStdout();
    const auto closing = std::chrono::steady_clock::now();
    window.reset();
    const auto joined = std::chrono::steady_clock::now() - closing;
    ::testing::internal::GetCapturedStdout();
    const std::vector<scalesim::Request> requests = module.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().command, SET_CAL);
    EXPECT_EQ(requests.back().argument(), -1);
    EXPECT_LT(joined, 1s) << "the worker went on after the close";
}

TEST_F(StationModuleTest, CloseButtonLeavesAdjustmentAndEndsTheLoopWithZero)
{
    startWeighing();
    QTimer::singleShot(0, [this] { press(*window, "closeButton"); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
}

TEST_F(StationModuleTest, AdjustmentCloseButtonLeavesAdjustmentAndEndsTheLoopWithZero)
{
    startWeighing();
    enterAdjustment();
    QTimer::singleShot(0, [this] { press(*Access::alignWidget(*window), "closeButton"); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(arguments(module, SET_CAL), (std::vector<std::int32_t>{1234, -1}));
}

TEST_F(StationModuleTest, MessageCloseButtonEndsTheLoopWithoutACommand)
{
    ASSERT_TRUE(module.hangUp());
    start();
    ASSERT_TRUE(waitFor([this] { return messageShows(searchText); }));
    MessageForm& form = *Access::messageWidget(*window);
    QTimer::singleShot(0, [this, &form] {
        press(form, "closeButton");
        emit child<QPushButton>(form, "closeButton")->clicked();
    });
    EXPECT_EQ(QApplication::exec(), 0);
    ASSERT_TRUE(module.comeBack());
    EXPECT_TRUE(arguments(module, SET_CAL).empty());
}

// The message window's close button during a search of several silent ports (no --port): the
// window's end stops the worker, and its search tries no port after the one being probed.
TEST_F(StationModuleTest, MessageCloseDuringASearchEndsItBeforeTheNextPort)
{
    scalesim::SimulatedModule second, third;
    ASSERT_TRUE(second.ok() && third.ok());
    const std::pair<const char*, scalesim::SimulatedModule*> ports[] = {
        {"ttyS0", &module}, {"ttyS1", &second}, {"ttyUSB0", &third}};
    for (const auto& [name, silent] : ports) {
        silent->setFault(testsupport::silence());
        const std::string path = devices.file(name);
        ASSERT_EQ(::symlink(silent->slavePath().c_str(), path.c_str()), 0) << path;
    }
    const auto asked = [&ports] {
        std::size_t requests = 0;
        for (const auto& port : ports)
            requests += port.second->requestCount();
        return requests;
    };
    window = std::make_unique<MainWindow>(std::string(), false);
    ASSERT_TRUE(waitFor([&] { return messageShows(searchText) && asked() > 0; }));
    MessageForm& form = *Access::messageWidget(*window);
    QTimer::singleShot(0, [this, &form] { press(form, "closeButton"); });
    EXPECT_EQ(QApplication::exec(), 0);
    ::testing::internal::CaptureStdout();
    window.reset(); // stops and joins the worker, which is probing the first port
    ::testing::internal::GetCapturedStdout();

    // Within a kind discovery keeps the directory's own order, which differs from one file
    // system to another: the first port is the one whose record comes first.
    const std::vector<std::string> records = log->messages();
    std::string firstName;
    long firstFound = -1;
    for (const auto& [name, silent] : ports) {
        const long found = testsupport::indexOfRecord(records, "Found port: " + devices.file(name));
        if (found >= 0 && (firstFound < 0 || found < firstFound)) {
            firstName = name;
            firstFound = found;
        }
    }
    ASSERT_GE(firstFound, 0) << "no port was tried";
    EXPECT_NE(firstName, "ttyUSB0") << "the ttyS ports come first";
    for (const auto& [name, silent] : ports)
        EXPECT_EQ(silent->requestCount(), name == firstName ? 1u : 0u) << name;
}

TEST_F(StationModuleTest, IdentificationFileIsFirstWrittenByTheDestructor)
{
    const std::string path = dir.file("scale.json");
    start().setJsonFilename(path);
    ASSERT_TRUE(waitFor([this] { return showsWeight("1.500"); }));
    ASSERT_TRUE(module.waitForRequests(4, 5s));
    EXPECT_FALSE(exists(path)); // the worker's only saveToJson came before the model was known

    ::testing::internal::CaptureStdout();
    window.reset(); // saves, then stops and joins the worker
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), identificationText("6.1") + "\n");
    EXPECT_EQ(readFile(path), identificationText("6.1"));
    const std::size_t requests = module.requestCount();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(module.requestCount(), requests); // the worker is gone
}

TEST_F(StationModuleTest, CodeZeroRewritesTheIdentificationOnEveryPass)
{
    scalesim::Texts texts;
    texts.P_Max = "Max 15/32 kg";
    texts.Calcode = "K=0";
    module.setTexts(texts);
    const std::string path = dir.file("scale.json");
    ::testing::internal::CaptureStdout();
    start().setJsonFilename(path);
    const bool written = waitFor([&path] { return exists(path); });
    const std::size_t seen = module.requestCount();
    module.waitForRequests(seen + 4, 5s);
    spin(100ms);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(written);
    EXPECT_EQ(readFile(path), identificationText("32.2"));
    EXPECT_EQ(label("calcodeLabel"), "  0");
    // Printed once for every answered check after the model became known.
    const std::string once = identificationText("32.2") + "\n";
    ASSERT_GE(printed.size(), 2 * once.size());
    for (std::size_t at = 0; at < printed.size(); at += once.size())
        EXPECT_EQ(printed.substr(at, once.size()), once) << at;
    const std::vector<unsigned char> commands = module.commands();
    for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
        if (commands[i] == GET_TARVO) {
            EXPECT_EQ(commands[i + 1], GET_SCALE_PAR) << i;
        }
    }
}

// ---- The real program --------------------------------------------------------------------------

TEST_F(StationModuleTest, ProgramPollsTheModuleAndWritesTheIdentification)
{
    scalesim::Texts texts;
    texts.Calcode = "=0"; // keeps the checks, and so the identification, coming
    texts.P_Max = "Max 3/6 kg";
    module.setTexts(texts);
    const std::string path = dir.file("id.json");

    stationtest::StationProcess station(
        {STATION_BINARY, "--port", module.ptsName(), "--i", path, "--geometry", "640x480+0+0"},
        dir.path());
    ASSERT_TRUE(station.started());

    const bool written = waitFor([&path] { return exists(path); }, 20s);
    const bool polled = module.waitForRequests(module.requestCount() + 4, 5s);
    station.signal(SIGTERM);
    const std::optional<int> status = station.wait(30s);
    ASSERT_TRUE(status) << "the station did not end";
    const std::string printed = station.output();

    ASSERT_TRUE(written);
    EXPECT_TRUE(polled);
    EXPECT_EQ(readFile(path), identificationText("6.2"));
    EXPECT_EQ(printed.substr(0, identificationText("6.2").size() + 1),
              identificationText("6.2") + "\n");
    const std::vector<unsigned char> commands = module.commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], GET_TARVO); // the Driver's probe
    EXPECT_EQ(commands[1], GET_SCALE_PAR);
    EXPECT_NE(std::find(commands.begin(), commands.end(), GET_TARVO), commands.end());
}

// The environment entry that preloads `library` into the station beside the UART emulation.
std::string preloading(const char* library)
{
    const char* preloaded = std::getenv("LD_PRELOAD");
    return "LD_PRELOAD=" + std::string(preloaded != nullptr ? preloaded : "") + ":" + library;
}

// The signal's name for a case's name and for env's --ignore-signal, without "SIG".
std::string abbreviation(int number)
{
    return sigabbrev_np(number);
}

// The start of a command line that runs the station on the X server `x` rather than the
// offscreen platform: env and its settings, to which the station's own arguments are added.
std::vector<std::string> onXServer(const testsupport::XServer& x)
{
    return {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display()};
}

// SIGTERM (a kiosk shutting down), SIGINT (Ctrl+C) and SIGHUP (its terminal closed, the session
// ended) end the station as its close button does: out of the adjustment mode, the
// identification printed and written, the Driver's last line, status 0.
class StopSignalTest : public LogReadingTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, EndsTheStationAsTheCloseButtonDoes)
{
    const std::string path = dir.file("id.json");
    stationtest::StationProcess station(
        {STATION_BINARY, "--port", module.ptsName(), "--i", path, "--geometry", "640x480+0+0"},
        dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // the probe, a check and polls
    station.signal(GetParam());
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_EQ(station.output(), identificationText("6.1") + "\n");
    EXPECT_EQ(readFile(path), identificationText("6.1"));
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
    EXPECT_EQ(lastLogMessage(), "Driver stop\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "SIG" + abbreviation(info.param);
                         });

// When the stop signals' descriptor cannot be made at start (signalfd fails through a preloaded
// library, the UART emulation kept), the station says so in one line on standard error, and a
// stop signal ends it at once by its default action instead of staying blocked for good.
struct UnreadableCase {
    const char* name;
    std::vector<int> ignored; // ignored when the station starts, and so ignored for good
    int sent;                 // the signal that ends it
    const char* ending;       // what the line says ends the station
};

void PrintTo(const UnreadableCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnreadableStopSignalTest : public StationModuleTest,
                                 public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableStopSignalTest, EndsTheStationAtOnceAndSaysSo)
{
    const UnreadableCase& c = GetParam();
    std::vector<std::string> args = {"/usr/bin/env"};
    for (const int number : c.ignored)
        args.push_back("--ignore-signal=" + abbreviation(number));
    for (const std::string& a :
         {preloading(FAILING_SIGNALFD), std::string(STATION_BINARY), std::string("--port"),
          module.ptsName(), std::string("--geometry"), std::string("640x480+0+0")})
        args.push_back(a);
    stationtest::StationProcess station(args, dir.path(), stationtest::StationProcess::Output::Kept,
                                        stationtest::StationProcess::Errors::Kept);
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // well past the start: the probe, a check, polls
    for (const int number : c.ignored)
        station.signal(number);
    station.signal(c.sent);
    const std::optional<int> status = station.wait(10s);
    ASSERT_TRUE(status) << "the signal did not end the station";
    ASSERT_TRUE(WIFSIGNALED(*status)) << station.why();
    EXPECT_EQ(WTERMSIG(*status), c.sent); // not by one of the ignored signals sent before it
    EXPECT_TRUE(arguments(module, SET_CAL).empty()); // not the close button's course
    const std::string line =
        "The stop signals' descriptor could not be made (signalfd: " + errorTextAtTheStart(EMFILE) +
        "): " + c.ending + " the station at once, without resetting the module\n";
    const std::string errors = "\n" + station.errors();
    EXPECT_NE(errors.find("\n" + line), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, UnreadableStopSignalTest,
    ::testing::Values(
        UnreadableCase{"SIGTERM", {}, SIGTERM, "SIGTERM, SIGINT and SIGHUP now end"},
        UnreadableCase{"SIGINT", {}, SIGINT, "SIGTERM, SIGINT and SIGHUP now end"},
        UnreadableCase{"SIGHUP", {}, SIGHUP, "SIGTERM, SIGINT and SIGHUP now end"},
        UnreadableCase{"SIGINTIgnoredAtTheStart", {SIGINT}, SIGTERM, "SIGTERM and SIGHUP now end"},
        UnreadableCase{"OnlySIGHUPLeft", {SIGTERM, SIGINT}, SIGHUP, "SIGHUP now ends"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) {
        return std::string(info.param.name);
    });

// A stop signal that the station was started with ignored stays ignored (a shell starts a
// script's background job with SIGINT ignored, nohup ignores SIGHUP): the station goes on
// polling, and another stop signal still ends it as the close button does.
struct IgnoredCase {
    int ignored;
    int ender;
};

void PrintTo(const IgnoredCase& c, std::ostream* out)
{
    *out << abbreviation(c.ignored) << " ignored, ended by " << abbreviation(c.ender);
}

class IgnoredStopSignalTest : public StationModuleTest,
                              public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredStopSignalTest, StaysIgnored)
{
    const IgnoredCase& c = GetParam();
    const std::string path = dir.file("id.json");
    stationtest::StationProcess station(
        {"/usr/bin/env", "--ignore-signal=" + abbreviation(c.ignored), STATION_BINARY, "--port",
         module.ptsName(), "--i", path, "--geometry", "640x480+0+0"},
        dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // the probe, a check and polls
    station.signal(c.ignored);
    const std::size_t seen = module.requestCount();
    EXPECT_TRUE(module.waitForRequests(seen + 4, 10s)) << "the polls stopped after the signal";
    EXPECT_TRUE(station.running());
    EXPECT_TRUE(arguments(module, SET_CAL).empty());
    station.signal(c.ender);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
    EXPECT_EQ(readFile(path), identificationText("6.1"));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredStopSignalTest,
                         ::testing::Values(IgnoredCase{SIGINT, SIGTERM},
                                           IgnoredCase{SIGTERM, SIGINT},
                                           IgnoredCase{SIGHUP, SIGTERM}),
                         [](const ::testing::TestParamInfo<IgnoredCase>& info) {
                             return "SIG" + abbreviation(info.param.ignored) + "Ignored";
                         });

// A stop signal while the GUI thread is held up (an X server that stalls while the windows are
// set up, a loaded machine): the worker stops at once, so that no request but the exchange in
// progress follows the signal, and the close completes with the reset once the GUI thread runs.
class HeldUpStopSignalTest : public LogReadingTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeldUpStopSignalTest, StopsThePollingAtOnceAndClosesLater)
{
    const std::string held = dir.file("held");
    const std::string mark = dir.file("holding");
    stationtest::StationProcess station({"/usr/bin/env", preloading(HELD_GUI_THREAD),
                                         "HELD_GUI_THREAD_WHILE=" + held,
                                         "HELD_GUI_THREAD_MARK=" + mark, STATION_BINARY, "--port",
                                         module.ptsName(), "--geometry", "640x480+0+0"},
                                        dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // the probe, a check and polls
    {
        std::ofstream(held.c_str()) << "held\n";
    }
    if (!waitFor([&mark] { return exists(mark); }, 10s))
        GTEST_SKIP() << "the GUI thread could not be held up here (a sanitizer's own poll is "
                        "called before the preloaded one)";
    const std::size_t atHold = module.requestCount();
    ASSERT_TRUE(module.waitForRequests(atHold + 2, 10s)) << "the worker does not poll on its own";

    const std::size_t seen = module.requestCount();
    station.signal(GetParam());
    std::this_thread::sleep_for(1500ms); // longer than an exchange and a pause between polls
    const std::size_t afterSignal = module.requestCount();
    EXPECT_TRUE(station.running());
    std::remove(held.c_str());
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_LE(afterSignal, seen + 1) << "requests after the signal, the GUI thread held up";
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
    EXPECT_EQ(lastLogMessage(), "Driver stop\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldUpStopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "SIG" + abbreviation(info.param);
                         });

// The X server ends while the station runs (a kiosk's shutdown, a display manager restarting):
// Qt ends the process with status 1, and the station ends as its close button does first: out
// of the adjustment mode on a proven port only, the identification printed and written, the
// worker stopped before the exit-time destructors, "Driver stop" the log's last line. When the
// server ends during a close that a stop signal began, that close is completed, not repeated:
// one reset, and the status is 0 or 1 as the event loop or Qt's exit comes first.
struct DisplayLossCase {
    const char* name;
    bool weighing; // the module answers; else it is silent and the station still searches
    int serverSignal;
    // SIGTERM comes first and the server's end this long after it; with `silentClose` the module
    // falls silent before the signal, so that the close waits for the worker's exchange and then
    // for the reset's answer, a second each.
    bool closeFirst = false;
    bool silentClose = false;
    std::chrono::milliseconds serverAfter{0};
};

void PrintTo(const DisplayLossCase& c, std::ostream* out)
{
    *out << c.name;
}

class DisplayLossTest : public LogReadingTest,
                        public ::testing::WithParamInterface<DisplayLossCase> {};

TEST_P(DisplayLossTest, EndsAsTheCloseButtonDoes)
{
    const DisplayLossCase& c = GetParam();
    testsupport::XServer x;
    if (!x.start(800, 600))
        GTEST_SKIP() << x.why();
    if (!c.weighing)
        module.setFault(testsupport::silence());
    const std::string path = dir.file("id.json");
    std::vector<std::string> args = onXServer(x);
    args.insert(args.end(), {STATION_BINARY, "--port", module.ptsName(), "--i", path, "--geometry",
                             "640x480+0+0"});
    stationtest::StationProcess station(args, dir.path(), stationtest::StationProcess::Output::Kept,
                                        stationtest::StationProcess::Errors::Kept);
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(c.weighing ? 4 : 1, 20s)); // polls, or the first probe
    if (c.closeFirst) {
        if (c.silentClose) {
            module.setFault(testsupport::silence());
            const std::size_t seen = module.requestCount();
            ASSERT_TRUE(module.waitForRequests(seen + 1, 5s)); // the worker awaits an answer
        }
        station.signal(SIGTERM);
        std::this_thread::sleep_for(c.serverAfter);
    }
    x.signal(c.serverSignal);
    const std::optional<int> status = station.wait(30s);
    ASSERT_TRUE(status) << "the station did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << station.why();
    if (c.closeFirst) {
        EXPECT_TRUE(WEXITSTATUS(*status) == 0 || WEXITSTATUS(*status) == 1) << station.why();
    } else {
        EXPECT_EQ(WEXITSTATUS(*status), 1) << station.why(); // Qt's status for a lost display
    }
    // A sanitized build reports a use after destruction there, and may end with status 1 too.
    EXPECT_EQ(station.sanitizerReports(), "");
    if (c.weighing) {
        EXPECT_EQ(station.output(), identificationText("6.1") + "\n");
        EXPECT_EQ(readFile(path), identificationText("6.1"));
        EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
    } else {
        EXPECT_EQ(station.output(), "");
        EXPECT_FALSE(exists(path));
        EXPECT_TRUE(arguments(module, SET_CAL).empty());
    }
    EXPECT_EQ(lastLogMessage(), "Driver stop\n");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DisplayLossTest,
    ::testing::Values(
        DisplayLossCase{"ServerEndsWhileWeighing", true, SIGTERM},
        DisplayLossCase{"ServerKilledWhileWeighing", true, SIGKILL},
        DisplayLossCase{"ServerEndsDuringTheSearch", false, SIGTERM},
        DisplayLossCase{"ServerKilledDuringASilentModulesClose", true, SIGKILL, true, true, 100ms},
        DisplayLossCase{"ServerKilledAsAStopSignalCloses", true, SIGKILL, true, false, 50ms},
        DisplayLossCase{"ServerEndsWithAStopSignal", true, SIGTERM, true, false, 0ms}),
    [](const ::testing::TestParamInfo<DisplayLossCase>& info) {
        return std::string(info.param.name);
    });

// An exit() under the event loop that comes from elsewhere than Qt's loss of the display (made by
// a preloaded library here): on a worker, or on the GUI thread inside a Driver call, the close at
// exit is not run (it would wait for a lock that this very thread holds, or join the worker from
// the worker), and the exit goes on: the exit's own status, the Driver's destructor and its last
// line, no hang.
struct ForeignExitCase {
    const char* name;
    const char* thread; // EXIT_AT_THREAD
    const char* at;     // EXIT_AT
    int after;          // EXIT_AT_AFTER
    bool byStopSignal;  // SIGTERM starts the close whose reset meets the exit
};

void PrintTo(const ForeignExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class ForeignExitTest : public LogReadingTest,
                        public ::testing::WithParamInterface<ForeignExitCase> {};

TEST_P(ForeignExitTest, GoesOnWithoutTheClose)
{
    const ForeignExitCase& c = GetParam();
    const std::string mark = dir.file("exited");
    // Such an exit leaves the worker unjoined, stopped or not, as any exit without the close
    // does: a sanitized station is not to report that (each test runs in a process of its own).
    const char* options = std::getenv("TSAN_OPTIONS");
    ::setenv("TSAN_OPTIONS",
             (std::string(options != nullptr ? options : "") + " report_thread_leaks=0").c_str(),
             1);
    stationtest::StationProcess station(
        {"/usr/bin/env", preloading(EXIT_AT), std::string("EXIT_AT_THREAD=") + c.thread,
         std::string("EXIT_AT=") + c.at, "EXIT_AT_AFTER=" + std::to_string(c.after),
         "EXIT_AT_MARK=" + mark, STATION_BINARY, "--port", module.ptsName(), "--geometry",
         "640x480+0+0"},
        dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s) || !station.running()) << "no polls";
    if (c.byStopSignal)
        station.signal(SIGTERM);
    const std::optional<int> status = station.wait(30s);
    ASSERT_TRUE(status) << "the station did not end";
    if (!exists(mark))
        GTEST_SKIP() << "the preloaded exit did not come (" << station.why()
                     << "): a sanitizer's own write is called before the preloaded one";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << station.why();
    EXPECT_EQ(station.output(), ""); // no close ran
    EXPECT_EQ(lastLogMessage(), "Driver stop\n");
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ForeignExitTest,
    ::testing::Values(
        ForeignExitCase{"OnTheGuiThreadInsideTheCloseButtonsReset", "gui", "port-write", 0, true},
        ForeignExitCase{"OnTheWorkerInsideAnExchange", "worker", "port-write", 4, false},
        ForeignExitCase{"OnTheWorkerBetweenTwoPolls", "worker", "wakeup", 4, false}),
    [](const ::testing::TestParamInfo<ForeignExitCase>& info) {
        return std::string(info.param.name);
    });

// Closing while the station searches for a silent module (--port, no port proven yet): the
// exchange in progress is finished, the search goes no further and the reset starts no search of
// its own, so no request reaches the module after the signal; the station ends with status 0 and
// the Driver's last line. A probe waits a second of silence, the worker's pause after it another.
struct SearchCloseCase {
    const char* name;
    std::size_t requestsSeen;        // the signal follows the last of these requests,
    std::chrono::milliseconds after; // this long after it was seen
};

void PrintTo(const SearchCloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CloseDuringSearchTest : public LogReadingTest,
                              public ::testing::WithParamInterface<SearchCloseCase> {};

TEST_P(CloseDuringSearchTest, EndsAfterTheExchangeInProgress)
{
    const SearchCloseCase& c = GetParam();
    module.setFault(testsupport::silence());
    stationtest::StationProcess station(
        {STATION_BINARY, "--port", module.ptsName(), "--geometry", "640x480+0+0"}, dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(c.requestsSeen, 20s));
    std::this_thread::sleep_for(c.after);
    const std::size_t seen = module.requestCount();
    station.signal(SIGTERM);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_EQ(module.requestCount(), seen) << "requests after the signal";
    EXPECT_TRUE(arguments(module, SET_CAL).empty());
    EXPECT_EQ(lastLogMessage(), "Driver stop\n");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CloseDuringSearchTest,
    ::testing::Values(SearchCloseCase{"WhileTheFirstProbeAwaitsItsAnswer", 1, 0ms},
                      SearchCloseCase{"InThePauseAfterAFailedProbe", 1, 1200ms},
                      SearchCloseCase{"WhileTheSecondProbeAwaitsItsAnswer", 2, 0ms}),
    [](const ::testing::TestParamInfo<SearchCloseCase>& info) {
        return std::string(info.param.name);
    });

// Started under nohup, the station keeps polling through a hang-up, and SIGTERM still ends it as
// the close button does.
TEST_F(StationModuleTest, ProgramStartedUnderNohupOutlivesAHangUp)
{
    const std::string path = dir.file("id.json");
    stationtest::StationProcess station({"/usr/bin/nohup", STATION_BINARY, "--port",
                                         module.ptsName(), "--i", path, "--geometry",
                                         "640x480+0+0"},
                                        dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // the probe, a check and polls
    station.signal(SIGHUP);
    const std::size_t seen = module.requestCount();
    EXPECT_TRUE(module.waitForRequests(seen + 4, 10s)) << "the polls stopped after SIGHUP";
    EXPECT_TRUE(station.running());
    EXPECT_TRUE(arguments(module, SET_CAL).empty());
    station.signal(SIGTERM);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
}

// A file-size limit (RLIMIT_FSIZE, set by a service manager or `ulimit -f`) that the log reaches:
// the lines past it are lost, and the station goes on polling and ends as always.
TEST_F(StationModuleTest, ProgramOutlivesAFileSizeLimitReachedByItsLog)
{
    constexpr std::size_t limit = 100000; // far below the log's rotation size
    const std::string unwritable = testsupport::fixedLogUnwritable();
    if (!unwritable.empty())
        GTEST_SKIP() << unwritable;
    LogSetAside aside;
    if (!aside.whyNot().empty())
        GTEST_SKIP() << aside.whyNot();
    {
        std::ofstream full(logPath, std::ios::binary | std::ios::trunc);
        full << std::string(limit - 64, '.') << '\n'; // room for a line or two
        ASSERT_TRUE(full.flush());
    }
    const std::string path = dir.file("id.json");
    stationtest::StationProcess station({"/usr/bin/prlimit", "--fsize=" + std::to_string(limit),
                                         STATION_BINARY, "--port", module.ptsName(), "--i", path,
                                         "--geometry", "640x480+0+0"},
                                        dir.path());
    ASSERT_TRUE(station.started());
    // The probe, a check and polls, all past the limit.
    waitFor([&] { return module.requestCount() >= 4 || !station.running(); }, 20s);
    ASSERT_TRUE(station.running()) << "ended early, " << station.why();
    station.signal(SIGTERM);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_GE(module.requestCount(), 4u);
    EXPECT_EQ(station.output(), identificationText("6.1") + "\n");
    EXPECT_EQ(readFile(path), identificationText("6.1"));
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
    EXPECT_EQ(readFile(logPath).size(), limit); // filled up to the limit, and no further
}

// With the code "0" the identification is printed on every pass. When the reader of standard
// output has gone, the prints fail quietly and the station goes on polling.
TEST_F(StationModuleTest, ProgramOutlivesTheReaderOfItsOutput)
{
    scalesim::Texts texts;
    texts.Calcode = "K=0";
    module.setTexts(texts);
    const std::string path = dir.file("id.json");
    stationtest::StationProcess station(
        {STATION_BINARY, "--port", module.ptsName(), "--i", path, "--geometry", "640x480+0+0"},
        dir.path(), stationtest::StationProcess::Output::ReaderGone);
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(waitFor([&path] { return exists(path); }, 20s)); // printed at least once
    const std::size_t seen = module.requestCount();
    ASSERT_TRUE(module.waitForRequests(seen + 6, 10s)); // several more passes, each printing
    EXPECT_TRUE(station.running());
    station.signal(SIGTERM);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
    EXPECT_EQ(readFile(path), identificationText("6.1"));
}

// The station paints with the raster engine and on xcb loads no GL integration unless the
// environment names one: no Mesa GLX library, no LLVM and no DRI driver is mapped into it once
// its window is shown and it weighs. An integration that the environment names is used.
struct GlIntegrationCase {
    const char* name;
    std::vector<std::string> environment; // env's arguments that set QT_XCB_GL_INTEGRATION
    bool glx;                             // Mesa's GLX library is mapped
};

void PrintTo(const GlIntegrationCase& c, std::ostream* out)
{
    *out << c.name;
}

// The mapped files of process `pid` whose paths hold `part`, one per line.
std::string mappedFiles(pid_t pid, const std::string& part)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string found;
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find(part, path) != std::string::npos &&
            found.find(line.substr(path) + "\n") == std::string::npos)
            found += line.substr(path) + "\n";
    }
    return found;
}

class GlIntegrationTest : public StationModuleTest,
                          public ::testing::WithParamInterface<GlIntegrationCase> {};

TEST_P(GlIntegrationTest, MapsMesaOnlyWhenTheEnvironmentNamesAnIntegration)
{
    const GlIntegrationCase& c = GetParam();
    const std::string xdotool = testsupport::findProgram("xdotool");
    if (xdotool.empty())
        GTEST_SKIP() << "xdotool is needed (scripts/install-deps.sh installs it)";
    testsupport::XServer x;
    if (!x.start(800, 600))
        GTEST_SKIP() << x.why();
    std::vector<std::string> args = onXServer(x);
    // Right after env itself: its options (-u) come before its settings.
    args.insert(args.begin() + 1, c.environment.begin(), c.environment.end());
    args.insert(args.end(),
                {STATION_BINARY, "--port", module.ptsName(), "--geometry", "640x480+0+0"});
    stationtest::StationProcess station(args, dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // the probe, a check and polls
    // The window is made, and a GL integration loaded, when it is shown: wait until it is
    // viewable on the server.
    stationtest::StationProcess shown({"/usr/bin/env", "DISPLAY=" + x.display(), xdotool, "search",
                                       "--sync", "--onlyvisible", "--pid",
                                       std::to_string(station.processId())},
                                      dir.path());
    ASSERT_TRUE(stationtest::endedWithStatusZero(shown, 20s)) << "no window was shown";
    ASSERT_TRUE(station.running());

    const pid_t pid = station.processId();
    if (c.glx) {
        EXPECT_NE(mappedFiles(pid, "/libGLX_mesa."), "") << "the named integration is not used";
    } else {
        for (const char* part : {"/libGLX_mesa.", "/libLLVM", "_dri.so"})
            EXPECT_EQ(mappedFiles(pid, part), "") << part;
    }
    station.signal(SIGTERM);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, GlIntegrationTest,
    ::testing::Values(GlIntegrationCase{"NotSet", {"-u", "QT_XCB_GL_INTEGRATION"}, false},
                      GlIntegrationCase{"SetEmpty", {"QT_XCB_GL_INTEGRATION="}, false},
                      GlIntegrationCase{"GlxNamed", {"QT_XCB_GL_INTEGRATION=xcb_glx"}, true}),
    [](const ::testing::TestParamInfo<GlIntegrationCase>& info) {
        return std::string(info.param.name);
    });

// A standard output that takes nothing (a launcher's or logger's pipe, full and never read): the
// identification's print is given up after a short wait and standard error says so once, and
// the station still resets the module, writes the file and ends as it always does, after SIGTERM
// as after the end of its X server.
struct StalledOutputCase {
    const char* name;
    bool endedByTheXServer; // else by SIGTERM
    int exitStatus;
};

void PrintTo(const StalledOutputCase& c, std::ostream* out)
{
    *out << c.name;
}

class StalledOutputTest : public LogReadingTest,
                          public ::testing::WithParamInterface<StalledOutputCase> {};

TEST_P(StalledOutputTest, EndsAndWritesTheIdentificationFile)
{
    const StalledOutputCase& c = GetParam();
    testsupport::XServer x;
    std::vector<std::string> args;
    if (c.endedByTheXServer) {
        if (!x.start(800, 600))
            GTEST_SKIP() << x.why();
        args = onXServer(x);
    }
    const std::string path = dir.file("id.json");
    args.insert(args.end(), {STATION_BINARY, "--port", module.ptsName(), "--i", path, "--geometry",
                             "640x480+0+0"});
    stationtest::StationProcess station(args, dir.path(),
                                        stationtest::StationProcess::Output::Stalled,
                                        stationtest::StationProcess::Errors::Kept);
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(module.waitForRequests(4, 20s)); // the probe, a check and polls
    if (c.endedByTheXServer)
        x.signal(SIGTERM);
    else
        station.signal(SIGTERM);
    const std::optional<int> status = station.wait(30s);
    ASSERT_TRUE(status) << "the station did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << station.why();
    EXPECT_EQ(WEXITSTATUS(*status), c.exitStatus) << station.why();
    EXPECT_EQ(readFile(path), identificationText("6.1"));
    EXPECT_EQ(arguments(module, SET_CAL), std::vector<std::int32_t>{-1});
    EXPECT_EQ(lastLogMessage(), "Driver stop\n");
    EXPECT_EQ(station.output(), ""); // no part of the identification behind the filling
    const std::string notice =
        "The identification was not printed: standard output took nothing for 250 ms\n";
    const std::string errors = station.errors();
    const std::size_t said = errors.find(notice);
    EXPECT_NE(said, std::string::npos) << errors;
    if (said != std::string::npos) {
        EXPECT_EQ(errors.find(notice, said + notice.size()), std::string::npos) << errors;
    }
    EXPECT_EQ(station.sanitizerReports(), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, StalledOutputTest,
                         ::testing::Values(StalledOutputCase{"SIGTERM", false, 0},
                                           StalledOutputCase{"TheXServerEnds", true, 1}),
                         [](const ::testing::TestParamInfo<StalledOutputCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
