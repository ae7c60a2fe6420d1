// Records: where they end, how they are cut, which sinks take them, and which metadata they carry.
#include "log_capture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

using testsupport::captureLog;
using namespace ScaleLog;

namespace {

// Every record from this helper comes from one function, "statement", and one source line; the
// metadata and cutting tests rely on this.
void statement(const std::string& message) {
    SCALE_LOG << message << std::endl;
}

} // namespace

// Messages are cut into pieces of at most 70 bytes, so 150 gives 70, 70 and 10. Every piece
// carries the time stamp of the first, and joined they give back the message.
TEST(LogRecords, LongMessagesAreCutInto70BytePiecesWithOneTimeStamp) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {1, {1}}, {70, {70}}, {71, {70, 1}}, {140, {70, 70}}, {141, {70, 70, 1}}, {150, {70, 70, 10}},
    };
    auto sink = captureLog();
    for (const auto& c : cases) {
        sink->clear();
        std::string message;
        // The letters cycle a to z, so joining the pieces back into the message would fail if they
        // were reordered or overlapped.
        for (std::size_t i = 0; i < c.length; ++i)
            message += static_cast<char>('a' + i % 26);
        statement(message);

        const auto pieces = sink->pieces();
        ASSERT_EQ(pieces.size(), c.pieces.size()) << "length " << c.length;
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].message.size(), c.pieces[i]) << "length " << c.length;
            EXPECT_EQ(pieces[i].metadata.timestamp.time_point, pieces[0].metadata.timestamp.time_point);
            joined += pieces[i].message;
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(LogRecords, NewlinesAndFlushesEndRecordsButEmptyLinesAreNone) {
    auto sink = captureLog();

    // The explicit "\n" ends "Driver start"; std::endl then ends an empty line, which must produce
    // no record.
    SCALE_LOG << "Driver start"
              << "\n"
              << std::endl;
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"Driver start"}));

    sink->clear();
    // A newline inside one insertion splits it into two pieces, and both carry the same time
    // stamp.
    SCALE_LOG << "a\nb" << std::endl;
    const auto pieces = sink->pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].message, "a");
    EXPECT_EQ(pieces[1].message, "b");
    EXPECT_EQ(pieces[0].metadata.timestamp.time_point, pieces[1].metadata.timestamp.time_point);

    sink->clear();
    SCALE_LOG << std::endl;
    SCALE_LOG << "" << std::flush;
    EXPECT_TRUE(sink->messages().empty());

    // A flush ends a record even without a newline.
    SCALE_LOG << "no newline" << std::flush;
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"no newline"}));
}

TEST(LogRecords, RecordsCarryTheirStatementsFunctionAndTime) {
    auto sink = captureLog();
    const auto before = std::chrono::system_clock::now();
    statement("x");
    const auto pieces = sink->pieces();
    ASSERT_EQ(pieces.size(), 1u);
    const auto& metadata = pieces[0].metadata;
    EXPECT_EQ(metadata.function.function_name, "statement");
    EXPECT_NE(metadata.function.source_file.find("log_records_test.cpp"), std::string::npos);
    EXPECT_FALSE(metadata.function.is_null);
    EXPECT_TRUE(metadata.tag.is_null);
    EXPECT_EQ(static_cast<int>(metadata.severity), 0);
    EXPECT_GE(metadata.timestamp.time_point, before);
}

// A tag's own entry decides when one exists, otherwise the "*" entry does, and the severity must
// equal the entry's value, not reach it. An empty filter passes everything.
TEST(LogRecords, FilterIsAnEqualityTestWithStarFallback) {
    struct Case {
        const char* name;
        Filter filter;
        Tag tag;
        int severity;
        bool passes;
    };
    const Tag star("*"), net("net");
    const Case cases[] = {
        {"star takes its severity", {{star, Severity{0}}}, Tag(), 0, true},
        {"star is no threshold", {{star, Severity{0}}}, Tag(), 1, false},
        {"nor the other way round", {{star, Severity{1}}}, Tag(), 0, false},
        {"own entry decides", {{net, Severity{1}}, {star, Severity{0}}}, net, 1, true},
        {"own entry is not bypassed by star", {{net, Severity{1}}, {star, Severity{0}}}, net, 0, false},
        {"neither own tag nor star", {{net, Severity{0}}}, Tag(), 0, false},
        {"empty filter takes all", {}, net, 5, true},
    };
    for (const auto& c : cases) {
        auto sink = captureLog(c.filter);
        // The severity and tag are inserted straight into std::clog, so this case tests them the
        // same way as SCALE_LOG.
        std::clog << Severity{static_cast<std::int8_t>(c.severity)} << c.tag << "text" << std::endl;
        EXPECT_EQ(sink->messages().size(), c.passes ? 1u : 0u) << c.name;
        // Puts the severity back to 0 before the next case; the severity-change test shows that a
        // severity applies to the text that follows it.
        std::clog << Severity{0} << std::flush;
    }
}

// Changing the severity ends "one" with its old tag and severity 0. The new record starts with a
// null tag, so the tag does not carry over.
TEST(LogRecords, SeverityChangeEndsThePendingRecordWithItsOldMetadata) {
    auto sink = captureLog();
    std::clog << Severity{0} << Tag("first") << "one";
    std::clog << Severity{1} << "two" << std::endl;
    const auto pieces = sink->pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].message, "one");
    EXPECT_EQ(pieces[0].metadata.tag.text, "first");
    EXPECT_EQ(static_cast<int>(pieces[0].metadata.severity), 0);
    EXPECT_EQ(pieces[1].message, "two");
    EXPECT_TRUE(pieces[1].metadata.tag.is_null);
    EXPECT_EQ(static_cast<int>(pieces[1].metadata.severity), 1);
}

TEST(LogRecords, ConditionalFalseDropsCharactersUntilTrueOrANewSeverity) {
    auto sink = captureLog();
    // A false Conditional drops "b"; a default Conditional turns output back on, so "c" joins "a".
    std::clog << "a" << Conditional([] { return false; }) << "b" << Conditional() << "c" << std::endl;
    std::clog << Conditional([] { return false; }) << "dropped" << std::endl;
    // The second statement is dropped entirely, and the new severity turns output back on for "d".
    std::clog << Severity{1} << "d" << std::endl;
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"ac", "d"}));
}

TEST(LogRecords, TwoThreadsGiveWholeRecordsWithTheirOwnMetadata) {
    auto sink = captureLog();
    constexpr int statements = 300;
    auto worker = [] {
        for (int i = 0; i < statements; ++i)
            SCALE_LOG << "worker-worker-worker-" << i << std::endl;
    };
    auto gui = [] {
        for (int i = 0; i < statements; ++i)
            SCALE_LOG << "gui-" << i << std::endl;
    };
    std::thread a(worker), b(gui);
    a.join();
    b.join();

    const auto pieces = sink->pieces();
    ASSERT_EQ(pieces.size(), 2u * statements);
    // Both lambdas are named operator(); the line of the statement tells them apart, and each
    // thread's time stamps follow the order of its own statements.
    std::map<bool, std::set<std::size_t>> lines;
    std::map<bool, std::chrono::system_clock::time_point> last_time;
    std::set<std::string> seen;
    for (const auto& piece : pieces) {
        const bool from_worker = piece.message.rfind("worker-worker-worker-", 0) == 0;
        // A "gui-" piece that also contains "worker" would be text mixed from both threads, so it
        // is rejected.
        const bool from_gui = piece.message.rfind("gui-", 0) == 0 && piece.message.find("worker") == std::string::npos;
        ASSERT_TRUE(from_worker || from_gui) << piece.message;
        // The key true collects worker pieces. Each thread must report a single line number, and
        // the two lines must differ.
        lines[from_worker].insert(piece.metadata.function.line_number);
        EXPECT_GE(piece.metadata.timestamp.time_point, last_time[from_worker]);
        last_time[from_worker] = piece.metadata.timestamp.time_point;
        seen.insert(piece.message);
    }
    // All 600 messages are distinct, so this proves every statement arrived whole, exactly once.
    EXPECT_EQ(seen.size(), 2u * statements);
    ASSERT_EQ(lines[true].size(), 1u);
    ASSERT_EQ(lines[false].size(), 1u);
    EXPECT_NE(*lines[true].begin(), *lines[false].begin());
}

TEST(LogRecords, TextFormsInAPlainStream) {
    std::ostringstream out;
    out << Severity{0} << '|' << Severity{3} << '|' << Tag("tag") << '|' << Tag() << '|'
        << Function("fn", "file.cpp", 7) << '|' << Function() << '|' << Timestamp() << '|' << Conditional() << '|'
        << TextColor{0, 0} << '|' << TextColor{2, 0} << '|' << TextColor{2, 1} << '|' << TextColor{0, 3};
    // Null tag, function and time stamp, and Conditional, print nothing. TextColor{0,0} prints the
    // reset code, {2,0} only a foreground code, {0,3} only a background code, and {2,1} both.
    EXPECT_EQ(out.str(), "DataCapture|3|tag||fn||||\x1b[0m|\x1b[31m|\x1b[31;40m|\x1b[42m");
}
