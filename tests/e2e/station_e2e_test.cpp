// The real program `station` on an X display of its own (Xvfb) against the simulated module on a
// pseudo-terminal, driven with the pointer like an operator would: the weighing screen follows the
// module's weight, zero and tare act on the module, holding the logo runs the two-step
// adjustment, unplugging the module brings the message window and plugging it in again takes it
// away, and the close button ends the program with status 0 and the identification on standard
// output and in the --i file.
//
// Widgets are found on the screen by their solid colours: the zero button red, the tare button
// green, the close and step buttons #2E5596, the logo by the amber weight of its scale. Windows
// are found by their titles ("Test Tarvo", "Form") with xdotool. Screenshots of the weighing
// screen, the message window and both adjustment steps are kept in ARTIFACT_DIR.
#include "simulated_module.h"
#include "files.h"
#include "log_capture.h"
#include "module_faults.h"
#include "module_requests.h"
#include "protocol.h"
#include "station_texts.h"
#include "x_session.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// Allocations made inside Qt, Xlib and fontconfig are not this project's leaks.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt5Core.so\n"
           "leak:libQt5Gui.so\n"
           "leak:libQt5XcbQpa.so\n"
           "leak:libqxcb.so\n"
           "leak:libxcb\n"
           "leak:libfontconfig\n";
}

// Readable rectangles and points in failure messages.
void PrintTo(const QRect& r, std::ostream* os)
{
    *os << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
}

void PrintTo(const QPoint& p, std::ostream* os)
{
    *os << "(" << p.x() << ", " << p.y() << ")";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The style shades each button from light at the top to dark at the bottom and frames it darker;
// these classes take every shade of the button's colour and none of the window's greys, the
// white texts or the black labels.
bool zeroRed(QRgb c) // "red"
{
    return qRed(c) - std::max(qGreen(c), qBlue(c)) >= 60 && std::abs(qGreen(c) - qBlue(c)) <= 12;
}

bool tareGreen(QRgb c) // "green"
{
    return qGreen(c) - std::max(qRed(c), qBlue(c)) >= 60;
}

bool buttonBlue(QRgb c) // #2E5596, also the logo's background
{
    return qBlue(c) - qRed(c) >= 50 && qBlue(c) - qGreen(c) >= 25;
}

bool logoAmber(QRgb c) // the weight on the logo's scale, 240 176 32
{
    return qRed(c) >= 200 && qGreen(c) >= 130 && qGreen(c) <= 210 && qBlue(c) <= 90;
}

const QSize screenSize(1920, 1080);
const QRect windowPlace(0, 0, 1111, 812); // --geometry 1111x812+0+0
const QSize bigButton(112, 114);          // zero, tare, close buttons of both windows
const QSize stepButton(500, 110);         // the adjustment window's step button
const QSize messageCloseButton(90, 90);

using testsupport::arguments;
using testsupport::identificationText;
using testsupport::readFile;

bool poll(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

QPoint centre(const QRect& r)
{
    return r.center();
}

class StationE2ETest : public ::testing::Test {
protected:
    e2e::XSession x;
    testsupport::TempDir dir;
    scalesim::SimulatedModule module;
    e2e::Child station;
    std::string artifacts = ARTIFACT_DIR;

    void SetUp() override
    {
        ASSERT_TRUE(module.ok());
        ASSERT_TRUE(x.start(screenSize)) << x.why();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(artifacts)));
        QFile::remove(failureShot());
        // The station reads logo.png from its working directory.
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(LOGO_PNG), QString::fromStdString(dir.file("logo.png"))));
    }

    // The screen as a failed test left it, named after the test, so that the next test keeps it.
    static QString failureShot()
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return QString::fromStdString(ARTIFACT_DIR "/failure-" + std::string(test->name()) +
                                      ".png");
    }

    void TearDown() override
    {
        if (HasFailure()) {
            x.grab().save(failureShot(), "PNG");
            std::cout << "station's standard error:\n"
                      << readFile(dir.file("station.err")) << std::endl;
        }
        if (station.running()) {
            station.kill(SIGTERM);
            if (!station.wait(10s))
                station.kill(SIGKILL);
        }
        station.wait(10s);
    }

    void startStation(const std::vector<std::string>& placement = {"--geometry", "1111x812+0+0"})
    {
        std::string asan = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0')
            asan = std::string(given) + ":" + asan;
        const std::vector<std::string> env =
            x.environment({"QT_QPA_PLATFORM", "LD_PRELOAD", "LC_ALL", "LANG", "LANGUAGE"},
                          {"QT_QPA_PLATFORM=xcb", "LD_PRELOAD=" UARTSHIM, "LC_ALL=C.UTF-8",
                           "ASAN_OPTIONS=" + asan, "LSAN_OPTIONS=detect_leaks=0"});
        std::vector<std::string> args = {STATION_BINARY, "--port", module.ptsName(), "--i",
                                         dir.file("id.json")};
        args.insert(args.end(), placement.begin(), placement.end());
        ASSERT_TRUE(station.start(args, env, dir.path(), dir.file("station.err")));
    }

    // Grabs until `done` holds for a grab; that grab, or a null image after `timeout`.
    QImage waitForScreen(const std::function<bool(const QImage&)>& done,
                         std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = Clock::now() + timeout;
        do {
            QImage shot = x.grab();
            if (done(shot))
                return shot;
            if (!station.running())
                break;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return QImage();
    }

    // Waits until the screen differs from `before` inside `area` and has settled; the settled grab.
    QImage waitForChange(const QImage& before, const QRect& area,
                         std::chrono::milliseconds timeout = 15s)
    {
        const QImage changed = waitForScreen(
            [&](const QImage& shot) { return shot.copy(area) != before.copy(area); }, timeout);
        if (changed.isNull())
            return changed;
        return x.grabStable(timeout).value_or(QImage());
    }

    bool weighingScreen(const QImage& shot)
    {
        return findBlob(shot, zeroRed, bigButton) && findBlob(shot, tareGreen, bigButton) &&
               closeButton(shot) && e2e::findBlob(shot, logoAmber, QSize(20, 14), 10);
    }

    static std::optional<QRect> findBlob(const QImage& shot, const e2e::ColourClass& colour,
                                         QSize size)
    {
        return e2e::findBlob(shot, colour, size);
    }

    // The close button of the main or the adjustment window: the big blue one on the right.
    static std::optional<QRect> closeButton(const QImage& shot)
    {
        for (const e2e::Blob& b : e2e::findBlobs(shot, buttonBlue)) {
            if (std::abs(b.box.width() - bigButton.width()) <= 8 &&
                std::abs(b.box.height() - bigButton.height()) <= 8 &&
                b.box.left() > windowPlace.center().x())
                return b.box;
        }
        return std::nullopt;
    }

    // The message window's close button: the small blue one away from the logo (whose blue
    // background is about as large).
    static std::optional<QRect> messageClose(const QImage& shot)
    {
        for (const e2e::Blob& b : e2e::findBlobs(shot, buttonBlue)) {
            if (std::abs(b.box.width() - messageCloseButton.width()) <= 6 &&
                std::abs(b.box.height() - messageCloseButton.height()) <= 6 &&
                b.box.left() > windowPlace.width() / 4)
                return b.box;
        }
        return std::nullopt;
    }

    std::vector<e2e::XWindow> forms() { return x.visibleWindows(station.pid(), "^Form$"); }

    void save(const QImage& shot, const char* name)
    {
        const QString path = QString::fromStdString(artifacts + "/" + name);
        EXPECT_TRUE(shot.copy(windowPlace).save(path, "PNG")) << path.toStdString();
    }
};

TEST_F(StationE2ETest, WeighZeroTareAdjustUnplugReturnAndClose)
{
    module.setWeight(1500);
    startStation();

    // ---- The weighing screen shows the module's weight.
    QImage shot = waitForScreen([this](const QImage& s) { return weighingScreen(s); }, 30s);
    ASSERT_FALSE(shot.isNull()) << "no weighing screen";
    const std::vector<e2e::XWindow> mains = x.visibleWindows(station.pid(), "^Test Tarvo$");
    ASSERT_EQ(mains.size(), 1u);
    EXPECT_EQ(mains[0].geometry, windowPlace);
    EXPECT_TRUE(forms().empty()) << "the search message is still up";
    shot = x.grabStable(10s).value_or(QImage());
    ASSERT_FALSE(shot.isNull());
    save(shot, "weighing.png");
    const QRect zero = *findBlob(shot, zeroRed, bigButton);
    const QRect tare = *findBlob(shot, tareGreen, bigButton);
    const QRect close = *closeButton(shot);
    const QRect logo = *e2e::findBlob(shot, logoAmber, QSize(20, 14), 10);
    EXPECT_LT(zero.right(), tare.left());
    EXPECT_GT(close.left(), tare.right());
    EXPECT_LT(logo.right(), zero.left());
    // Everything above the zero and tare buttons: heading, metrological line, weight, indications.
    const QRect display(windowPlace.left(), windowPlace.top(), windowPlace.width(),
                        zero.top() - windowPlace.top());
    const QImage at1500 = shot;

    // The display follows the module: another weight shows differently, and the first weight
    // shows exactly as before.
    module.setWeight(2750);
    shot = waitForChange(shot, display);
    ASSERT_FALSE(shot.isNull()) << "the weight on screen did not change";
    module.setWeight(1500);
    shot = waitForScreen([&](const QImage& s) { return s.copy(display) == at1500.copy(display); });
    ASSERT_FALSE(shot.isNull()) << "1.500 kg does not show as it did before";
    const std::vector<unsigned char> commands = module.commands();
    EXPECT_GE(std::count(commands.begin(), commands.end(), Protocol::CMD_GET_TARVO), 3)
        << "no polls";

    // ---- Zero: the present load becomes the zero point.
    module.clearRequests();
    ASSERT_TRUE(x.click(centre(zero)));
    ASSERT_TRUE(poll([this] { return !arguments(module, Protocol::CMD_SET_ZERO).empty(); }, 10s));
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_ZERO).size(), 1u);
    EXPECT_EQ(module.zeroPoint(), 1500);
    EXPECT_EQ(module.reportedWeight(), 0);
    shot = waitForChange(shot, display);
    ASSERT_FALSE(shot.isNull()) << "zero did not show";

    // ---- Tare: the present gross weight (500 g) becomes the tare.
    module.setWeight(2000);
    shot = waitForChange(shot, display);
    ASSERT_FALSE(shot.isNull()) << "0.500 kg did not show";
    ASSERT_TRUE(x.click(centre(tare)));
    ASSERT_TRUE(poll([this] { return !arguments(module, Protocol::CMD_SET_TARE).empty(); }, 10s));
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_TARE), std::vector<std::int32_t>{0});
    EXPECT_EQ(module.tare(), 500);
    EXPECT_EQ(module.reportedWeight(), 0);
    shot = waitForChange(shot, display);
    ASSERT_FALSE(shot.isNull()) << "tare did not show";

    // ---- Adjustment: hold the logo until the adjustment window stands (10 s), then let go.
    module.clearRequests();
    const auto pressed = Clock::now();
    ASSERT_TRUE(x.press(centre(logo)));
    shot = waitForScreen(
        [](const QImage& s) { return e2e::findBlob(s, buttonBlue, stepButton).has_value(); }, 25s);
    const auto opened = Clock::now();
    ASSERT_TRUE(x.release());
    ASSERT_FALSE(shot.isNull()) << "no adjustment window after holding the logo";
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL), std::vector<std::int32_t>{1234});
    EXPECT_TRUE(module.inAdjustment());
    const std::vector<scalesim::Request> requests = module.requests();
    for (const scalesim::Request& r : requests) {
        if (r.command == Protocol::CMD_SET_CAL) {
            // The hold timer is precise: never before the 10 s have passed.
            EXPECT_GE(r.received - pressed, 10s);
        }
    }
    EXPECT_LT(opened - pressed, 25s);
    std::vector<e2e::XWindow> adjustment = forms();
    ASSERT_EQ(adjustment.size(), 1u);
    EXPECT_EQ(adjustment[0].geometry, windowPlace); // the main window's place and size
    shot = x.grabStable(10s).value_or(QImage());
    ASSERT_FALSE(shot.isNull());
    save(shot, "adjust-unloaded.png");
    EXPECT_FALSE(findBlob(shot, zeroRed, bigButton)) << "the main window is not covered";
    ASSERT_TRUE(closeButton(shot));
    const QRect step = *e2e::findBlob(shot, buttonBlue, stepButton);

    // The reference load goes on; the adjustment window shows the weight.
    module.setWeight(8000); // 6 kg net of zero point and tare
    shot = waitForChange(shot, windowPlace);
    ASSERT_FALSE(shot.isNull()) << "the adjustment window does not follow the weight";
    const QImage unloaded = shot;

    // Step 1: the zero point; the window turns to the loaded step: new title and instructions
    // above the step button, a new text on it.
    ASSERT_TRUE(x.click(centre(step)));
    ASSERT_TRUE(poll([this] { return !arguments(module, Protocol::CMD_SET_CAL_P).empty(); }, 10s));
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL_P), std::vector<std::int32_t>{0});
    const QRect texts(windowPlace.left(), windowPlace.top(), windowPlace.width(),
                      step.top() - windowPlace.top());
    shot = waitForChange(unloaded, texts);
    ASSERT_FALSE(shot.isNull()) << "the loaded step did not show";
    save(shot, "adjust-loaded.png");
    ASSERT_EQ(e2e::findBlob(shot, buttonBlue, stepButton), step);
    EXPECT_NE(shot.copy(step), unloaded.copy(step)) << "the step button kept its text";

    // Step 2: the reference weight, then out of the adjustment mode and back to weighing.
    ASSERT_TRUE(x.click(centre(step)));
    shot = waitForScreen([](const QImage& s) {
        return findBlob(s, zeroRed, bigButton) && !e2e::findBlob(s, buttonBlue, stepButton);
    });
    ASSERT_FALSE(shot.isNull()) << "the main window did not come back";
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL_P), (std::vector<std::int32_t>{0, 6000}));
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL), (std::vector<std::int32_t>{1234, -1}));
    EXPECT_FALSE(module.inAdjustment());
    EXPECT_TRUE(forms().empty()) << "the adjustment window is still mapped";

    // ---- Unplugged: the message window stands centred over the main window.
    ASSERT_TRUE(module.hangUp());
    shot = waitForScreen(
        [](const QImage& s) { return messageClose(s) && !findBlob(s, zeroRed, bigButton); });
    ASSERT_FALSE(shot.isNull()) << "no message window after unplugging";
    shot = x.grabStable(10s).value_or(QImage());
    ASSERT_FALSE(shot.isNull());
    save(shot, "message.png");
    EXPECT_FALSE(closeButton(shot)) << "the main window's close button is still shown";
    const std::vector<e2e::XWindow> messages = forms();
    ASSERT_EQ(messages.size(), 1u);
    const QRect message = messages[0].geometry;
    EXPECT_LT(message.width(), windowPlace.width());
    EXPECT_EQ(message.topLeft(),
              windowPlace.center() - QRect(QPoint(0, 0), message.size()).center());
    const std::optional<QRect> messageX = messageClose(shot);
    ASSERT_TRUE(messageX);
    EXPECT_TRUE(message.contains(*messageX));

    // ---- Plugged in again: the message window goes, weighing resumes.
    ASSERT_TRUE(module.comeBack());
    shot = waitForScreen(
        [](const QImage& s) {
            return findBlob(s, zeroRed, bigButton) && closeButton(s) && !messageClose(s);
        },
        30s);
    ASSERT_FALSE(shot.isNull()) << "the message window did not go";
    EXPECT_TRUE(forms().empty()) << "the message window is still mapped";

    // ---- Close: out of the adjustment mode, status 0, the identification out.
    const std::optional<QRect> closeAgain = closeButton(shot);
    ASSERT_TRUE(closeAgain);
    ASSERT_TRUE(x.click(centre(*closeAgain)));
    const std::optional<int> status = station.wait(30s);
    ASSERT_TRUE(status) << "the station did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL), (std::vector<std::int32_t>{1234, -1, -1}));
    EXPECT_FALSE(module.inAdjustment());

    // After the adjustment every answered check prints the identification once more; the
    // destructor prints it last. Each copy is followed by a blank line.
    const std::string printed = station.output();
    const std::string once = identificationText("6.1") + "\n";
    ASSERT_GE(printed.size(), once.size());
    EXPECT_EQ(printed.size() % once.size(), 0u) << printed;
    for (std::size_t at = 0; at + once.size() <= printed.size(); at += once.size())
        EXPECT_EQ(printed.substr(at, once.size()), once) << at;
    EXPECT_EQ(readFile(dir.file("id.json")), identificationText("6.1"));
}

// A kiosk: full screen on a bare X server (no window manager honours the full-screen hint), and
// a module with the adjustment code "0", so that the parameter check runs on every pass and is
// the first to see a loss. The station covers the screen, the adjustment window covers it too,
// a loss during the adjustment brings the main window back with the message window in front, and
// when the module answers again the weighing screen returns and a new adjustment can start.
TEST_F(StationE2ETest, KioskFullScreenLossDuringAdjustmentAndReturn)
{
    scalesim::Texts texts;
    texts.Calcode = "K=0";
    module.setTexts(texts);
    module.setWeight(1500);
    startStation({});
    const QRect wholeScreen(QPoint(0, 0), screenSize);

    QImage shot = waitForScreen([this](const QImage& s) { return weighingScreen(s); }, 30s);
    ASSERT_FALSE(shot.isNull()) << "no weighing screen";
    const std::vector<e2e::XWindow> mains = x.visibleWindows(station.pid(), "^Test Tarvo$");
    ASSERT_EQ(mains.size(), 1u);
    EXPECT_EQ(mains[0].geometry, wholeScreen);
    const QRect logo = *e2e::findBlob(shot, logoAmber, QSize(20, 14), 10);

    // Hold the logo until the adjustment window stands, then let go.
    ASSERT_TRUE(x.press(centre(logo)));
    shot = waitForScreen(
        [](const QImage& s) { return e2e::findBlob(s, buttonBlue, stepButton).has_value(); }, 25s);
    ASSERT_TRUE(x.release());
    ASSERT_FALSE(shot.isNull()) << "no adjustment window after holding the logo";
    std::vector<e2e::XWindow> adjustment = forms();
    ASSERT_EQ(adjustment.size(), 1u);
    EXPECT_EQ(adjustment[0].geometry, wholeScreen);
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL), std::vector<std::int32_t>{0});

    // The module falls silent: the adjustment window goes, the message window stands in front.
    module.setFault(testsupport::silence());
    shot = waitForScreen([](const QImage& s) {
        return messageClose(s) && !e2e::findBlob(s, buttonBlue, stepButton);
    });
    ASSERT_FALSE(shot.isNull()) << "the message window is not in front after the loss";
    shot = x.grabStable(10s).value_or(QImage());
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QString::fromStdString(artifacts + "/kiosk-message.png"), "PNG"));
    const std::vector<e2e::XWindow> messages = forms();
    ASSERT_EQ(messages.size(), 1u) << "the adjustment window is still mapped";
    const QRect message = messages[0].geometry;
    EXPECT_EQ(message.topLeft(),
              wholeScreen.center() - QRect(QPoint(0, 0), message.size()).center());
    const std::optional<QRect> messageX = messageClose(shot);
    ASSERT_TRUE(messageX);
    EXPECT_TRUE(message.contains(*messageX)) << "what shows there is not the message window";
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(station.running());

    // It answers again: weighing, no message window, and the adjustment starts afresh.
    module.clearFault();
    shot = waitForScreen([this](const QImage& s) { return weighingScreen(s) && !messageClose(s); },
                         30s);
    ASSERT_FALSE(shot.isNull()) << "the weighing screen did not come back";
    EXPECT_TRUE(forms().empty()) << "the message window is still mapped";
    ASSERT_TRUE(x.press(centre(logo)));
    shot = waitForScreen(
        [](const QImage& s) { return e2e::findBlob(s, buttonBlue, stepButton).has_value(); }, 25s);
    ASSERT_TRUE(x.release());
    ASSERT_FALSE(shot.isNull()) << "no adjustment window after the second hold";
    EXPECT_EQ(arguments(module, Protocol::CMD_SET_CAL), (std::vector<std::int32_t>{0, 0}));
}

// The station's own options never reach Qt: --geometry places the window by the station's rule,
// a negative offset included, and no X11 rule of Qt's moves it.
TEST_F(StationE2ETest, GeometryWithNegativeOffsetPlacesTheWindowExactly)
{
    module.setWeight(1500);
    startStation({"--geometry", "1280x720-100-50"});
    std::vector<e2e::XWindow> mains;
    ASSERT_TRUE(poll(
        [&] {
            mains = x.visibleWindows(station.pid(), "^Test Tarvo$");
            return mains.size() == 1u;
        },
        30s));
    EXPECT_EQ(mains[0].geometry, QRect(-100, -50, 1280, 720));
}

} // namespace
