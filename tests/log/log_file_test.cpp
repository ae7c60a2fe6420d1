// The file sink: line format, time stamps, rotation, unusable paths, planted links, FIFOs and
// directories.
#include "files.h"
#include "log_capture.h"
#include "system_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ScaleLog;
using testsupport::readFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using testsupport::systemFilter;
using testsupport::systemFormat;

// Truncates and writes in binary mode, so each size check below counts exactly the bytes written
// here and nothing left over from before.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// "YYYY-MM-DD HH-MM-SS.mmm": digits where the layout has them, hyphens, one blank and a point.
bool isTimeStamp(const std::string& text) {
    // Each 'd' position must hold a digit and every other position must match the layout character
    // exactly; the 23-character length is the stamp width the size checks in the file tests rely
    // on.
    const std::string layout = "dddd-dd-dd dd-dd-dd.ddd";
    if (text.size() != layout.size())
        return false;
    for (std::size_t i = 0; i < layout.size(); ++i)
        if (layout[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != layout[i])
            return false;
    return true;
}

// The default argument is evaluated on each call, so every piece stamped without an argument gets
// the current time.
Metadata stamped(std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) {
    Metadata metadata;
    metadata.timestamp = Timestamp(when);
    return metadata;
}

std::chrono::system_clock::time_point epochPlusMs(long long ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Fixes the process time zone to UTC so that local-time expansion gives the epoch-based texts the
// tests expect; tzset is needed because the conversion functions read TZ only after it.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Gives SinkFormat an empty log so it can be constructed; the tests then drive do_log into a
// string stream and never touch a file.
struct FormatOnly : SinkFormat {
    using SinkFormat::SinkFormat;
    void log(const Metadata&, const std::string&) override {}
};

// The empty filter has no effect here because do_log is called directly and no filtering takes
// place.
std::string formatLine(const std::string& format, const Metadata& metadata, const std::string& message) {
    FormatOnly sink({}, format);
    std::ostringstream out;
    sink.do_log(out, metadata, message);
    return out.str();
}

} // namespace

using LogFormat = UtcZone;

TEST_F(LogFormat, TimeStampsAreLocalWithHyphensAndThreeDigitMilliseconds) {
    struct Case {
        long long ms;
        const char* text;
    };
    // 86399999 ms is one millisecond before the first midnight, so it must read 23-59-59.999; 5 ms
    // shows the zero padding to three digits.
    const Case cases[] = {
        {5, "1970-01-01 00-00-00.005"},
        {0, "1970-01-01 00-00-00.000"},
        {86399999, "1970-01-01 23-59-59.999"},
        {1781000000123, "2026-06-09 10-13-20.123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_time(systemFormat, epochPlusMs(c.ms)), c.text);

    // In POSIX TZ notation "MSK-3" is three hours east of UTC, so epoch plus 5 ms must read
    // 03-00-00.005 in local time.
    setenv("TZ", "MSK-3", 1);
    tzset();
    EXPECT_EQ(format_time(systemFormat, epochPlusMs(5)), "1970-01-01 03-00-00.005");
}

TEST_F(LogFormat, OnlyTheFirstMsTokenIsReplacedAndLongExpansionsAreKept) {
    // Only the first #ms becomes the padded milliseconds, 42 giving "042"; the second is left as
    // literal text.
    EXPECT_EQ(format_time("#ms #ms", epochPlusMs(42)), "042 #ms");
    // A 300-byte literal prefix must come back whole, with %Y expanded after it, so long results
    // must not be cut short.
    const std::string longFormat(300, 'x');
    EXPECT_EQ(format_time(longFormat + "%Y", epochPlusMs(0)), longFormat + "1970");
}

TEST_F(LogFormat, LineLayoutAndTokens) {
    const auto at5 = stamped(epochPlusMs(5));
    Metadata bare;
    Metadata tagged = at5;
    tagged.tag = Tag("net");
    tagged.function = Function("poll", "driver.cpp", 10);
    Metadata functionOnly = at5;
    functionOnly.function = Function("poll", "driver.cpp", 10);

    struct Case {
        const char* name;
        std::string format;
        Metadata metadata;
        std::string line;
    };
    // The message follows the format after one blank, unless the format is empty, ends in a blank,
    // or places it with #message; each line ends in a newline. #tag_func takes the tag, else the
    // function name, else "log".
    const Case cases[] = {
        {"system format", systemFormat, at5, "1970-01-01 00-00-00.005 Driver start\n"},
        {"null time stamp stays unexpanded", systemFormat, bare, "%Y-%m-%d %H-%M-%S.#ms Driver start\n"},
        {"#message takes no blank", "[#message]", at5, "[Driver start]\n"},
        {"trailing blank is not doubled", "x ", at5, "x Driver start\n"},
        {"empty format gets no blank", "", at5, "Driver start\n"},
        {"severity name", "#severity", at5, "DataCapture Driver start\n"},
        {"red severity", "#color_severity", at5, "\x1b[31mDataCapture\x1b[0m Driver start\n"},
        {"tag_func without both", "#tag_func", at5, "log Driver start\n"},
        {"tag_func prefers the tag", "#tag_func", tagged, "net Driver start\n"},
        {"tag_func falls back to the function", "#tag_func", functionOnly, "poll Driver start\n"},
        {"tag and function", "#tag/#function", tagged, "net/poll Driver start\n"},
        {"null tag and function are empty", "<#tag|#function>", at5, "<|> Driver start\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLine(c.format, c.metadata, "Driver start"), c.line) << c.name;
}

// Severity 0 has a name; every other value, negative ones included, prints as its number.
TEST(LogNames, SeverityNames) {
    EXPECT_EQ(to_string(Severity{0}), "DataCapture");
    EXPECT_EQ(to_string(Severity{3}), "3");
    EXPECT_EQ(to_string(Severity{-2}), "-2");
}

// A file that already exists is appended to: 8 bytes of "earlier\n", then the 23-character stamp,
// then the 14 bytes of " Driver start\n".
TEST(LogFile, AppendsToAnExistingFileAndCreatesAMissingOne) {
    TempDir dir;
    const auto path = dir.file("libTarvo.log");
    writeFile(path, "earlier\n");
    {
        SinkFile sink(systemFilter, path, systemFormat);
        sink.log(stamped(), "Driver start");
    }
    const auto content = readFile(path);
    ASSERT_EQ(content.size(), 8u + 23u + 14u) << content;
    EXPECT_EQ(content.substr(0, 8), "earlier\n");
    EXPECT_TRUE(isTimeStamp(content.substr(8, 23))) << content;
    EXPECT_EQ(content.substr(31), " Driver start\n");

    const auto fresh = dir.file("fresh.log");
    // Constructing the sink alone creates the missing file, before any piece is logged.
    SinkFile sink(systemFilter, fresh, systemFormat);
    EXPECT_TRUE(fs::exists(fresh));
}

// 999,999 bytes is under the limit, so the first piece is appended and the existing .old stays
// untouched.
TEST(LogFile, RotatesBeforeAPieceOnceTheFileHoldsAMillionBytes) {
    TempDir dir;
    const auto path = dir.file("libTarvo.log");
    const auto old = path + ".old";

    writeFile(path, std::string(999999, 'x'));
    writeFile(old, "previous generation\n");
    SinkFile sink(systemFilter, path, systemFormat);
    sink.log(stamped(), "first");
    EXPECT_GT(fs::file_size(path), 999999u);
    EXPECT_EQ(readFile(old), "previous generation\n");

    // The file now holds more than 999,999 bytes: the next piece starts a new file.
    const auto full = fs::file_size(path);
    sink.log(stamped(), "second");
    EXPECT_EQ(fs::file_size(old), full);
    const auto fresh = readFile(path);
    // The new file holds the stamp and its blank (24 bytes), "second" (6) and the newline (1).
    EXPECT_EQ(fresh.size(), 24u + 6u + 1u);
    EXPECT_EQ(fresh.substr(24), "second\n");

    // Exactly 1,000,000 bytes also rotates, and the earlier .old is replaced.
    writeFile(path, std::string(1000000, 'y'));
    sink.log(stamped(), "third");
    EXPECT_EQ(readFile(old), std::string(1000000, 'y'));
    EXPECT_EQ(readFile(path).substr(24), "third\n");
}

// A non-empty directory at .old makes the rename fail; the sink must still restart the log file so
// that it holds only the new piece, and the directory must survive.
TEST(LogFile, WhenTheRenameFailsTheFileIsStillKeptUnderTheLimit) {
    TempDir dir;
    const auto path = dir.file("libTarvo.log");
    fs::create_directories(path + ".old/blocker");
    writeFile(path, std::string(1000000, 'x'));
    SinkFile sink(systemFilter, path, systemFormat);
    sink.log(stamped(), "after");
    EXPECT_EQ(readFile(path).substr(24), "after\n");
    EXPECT_TRUE(fs::is_directory(path + ".old/blocker"));
}

// While the parent directory is missing, each piece is dropped. Later pieces try to open the file
// again, so logging resumes once the directory exists.
TEST(LogFile, AnUnusablePathLosesPiecesAndResumesOnceUsable) {
    TempDir dir;
    const auto path = dir.file("missing/libTarvo.log");
    SinkFile sink(systemFilter, path, systemFormat);
    sink.log(stamped(), "lost");
    EXPECT_FALSE(fs::exists(path));

    fs::create_directory(dir.file("missing"));
    sink.log(stamped(), "kept");
    sink.log(stamped(), "and appended");
    const auto content = readFile(path);
    EXPECT_EQ(content.find("lost"), std::string::npos);
    EXPECT_NE(content.find(" kept\n"), std::string::npos);
    EXPECT_NE(content.find(" and appended\n"), std::string::npos);
}

// A symbolic link at the log path must not be opened through, so the file it points to keeps its
// content.
TEST(LogFile, ASymbolicLinkAtTheLogPathIsNeverFollowed) {
    TempDir dir;
    const auto path = dir.file("libTarvo.log");
    const auto victim = dir.file("victim");
    writeFile(victim, "precious\n");
    fs::create_symlink(victim, path);

    SinkFile sink(systemFilter, path, systemFormat);
    EXPECT_EQ(readFile(victim), "precious\n");

    // The refused open counts as a failed stream: the next piece moves the link aside and
    // starts a regular file in its place.
    sink.log(stamped(), "line");
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(readFile(path).substr(24), "line\n");
    // After the failed open, the link itself was renamed to .old rather than removed.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path + ".old")));

    // A link planted again before a rotation is not truncated through either.
    writeFile(path, std::string(1000000, 'x'));
    fs::remove(path + ".old");
    sink.log(stamped(), "rotated");
    EXPECT_EQ(readFile(victim), "precious\n");
}

// Each case plants a non-regular node at the log path. Logging must never write into it, must
// rename it to .old, and must start a regular file in its place.
TEST(LogFile, NothingButARegularFileAtTheLogPathIsWrittenTo) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        std::function<bool(const fs::path& aside)> movedAside;
    };
    // clang-format off
    const Case cases[] = {
        {"a FIFO without a reader does not hold the open", [](const std::string& path) { ::mkfifo(path.c_str(), 0666); },
         [](const fs::path& aside) { return fs::is_fifo(fs::symlink_status(aside)); }},
        {"a FIFO with a reader", [](const std::string& path) { ::mkfifo(path.c_str(), 0666); },
         [](const fs::path& aside) { return fs::is_fifo(fs::symlink_status(aside)); }},
        {"a directory", [](const std::string& path) { fs::create_directory(path); },
         [](const fs::path& aside) { return fs::is_directory(fs::symlink_status(aside)); }},
    };
    // clang-format on
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.file("libTarvo.log");
        c.plant(path);
        // The reader is chosen from the case name. A non-blocking read-only open of a FIFO
        // succeeds even with no writer present.
        const bool withReader = std::string(c.name).find("with a reader") != std::string::npos;
        // With no reader, a blocking write open of the FIFO would hang, so finishing this case
        // shows the sink does not open it that way.
        const int reader = withReader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        {
            SinkFile sink(systemFilter, path, systemFormat);
            // The refused open counts as a failed stream: the next piece moves the node aside.
            sink.log(stamped(), "line");
        }
        if (reader >= 0) {
            char byte;
            // read gives 0 or -1 when nothing was written to the FIFO; a positive count means log
            // text leaked into it.
            EXPECT_LE(::read(reader, &byte, 1), 0) << c.name << ": the FIFO got bytes";
            ::close(reader);
        }
        EXPECT_TRUE(c.movedAside(path + ".old")) << c.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name;
        EXPECT_EQ(readFile(path).substr(24), "line\n") << c.name;
    }
}

// EXPECT_EXIT runs the block in a child process. The statement has no newline, so its text is
// still pending when std::exit runs static teardown, and teardown must write it: the stamp and
// blank (24) plus "Driver stop\n" (12).
TEST(LogFile, PendingTextOfTheExitingThreadIsWrittenAtTeardown) {
    TempDir dir;
    const auto path = dir.file("libTarvo.log");
    EXPECT_EXIT(
        {
            Log::instance();
            Log::init({std::make_shared<SinkFile>(systemFilter, path, systemFormat)});
            SCALE_LOG << "Driver stop";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto content = readFile(path);
    ASSERT_EQ(content.size(), 24u + 12u);
    EXPECT_EQ(content.substr(24), "Driver stop\n");
}

// Log::instance must replace the buffer of std::clog. The child exits with 1 if it did not. The
// atexit handler runs after the facility is destroyed, and the expected stderr text shows that
// std::clog writes to stderr again by then.
TEST(LogFile, TheFacilityGivesStdClogBackAtTeardown) {
    EXPECT_EXIT(
        {
            // Registered before the facility exists, so it runs after the facility's teardown.
            std::atexit([] { std::clog << "back on stderr" << std::endl; });
            auto* before = std::clog.rdbuf();
            Log::instance();
            if (std::clog.rdbuf() == before)
                std::exit(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "back on stderr");
}
