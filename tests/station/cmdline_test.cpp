// The command line of the real `station` program, run as a child process on the offscreen
// platform: accepted and rejected option pairs, the usage text and the missing-screen message,
// byte for byte, with the exit status.
//
// No case may ever get as far as the main window, whose worker would look for the module on the
// machine's serial ports. So every accepted case ends in a --screen past the last screen, which
// stops the program right after the option check, and every rejected case starts with one, so
// that a rejection that went wrong still stops there.
#include "child_process.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string usage =
    "Ошибка. Используемые параметры ввода:\n"
    "\t--port имя порта (например ttyS4)\n"
    "\t--i путь и имя файла json (информация по весам)\n"
    "\t--geometry <ширина>x<высота>[+X+Y] (например 1280x720+0+0)\n"
    "\t--screen <номер экрана, начиная с 0> (например 1)\n";

std::string screenMessage(const std::string& number)
{
    return "Ошибка: экран с номером " + number +
           " не найден. Доступно экранов: " + std::to_string(QGuiApplication::screens().size()) +
           "\n";
}

struct ChildRun {
    bool exited = false;
    int status = -1;
    std::string out;
};

// Runs the program with `args`, standard output collected, standard error discarded. A generous
// watchdog: the program must end by itself in every case here.
ChildRun runStation(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {STATION_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    stationtest::StationProcess station(argv, std::string());
    ChildRun run;
    const std::optional<int> wstatus = station.wait(std::chrono::seconds(60));
    if (!wstatus)
        return run;
    run.exited = WIFEXITED(*wstatus);
    run.status = run.exited ? WEXITSTATUS(*wstatus) : -1;
    run.out = station.output();
    return run;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += "[" + a + "] ";
    return text;
}

// ---- Rejected command lines: the usage text and 255 ------------------------------------------

class RejectedCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RejectedCommandLine, PrintsTheUsageTextAndFails)
{
    std::vector<std::string> args = {"--screen", "99"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    const ChildRun run = runStation(args);
    SCOPED_TRACE(joined(args));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, usage);
}

using Args = std::vector<std::string>;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    OddCount, RejectedCommandLine,
    ::testing::Values(Args{"--port"}, Args{"--i"}, Args{"--port", "station-test-none", "--i"},
                      Args{"--geometry", "10x10", "--screen"}));
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    UnknownName, RejectedCommandLine,
    ::testing::Values(Args{"--PORT", "ttyS4"}, Args{"--Port", "ttyS4"}, Args{"-port", "ttyS4"},
                      Args{"--ports", "ttyS4"}, Args{"port", "ttyS4"}, Args{"--I", "x.json"},
                      Args{"--GEOMETRY", "10x10"}, Args{"--SCREEN", "0"}, Args{"--x", "a"},
                      Args{"", ""}, Args{"--port=ttyS4", "x"},
                      // the first bad pair ends the parsing: the screen after it is not checked
                      Args{"--x", "a", "--screen", "98"},
                      Args{"--port", "station-test-none", "--bogus", "b"}));

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Geometry, RejectedCommandLine,
    ::testing::Values(Args{"--geometry", "0x720"}, Args{"--geometry", "1280x0"},
                      Args{"--geometry", "0x0+0+0"}, Args{"--geometry", "1280x720+0"},
                      Args{"--geometry", "1280x720 "}, Args{"--geometry", " 1280x720"},
                      Args{"--geometry", "1280*720"}, Args{"--geometry", "x720"},
                      Args{"--geometry", "1280x"}, Args{"--geometry", ""},
                      Args{"--geometry", "=="}, Args{"--geometry", "==1280x720"},
                      Args{"--geometry", "-1280x720"}, Args{"--geometry", "+1280x720"},
                      Args{"--geometry", "1280.5x720"}, Args{"--geometry", "1280x720x"},
                      Args{"--geometry", "1280x720+0+0+0"}, Args{"--geometry", "1280x720++0+0"},
                      Args{"--geometry", "1280x720+a+0"},
                      Args{"--geometry", "99999999999x720"},
                      Args{"--geometry", "1280x2147483648"},
                      Args{"--geometry", "1280x720+99999999999+0"},
                      Args{"--geometry", "1280x720+0-2147483649"},
                      Args{"--geometry", "1280x720", "--geometry", "0x1"},
                      // X11 coordinates are 16-bit: no side above 32767
                      Args{"--geometry", "40000x40000"}, Args{"--geometry", "32768x720"},
                      Args{"--geometry", "1280x32768+0+0"},
                      Args{"--geometry", "2147483647x2147483647+2147483647-2147483648"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Screen, RejectedCommandLine,
    ::testing::Values(Args{"--screen", "-1"}, Args{"--screen", "abc"}, Args{"--screen", "1a"},
                      Args{"--screen", ""}, Args{"--screen", "1.5"}, Args{"--screen", "0x1"},
                      Args{"--screen", "99999999999"}, Args{"--screen", "-2147483648"}));
// clang-format on

// ---- Accepted command lines: parsing reaches the screen check --------------------------------

class AcceptedCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(AcceptedCommandLine, GetsAsFarAsTheScreenCheck)
{
    std::vector<std::string> args = GetParam();
    args.insert(args.end(), {"--screen", "99"});
    const ChildRun run = runStation(args);
    SCOPED_TRACE(joined(args));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, screenMessage("99"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Options, AcceptedCommandLine,
    ::testing::Values(Args{}, Args{"--port", "station-test-none"}, Args{"--port", ""},
                      Args{"--i", "/nonexistent/dir/scale.json"}, Args{"--i", ""},
                      // values are taken unchanged, even when they look like options
                      Args{"--port", "--i"}, Args{"--i", "--port"}, Args{"--port", "--geometry"},
                      Args{"--port", "--screen"}, Args{"--port", "a", "--port", "b"},
                      Args{"--i", "a.json", "--port", "x", "--i", "b.json"},
                      Args{"--screen", "0"}, Args{"--screen", "007"},
                      // Qt never sees the command line: its own options, as values, do nothing
                      Args{"--i", "-reverse"}, Args{"--port", "-platform", "--i", "x"},
                      Args{"--port", "-display", "--i", ":99"}, Args{"--i", "-geometry"},
                      Args{"--port", "-style", "--i", "windows"}));
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    Geometry, AcceptedCommandLine,
    ::testing::Values(Args{"--geometry", "1280x720"}, Args{"--geometry", "1280x720+0+0"},
                      Args{"--geometry", "=1280x720"}, Args{"--geometry", "1280X720"},
                      Args{"--geometry", "1280x720-10-20"}, Args{"--geometry", "1280x720+5-7"},
                      Args{"--geometry", "=640X480-0+0"}, Args{"--geometry", "1x1"},
                      Args{"--geometry", "32767x32767+2147483647-2147483648"},
                      Args{"--geometry", "0640x0480"},
                      Args{"--geometry", "10x10", "--geometry", "20x20+1+1"}));

// ---- The screen check -------------------------------------------------------------------------

struct ScreenCase {
    std::vector<std::string> args;
    std::string number; // the number that the message names; empty: the count of screens
};

// The command line names the case in the test list, as it does for the other command lines.
void PrintTo(const ScreenCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.args);
}

class MissingScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(MissingScreen, NamesTheNumberAndTheCount)
{
    const std::string count = std::to_string(QGuiApplication::screens().size());
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a == "COUNT")
            a = count;
    const ChildRun run = runStation(args);
    SCOPED_TRACE(joined(args));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, screenMessage(GetParam().number.empty() ? count : GetParam().number));
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, MissingScreen,
    ::testing::Values(ScreenCase{{"--screen", "COUNT"}, ""}, // the first number past the last
                      ScreenCase{{"--screen", "99"}, "99"},
                      ScreenCase{{"--screen", "2147483647"}, "2147483647"},
                      ScreenCase{{"--screen", "0", "--screen", "42"}, "42"}, // the last counts
                      ScreenCase{{"--screen", "42", "--port", "station-test-none"}, "42"},
                      ScreenCase{{"--geometry", "800x600", "--screen", "5"}, "5"}));

} // namespace
