// The file sink where the log's directory is shared and things go wrong: the mode of a new file
// under the umask, a system without /proc, two processes logging to the same name, writes that
// fail and a filesystem that runs full and is freed again. Each case runs the real SinkFile in a
// fresh temporary directory; the cases that change the process (umask aside) run in a forked
// child, and those that need a mount namespace skip when it cannot be made.
#include "files.h"
#include "log_capture.h"
#include "system_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ScaleLog;
using testsupport::readFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using testsupport::systemFilter;
using testsupport::systemFormat;

// Exit codes of the children.
constexpr int childOk = 0;
constexpr int childCannot = 77; // the child could not set up its conditions: the test skips

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void logLine(SinkFile& sink, const std::string& message) {
    Metadata metadata;
    metadata.timestamp = Timestamp(std::chrono::system_clock::now());
    sink.log(metadata, message);
}

// Runs `body` in a forked child and gives its exit code, or -1 when it did not exit.
int inChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// In a child: a mount namespace of its own whose mounts do not reach the parent.
bool privateMounts() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The message of a line "YYYY-MM-DD HH-MM-SS.mmm message", or nothing when it has no such form.
bool messageOf(const std::string& line, std::string& message) {
    const std::string layout = "dddd-dd-dd dd-dd-dd.ddd ";
    if (line.size() < layout.size())
        return false;
    for (std::size_t i = 0; i < layout.size(); ++i)
        if (layout[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != layout[i])
            return false;
    message = line.substr(layout.size());
    return true;
}

std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Well-formed lines with "<t>" for their time stamps, any other line as it is.
std::string withoutTimeStamps(const std::string& content) {
    std::string out;
    for (const auto& line : linesOf(content)) {
        std::string message;
        out += (messageOf(line, message) ? "<t> " + message : line) + "\n";
    }
    if (!content.empty() && content.back() != '\n')
        out.pop_back();
    return out;
}

// Equal contents, or where they first differ (these files are too big to be printed whole).
::testing::AssertionResult sameContent(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", parting at byte " << at << ": \"" << actual.substr(at, 60)
                                         << "\" instead of \"" << expected.substr(at, 60) << "\"";
}

// Lines of a history that must survive: whole lines of the log's own form, `bytes` at least.
std::string history(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "2026-01-02 03-04-05.%03d history line %06d\n", i % 1000, i);
        text += line;
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Mode

TEST(LogFileMode, NewFilesGetReadAndWriteForAllLessTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
        bool groupMayAppend;
    };
    const Case cases[] = {
        {002, 0664, true},
        {022, 0644, false},
        {077, 0600, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ::chmod(dir.path().c_str(), 0711);
        const std::string createdName = "created.log";
        const auto created = dir.file(createdName);
        const auto rotated = dir.file("rotated.log");
        writeFile(rotated, std::string(SinkFile::rotation_size, 'x'));

        const mode_t before = ::umask(c.umask);
        {
            SinkFile atStart(systemFilter, created, systemFormat);
            logLine(atStart, "first");
            SinkFile atRotation(systemFilter, rotated, systemFormat);
            logLine(atRotation, "after the rotation");
        }
        ::umask(before);

        for (const auto& path : {created, rotated}) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask << ", " << path;
        }
        EXPECT_TRUE(sameContent(readFile(rotated + ".old"), std::string(SinkFile::rotation_size, 'x')));

        // Another operator account of the file's group appends to it. It opens the file relative
        // to the directory, opened before: the directories above it (TMPDIR under /root, say)
        // need not let it through.
        if (geteuid() != 0)
            continue;
        struct stat info {};
        ASSERT_EQ(::lstat(created.c_str(), &info), 0);
        const int at = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0) << dir.path();
        const int appended = inChild([&] {
            if (setgroups(0, nullptr) != 0 || setgid(info.st_gid) != 0 || setuid(65534) != 0)
                return childCannot;
            const int fd = ::openat(at, createdName.c_str(), O_WRONLY | O_APPEND);
            return fd >= 0 ? childOk : 1;
        });
        ::close(at);
        ASSERT_NE(appended, childCannot) << "cannot switch to the account 65534";
        EXPECT_EQ(appended == childOk, c.groupMayAppend) << "umask " << std::oct << c.umask;
    }
}

// ---------------------------------------------------------------------------------------------
// Without /proc

TEST(LogFileWithoutProc, AppendsRotatesAndRefusesLinksWithoutProc) {
    const std::string full(SinkFile::rotation_size, 'f');
    const std::string earlier = history(2000);
    struct Case {
        const char* name;
        std::string log; // at the name before the sink opens it
        bool link;       // a link to a victim file at the name instead
        std::string old; // ".old" before and after
        std::string oldAfter;
        std::string logStart; // what the log starts with afterwards, before the two new lines
    };
    const Case cases[] = {
        {"an existing log takes the lines and the history stays", earlier, false, "previous\n", "previous\n", earlier},
        {"a missing log is created", "", false, "previous\n", "previous\n", ""},
        {"a full log is rotated once", full, false, "previous\n", full, ""},
        {"a link at the name is moved aside, not followed", "", true, "", "", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.file("libTarvo.log");
        const auto victim = dir.file("victim");
        writeFile(victim, "precious\n");
        if (c.link)
            fs::create_symlink(victim, path);
        else if (!c.log.empty())
            writeFile(path, c.log);
        if (!c.old.empty())
            writeFile(path + ".old", c.old);

        const int status = inChild([&] {
            if (!privateMounts() || mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
                return childCannot;
            if (::access("/proc/self/fd", F_OK) == 0)
                return childCannot;
            SinkFile sink(systemFilter, path, systemFormat);
            logLine(sink, "one");
            logLine(sink, "two");
            return childOk;
        });
        if (status == childCannot)
            GTEST_SKIP() << "no private mount namespace with an empty /proc can be made here";
        ASSERT_EQ(status, childOk) << c.name;

        const auto content = readFile(path);
        ASSERT_TRUE(sameContent(content.substr(0, c.logStart.size()), c.logStart)) << c.name;
        std::string messages;
        for (const auto& line : linesOf(content.substr(c.logStart.size()))) {
            std::string message;
            EXPECT_TRUE(messageOf(line, message)) << c.name << ": " << line.substr(0, 80);
            messages += message + "|";
        }
        EXPECT_EQ(messages, "one|two|") << c.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.name;
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path + ".old"))) << c.name;
        } else {
            EXPECT_TRUE(sameContent(readFile(path + ".old"), c.oldAfter)) << c.name;
        }
        EXPECT_EQ(readFile(victim), "precious\n") << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Two processes on one name

namespace {

constexpr int recordsPerStation = 40000;

// "station A record 00017 " and a padding: about 68 bytes a line.
std::string record(char station, int number) {
    char text[64];
    std::snprintf(text, sizeof text, "station %c record %05d ....................", station, number);
    return text;
}

} // namespace

TEST(LogFileTwoStations, BothKeepEveryLineAndOldIsAlwaysAWholeFullLog) {
    TempDir dir;
    const auto path = dir.file("libTarvo.log");
    const auto old = path + ".old";

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);

    // Both stations start together, released by the closing of a pipe. Each writes its last
    // record only once both have written all the others (it says so on `written`, and waits for
    // the closing of `last`): on a busy machine one may otherwise be done before the other
    // starts, and the later rotations then rightly push all of its records out.
    int go[2];
    int written[2];
    int last[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(written), 0);
    ASSERT_EQ(pipe(last), 0);
    const auto awaitClosing = [](int fd) {
        char byte;
        while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    };
    std::vector<pid_t> stations;
    for (char station : {'A', 'B'}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            ::close(written[0]);
            ::close(last[1]);
            awaitClosing(go[0]);
            SinkFile sink(systemFilter, path, systemFormat);
            for (int i = 0; i < recordsPerStation - 1; ++i)
                logLine(sink, record(station, i));
            const char done = station;
            if (::write(written[1], &done, 1) != 1)
                _exit(childOk + 1);
            awaitClosing(last[0]);
            logLine(sink, record(station, recordsPerStation - 1));
            _exit(childOk);
        }
        stations.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(written[1]);
    ::close(last[0]);
    ASSERT_EQ(fcntl(written[0], F_SETFL, O_NONBLOCK), 0);
    int stationsWritten = 0;

    // Every time a file arrives at ".old", it must be a whole log of at least the limit.
    int rotations = 0;
    std::uintmax_t smallestOld = SinkFile::rotation_size * 10;
    auto readEvents = [&] {
        alignas(inotify_event) char events[4096];
        ssize_t length;
        while ((length = ::read(watch, events, sizeof events)) > 0) {
            for (char* at = events; at < events + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && std::string(event->name) == "libTarvo.log.old") {
                    ++rotations;
                    std::error_code error;
                    const auto size = fs::file_size(old, error);
                    if (!error && size < smallestOld)
                        smallestOld = size;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    };
    std::map<pid_t, int> exits;
    while (exits.size() < stations.size()) {
        pollfd ready[2] = {{watch, POLLIN, 0}, {written[0], POLLIN, 0}};
        ::poll(ready, 2, 100);
        readEvents();
        char done[2];
        ssize_t n;
        while ((n = ::read(written[0], done, sizeof done)) > 0)
            stationsWritten += static_cast<int>(n);
        for (pid_t pid : stations) {
            int status = 0;
            if (!exits.count(pid) && waitpid(pid, &status, WNOHANG) == pid)
                exits[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Both have written all but their last record (or one has ended early, and the test
        // fails below): the last records go.
        if (last[1] >= 0 && (stationsWritten == 2 || !exits.empty())) {
            ::close(last[1]);
            last[1] = -1;
        }
    }
    readEvents();
    ::close(watch);
    ::close(written[0]);
    for (const auto& [pid, status] : exits)
        ASSERT_EQ(status, childOk) << "station process " << pid;

    const auto oldContent = readFile(old);
    const auto logContent = readFile(path);
    const std::size_t lineSize = 24 + record('A', 0).size() + 1;
    const std::size_t total = 2 * recordsPerStation * lineSize;
    EXPECT_GE(rotations, 3) << "several rotations are expected";
    EXPECT_LE(rotations * SinkFile::rotation_size, total) << "a file was rotated before it was full";
    EXPECT_GE(smallestOld, SinkFile::rotation_size) << "a young log replaced a full .old";
    EXPECT_GE(oldContent.size(), SinkFile::rotation_size);

    // What is left (".old", then the log) holds of each station a run of its latest records, in
    // order and without a gap: only records that a later rotation pushed out are missing.
    std::map<char, int> next;
    std::size_t lines = 0;
    for (const auto& line : linesOf(oldContent + logContent)) {
        ++lines;
        std::string message;
        char station = 0;
        int number = -1;
        ASSERT_TRUE(messageOf(line, message)) << "line " << lines << ": " << line;
        ASSERT_EQ(std::sscanf(message.c_str(), "station %c record %d", &station, &number), 2) << line;
        ASSERT_EQ(message, record(station, number)) << "line " << lines;
        if (next.count(station)) {
            ASSERT_EQ(number, next[station]) << "station " << station << ", line " << lines;
        }
        next[station] = number + 1;
    }
    EXPECT_EQ(lines * lineSize, oldContent.size() + logContent.size()) << "bytes outside whole lines";
    EXPECT_EQ(next['A'], recordsPerStation);
    EXPECT_EQ(next['B'], recordsPerStation);
}

namespace {

// True when process `pid` waits for a flock lock: a waiter's line of /proc/locks, such as
// "1: -> FLOCK  ADVISORY  WRITE 26578 fe:00:10953407 0 EOF".
bool waitsForLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, access, owner;
        fields >> number >> arrow >> kind >> advisory >> access >> owner;
        if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid))
            return true;
    }
    return false;
}

} // namespace

// The test plays the other station: it holds the lock on the full file, as a station does while
// it rotates, until the sink waits for it; then it changes the file and lets the sink go on.
TEST(LogFileTwoStations, AStationThatWaitedForTheLockDecidesOnTheFileNowAtTheName) {
    if (!std::ifstream("/proc/locks"))
        GTEST_SKIP() << "/proc/locks is needed to see the sink wait for the lock";
    const std::string full = history(SinkFile::rotation_size);
    struct Case {
        const char* name;
        std::function<void(const std::string& path, int held)> meanwhile;
        std::string logAfter; // without time stamps
        std::string oldAfter;
    };
    const Case cases[] = {
        {"the other station rotated: the new file takes the line",
         [](const std::string& path, int) {
             fs::rename(path, path + ".old");
             writeFile(path, "other station\n");
         },
         "other station\n<t> waited\n", full},
        {"the other station emptied it in place (its rename failed): it takes the line",
         [](const std::string&, int held) {
             if (::ftruncate(held, 0) != 0 || ::write(held, "other station\n", 14) != 14)
                 ADD_FAILURE() << "cannot empty the file";
         },
         "other station\n<t> waited\n", "previous\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.file("libTarvo.log");
        writeFile(path, full);
        writeFile(path + ".old", "previous\n");
        const int held = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(held); // the lock stays with the test's descriptor alone
            SinkFile sink(systemFilter, path, systemFormat);
            logLine(sink, "waited");
            _exit(childOk);
        }
        int status = 0;
        bool exited = false;
        while (!waitsForLock(child) && !(exited = waitpid(child, &status, WNOHANG) == child))
            ::usleep(1000);
        EXPECT_FALSE(exited) << c.name << ": the sink went on without the lock of the full file";

        c.meanwhile(path, held);
        ::close(held);
        if (!exited) {
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == childOk) << c.name;
        EXPECT_EQ(withoutTimeStamps(readFile(path)), c.logAfter) << c.name;
        EXPECT_TRUE(sameContent(readFile(path + ".old"), c.oldAfter)) << c.name << " (.old)";
    }
}

// ---------------------------------------------------------------------------------------------
// Failed writes

namespace {

// Where the lines logged after a failed write end up.
enum class Outcome {
    SameFile,  // our file, still at the name and below the limit, takes them
    OtherFile, // another station moved our file aside: the file now at the name takes them
    NewFile,   // our file was removed: a new file at the name takes them
    Rotated,   // our file filled up meanwhile: it goes to ".old", a new file takes them
};

} // namespace

// The file may take only `room` more bytes (a file size limit in a child), so the first line is
// cut after exactly that many bytes and the second is not written at all; then the directory is
// changed as another station or an operator would, the room comes back and two lines follow.
TEST(LogFileFailedWrite, TheHistoryStaysAndTheLinesGoOnWhereTheNameLeads) {
    const std::string earlier = history(5000);
    const std::string previous = history(SinkFile::rotation_size);
    const std::string lost = "lost one, cut or not written at all";
    const std::size_t lostLine = 24 + lost.size(); // without its newline
    const std::string filled(SinkFile::rotation_size, 'y');
    struct Case {
        const char* name;
        std::size_t room;
        std::function<void(const std::string& path)> meanwhile;
        Outcome outcome;
    };
    const Case cases[] = {
        {"nothing of the line written", 0, [](const std::string&) {}, Outcome::SameFile},
        {"the line cut in its time stamp", 12, [](const std::string&) {}, Outcome::SameFile},
        {"the line cut just before its newline", lostLine, [](const std::string&) {}, Outcome::SameFile},
        {"another station moved the file aside", 12,
         [](const std::string& path) {
             fs::rename(path, path + ".old");
             writeFile(path, "other station\n");
         },
         Outcome::OtherFile},
        {"the file was removed", 0, [](const std::string& path) { fs::remove(path); }, Outcome::NewFile},
        {"the file filled up meanwhile", 0,
         [&](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << filled; },
         Outcome::Rotated},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.file("libTarvo.log");
        writeFile(path, earlier);
        writeFile(path + ".old", previous);

        const int status = inChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
                return childCannot;
            const rlimit tight{static_cast<rlim_t>(earlier.size() + c.room), limit.rlim_max};
            SinkFile sink(systemFilter, path, systemFormat);
            if (setrlimit(RLIMIT_FSIZE, &tight) != 0)
                return childCannot;
            logLine(sink, lost);
            logLine(sink, "lost two");
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return childCannot;
            c.meanwhile(path);
            logLine(sink, "kept one");
            logLine(sink, "kept two");
            return childOk;
        });
        ASSERT_NE(status, childCannot) << c.name << ": no file size limit can be set";
        ASSERT_EQ(status, childOk) << c.name;

        // Our file: the earlier lines, then the first `room` bytes of the lost line.
        const auto content = readFile(path);
        const auto oldContent = readFile(path + ".old");
        const auto& ours = c.outcome == Outcome::OtherFile ? oldContent : content;
        const std::string cut = ours.substr(std::min(ours.size(), earlier.size()), c.room);
        std::string cutMessage;
        if (c.room == lostLine) {
            EXPECT_TRUE(messageOf(cut, cutMessage) && cutMessage == lost) << c.name << ": " << cut;
        } else {
            EXPECT_EQ(cut.size(), c.room) << c.name;
        }

        const std::string kept = "<t> kept one\n<t> kept two\n";
        std::string logAfter;
        std::string oldAfter = previous;
        switch (c.outcome) {
        case Outcome::SameFile: logAfter = withoutTimeStamps(earlier + cut + (cut.empty() ? "" : "\n")) + kept; break;
        case Outcome::OtherFile:
            logAfter = "other station\n" + kept;
            oldAfter = earlier + cut;
            break;
        case Outcome::NewFile: logAfter = kept; break;
        case Outcome::Rotated:
            logAfter = kept;
            oldAfter = earlier + filled;
            break;
        }
        EXPECT_TRUE(sameContent(withoutTimeStamps(content), logAfter)) << c.name;
        EXPECT_TRUE(sameContent(oldContent, oldAfter)) << c.name << " (.old)";
    }
}

// ---------------------------------------------------------------------------------------------
// A full filesystem

namespace {

std::string duringMessage(int number) {
    return "during " + std::to_string(number) + " .................................";
}

} // namespace

TEST(LogFileFullDisk, LinesAreLostWhileFullButNotTheHistory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    struct Case {
        const char* name;
        bool removeLog; // the operator also removes the log to make room
    };
    const Case cases[] = {
        {"space is freed: the lines go on in the same file", false},
        {"the log is removed too: a new one takes the lines", true},
    };
    const std::string previous = history(SinkFile::rotation_size);
    const std::string earlier = history(3000);
    for (const auto& c : cases) {
        TempDir dir;
        const auto small = dir.file("small");
        const auto out = dir.file("out");
        fs::create_directory(small);
        fs::create_directory(out);
        const int status = inChild([&] {
            if (!privateMounts() || mount("none", small.c_str(), "tmpfs", 0, "size=1200k") != 0)
                return childCannot;
            const auto path = small + "/libTarvo.log";
            writeFile(path + ".old", previous);
            writeFile(path, earlier);
            SinkFile sink(systemFilter, path, systemFormat);

            const int filler = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(65536, 'z');
            while (::write(filler, block.data(), block.size()) > 0) {
            }
            ::close(filler);
            for (int i = 1000; i < 1300; ++i)
                logLine(sink, duringMessage(i));
            fs::remove(small + "/filler");
            if (c.removeLog)
                fs::remove(path);
            for (int i = 0; i < 200; ++i)
                logLine(sink, "after " + std::to_string(1000 + i));
            fs::copy_file(path, out + "/libTarvo.log");
            fs::copy_file(path + ".old", out + "/libTarvo.log.old");
            return childOk;
        });
        if (status == childCannot)
            GTEST_SKIP() << "no small tmpfs in a private mount namespace can be mounted here";
        ASSERT_EQ(status, childOk) << c.name;

        EXPECT_TRUE(sameContent(readFile(out + "/libTarvo.log.old"), previous)) << c.name << " (.old)";
        const auto content = readFile(out + "/libTarvo.log");
        const std::string start = c.removeLog ? "" : earlier;
        ASSERT_TRUE(sameContent(content.substr(0, start.size()), start)) << c.name;

        // Some lines made it before the disk was full, then at most one cut line, then every
        // line after the freeing, each of them whole.
        int during = 1000;
        int after = 1000;
        int cut = 0;
        for (const auto& line : linesOf(content.substr(start.size()))) {
            std::string message;
            const bool whole = messageOf(line, message);
            if (whole && message == duringMessage(during)) {
                EXPECT_EQ(cut, 0) << c.name << ": " << line;
                ++during;
            } else if (whole && message == "after " + std::to_string(after)) {
                ++after;
            } else {
                EXPECT_EQ(after, 1000) << c.name << ": a line out of place: " << line;
                ++cut;
            }
        }
        EXPECT_LE(cut, 1) << c.name;
        EXPECT_LT(during, 1300) << c.name << ": the disk was never full";
        EXPECT_EQ(after, 1200) << c.name;
    }
}
