// Printing on standard output with a bounded wait for its reader: a pipe with room gets the text
// exactly, a full one that is never read gets none of it and standard error one notice per
// stall, and a pipe whose reader has gone gets nothing said. The descriptor's flags stay as they
// were (they belong to an open file shared with the station's launcher).
#include "child_process.h"
#include "standardoutput.h"
#include "station_texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace StandardOutput {

void PrintTo(Result result, std::ostream* out)
{
    switch (result) {
    case Result::Printed: *out << "Printed"; break;
    case Result::Failed: *out << "Failed"; break;
    case Result::GivenUp: *out << "GivenUp"; break;
    }
}

} // namespace StandardOutput

namespace {

using StandardOutput::Printer;
using StandardOutput::Result;

const std::string notice =
    "The identification was not printed: standard output took nothing for 250 ms\n";
const std::string identification = testsupport::identificationText("6.1") + "\n";

// Several chunks of PIPE_BUF and a part of one, in bytes that show any reordering or loss.
std::string longText()
{
    std::string text;
    for (std::size_t i = 0; i < 3 * PIPE_BUF + 123; ++i)
        text += static_cast<char>('0' + i % 67);
    return text;
}

enum class Reader {
    Room,    // an empty pipe of the usual 64 KiB, read when the prints are done
    Stalled, // filled to the brim before the prints and not read until they are done
    OnePage, // an empty pipe of PIPE_BUF bytes, read when the prints are done
    Gone,    // its read end closed before the prints
};

// A pipe of the test's own: the printer gets the write end.
class Pipe {
public:
    explicit Pipe(Reader reader)
    {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            problem = std::string("pipe2: ") + std::strerror(errno);
            return;
        }
        if (reader == Reader::Room && ::fcntl(fds[1], F_SETPIPE_SZ, 65536) < 0)
            problem = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
        if (reader == Reader::OnePage && ::fcntl(fds[1], F_SETPIPE_SZ, PIPE_BUF) != PIPE_BUF)
            problem = "no pipe of PIPE_BUF bytes here";
        if (reader == Reader::Stalled)
            fill();
        if (reader == Reader::Gone) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    ~Pipe()
    {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Empty when the pipe is as asked; otherwise what failed.
    const std::string& whyNot() const { return problem; }
    int writer() const { return fds[1]; }

    void fill() { filling += std::string(stationtest::fillPipe(fds[1]), '#'); }

    // What the pipe holds, read without waiting (the read end is an open file of its own), and
    // what was read before; the filling included.
    std::string drain()
    {
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            taken.append(buffer, static_cast<std::size_t>(n));
        return taken;
    }

    const std::string& filled() const { return filling; }

private:
    int fds[2] = {-1, -1};
    std::string problem;
    std::string filling; // what fill() wrote, in order
    std::string taken;   // what drain() has read so far
};

// SIGPIPE ignored while it lives, as main ignores it for the station: a write to a pipe whose
// reader has gone then fails with EPIPE.
class SigpipeIgnored {
public:
    SigpipeIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &before);
    }
    ~SigpipeIgnored() { ::sigaction(SIGPIPE, &before, nullptr); }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction before {};
};

struct PrintCase {
    const char* name;
    Reader reader;
    std::string text;
    int prints;
    Result result;           // of every print
    std::string arrived;     // in the pipe behind its filling, once the prints are done
    std::string said;        // on standard error
    bool alsoErrors = false; // standard error is the same pipe
};

void PrintTo(const PrintCase& c, std::ostream* out)
{
    *out << c.name;
}

class PrintTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintTest, ArrivesWholeOrNotAtAll)
{
    const PrintCase& c = GetParam();
    const SigpipeIgnored asInTheStation;
    Pipe pipe(c.reader);
    ASSERT_EQ(pipe.whyNot(), "");
    const int flags = ::fcntl(pipe.writer(), F_GETFL);
    Printer printer(pipe.writer());

    ::testing::internal::CaptureStderr();
    const int captured = c.alsoErrors ? ::dup(STDERR_FILENO) : -1;
    if (c.alsoErrors)
        ::dup2(pipe.writer(), STDERR_FILENO);
    std::vector<Result> results;
    for (int i = 0; i < c.prints; ++i)
        results.push_back(printer.print(c.text, "identification"));
    if (c.alsoErrors) {
        ::dup2(captured, STDERR_FILENO);
        ::close(captured);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(results, std::vector<Result>(static_cast<std::size_t>(c.prints), c.result));
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(::fcntl(pipe.writer(), F_GETFL), flags) << "the descriptor's flags were changed";
    if (c.reader != Reader::Gone) {
        EXPECT_EQ(pipe.drain(), pipe.filled() + c.arrived);
    }
}

const std::string text = longText();

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Readers, PrintTest,
    ::testing::Values(
        PrintCase{"IdentificationWithRoom", Reader::Room, identification, 1, Result::Printed,
                  identification, ""},
        PrintCase{"LongTextInChunksWithRoom", Reader::Room, text, 2, Result::Printed,
                  text + text, ""},
        PrintCase{"IdentificationIntoAStalledPipe", Reader::Stalled, identification, 2,
                  Result::GivenUp, "", notice},
        PrintCase{"LongTextIntoAStalledPipe", Reader::Stalled, text, 2, Result::GivenUp, "",
                  notice},
        PrintCase{"LongTextIntoAOnePagePipe", Reader::OnePage, text, 2, Result::GivenUp,
                  text.substr(0, PIPE_BUF), notice},
        PrintCase{"IdentificationIntoAStalledPipeThatIsStandardErrorToo", Reader::Stalled,
                  identification, 2, Result::GivenUp, "", "", true},
        PrintCase{"IdentificationAfterTheReaderHasGone", Reader::Gone, identification, 2,
                  Result::Failed, "", ""}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });
// clang-format on

// A stall is said once, however many prints it takes; a print that goes out ends it, so that the
// next stall is said again.
TEST(PrintStallTest, IsSaidAgainOnlyAfterAPrintWentOut)
{
    Pipe pipe(Reader::Stalled);
    ASSERT_EQ(pipe.whyNot(), "");
    Printer printer(pipe.writer());
    const auto print = [&printer] { return printer.print(identification, "identification"); };

    ::testing::internal::CaptureStderr();
    const std::vector<Result> stalled = {print(), print()};
    const std::string firstFilling = pipe.filled();
    const std::string readThen = pipe.drain(); // the reader takes everything, once
    const std::vector<Result> taken = {print(), print()};
    const std::string readNext = pipe.drain();
    pipe.fill(); // and stalls again
    const Result again = print();
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(stalled, (std::vector<Result>{Result::GivenUp, Result::GivenUp}));
    EXPECT_EQ(taken, (std::vector<Result>{Result::Printed, Result::Printed}));
    EXPECT_EQ(again, Result::GivenUp);
    EXPECT_EQ(readThen, firstFilling) << "a print given up went out after all";
    EXPECT_EQ(readNext, firstFilling + identification + identification);
    const std::string both = pipe.filled(); // the first filling, then the second
    EXPECT_EQ(pipe.drain(),
              firstFilling + identification + identification + both.substr(firstFilling.size()));
    EXPECT_EQ(said, notice + notice);
}

} // namespace
