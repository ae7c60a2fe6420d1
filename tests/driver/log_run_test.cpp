// The whole log of a short run, read back from /tmp/libTarvo.log: the Driver's first record is
// "Driver start", its last "Driver stop", written at exit while the log facility still works.
// The run is a child process that ends normally; only the lines it appended are looked at.
#include "fixed_log.h"
#include "log_capture.h"
#include "simulated_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

const std::string& logPath = testsupport::fixedLogPath;

std::uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

std::vector<std::string> linesFrom(const std::string& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines appended since the file had `offset` bytes; when it was rotated meanwhile, the rest
// of the old generation comes first.
std::vector<std::string> appendedSince(std::uintmax_t offset) {
    if (sizeOf(logPath) >= offset)
        return linesFrom(logPath, offset);
    auto lines = linesFrom(logPath + ".old", offset);
    const auto current = linesFrom(logPath, 0);
    lines.insert(lines.end(), current.begin(), current.end());
    return lines;
}

int runChild(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(DRIVER_SHORT_RUN)};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, DRIVER_SHORT_RUN, nullptr, nullptr, argv.data(), environ) != 0)
        return -1000;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1001;
    return WEXITSTATUS(status);
}

// Every line is the local time stamp, one blank and at most 70 bytes of message.
std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
    static const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.\d{3} ([\s\S]{0,70}))");
    std::vector<std::string> out;
    for (const auto& text : lines) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(text, match, line)) << text;
        out.push_back(match.size() > 1 ? match[1].str() : text);
    }
    return out;
}

// Each test reads back the lines that its run appended to the fixed log, or the log's size: where
// this account cannot write the log, no run can append to it, and the test says so and skips.
class DriverLogRun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unwritable = testsupport::fixedLogUnwritable();
        if (!unwritable.empty())
            GTEST_SKIP() << unwritable;
    }
};

TEST_F(DriverLogRun, RunWithModuleStartsAndStopsTheLog) {
    scalesim::SimulatedModule module;
    ASSERT_TRUE(module.ok());
    testsupport::TempDir devices;
    const auto offset = sizeOf(logPath);

    EXPECT_EQ(runChild({devices.path() + "/", module.slavePath()}), 0) << "GetGoodAnswer";

    const auto messages = messagesOf(appendedSince(offset));
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "Driver start");
    EXPECT_EQ(messages.back(), "Driver stop");
    EXPECT_THAT(messages, Contains("search_port custom_port: " + module.slavePath() + " high_speed: 0"));
    EXPECT_THAT(messages, Contains("set connected"));
    EXPECT_THAT(messages, Contains("CMD_ACK_TARVO"));
    EXPECT_EQ(module.requestCount(), 2u);
}

TEST_F(DriverLogRun, RunWithoutModuleStartsAndStopsTheLog) {
    testsupport::TempDir devices;
    const auto offset = sizeOf(logPath);

    EXPECT_EQ(runChild({devices.path() + "/"}), 1) << "NoPortAnswer";

    const auto messages = messagesOf(appendedSince(offset));
    EXPECT_THAT(messages,
                ::testing::ElementsAre("Driver start", "search_port begin high_speed: 0",
                                       "---------------------------------", "search_port end", "Driver stop"));
}

TEST_F(DriverLogRun, RunThatNeverUsesTheDriverWritesNothing) {
    const auto offset = sizeOf(logPath);
    EXPECT_EQ(runChild({"--no-driver"}), 0);
    EXPECT_EQ(sizeOf(logPath), offset);
}

// The notice that closing has begun makes no Driver: a window closed before its worker ever used
// the Driver leaves the log as it was.
TEST_F(DriverLogRun, NoticeOfClosingAloneWritesNothing) {
    const auto offset = sizeOf(logPath);
    EXPECT_EQ(runChild({"--closing"}), 0);
    EXPECT_EQ(sizeOf(logPath), offset);
}

} // namespace
