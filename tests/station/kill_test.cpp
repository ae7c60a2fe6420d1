// A station killed at any moment of writing its identification file (SIGKILL, as a power loss
// would) leaves nothing that the next run keeps: each run is killed the moment its own temporary
// file appears beside the identification file, then one normal run ends with SIGTERM once it has
// replaced the file itself, and the directory is listed. The directory lies in the build tree, on
// a disk file system, where the sync before the rename keeps the temporary file there long enough
// to be caught.
#include "child_process.h"
#include "files.h"
#include "identificationfile.h"
#include "log_capture.h"
#include "other_account.h"
#include "pty_support.h"
#include "simulated_module.h"
#include "station_texts.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::entries;

// The names that appear in one directory (created or moved there), in the order they appear.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const std::string& dir) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0 && ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~DirectoryWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool ok() const { return fd >= 0; }

    // The next name to appear for which `wanted` holds; empty when none has within `timeout`.
    std::string next(const std::function<bool(const std::string&)>& wanted,
                     std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!pending.empty()) {
                const std::string name = pending.front();
                pending.pop_front();
                if (wanted(name))
                    return name;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::string();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0)
                readEvents();
        }
    }

    // Drops every name that has appeared so far, so that next() sees only names that appear
    // after this call: once a station has ended, whatever it made is behind the next one's.
    void forget()
    {
        readEvents();
        pending.clear();
    }

private:
    // Moves the names of the events waiting on the descriptor to `pending`, without waiting.
    void readEvents()
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    pending.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd;
    std::deque<std::string> pending;
};

TEST(KilledStationTest, LeavesNothingBesideTheFileAfterTheNextRun)
{
    ASSERT_TRUE(testsupport::uartShimLoaded()) << "the UART emulation is not preloaded";
    scalesim::SimulatedModule module;
    ASSERT_TRUE(module.ok());
    module.setWeight(1500);
    scalesim::Texts texts;
    texts.Calcode = "K=0"; // the file is rewritten on every pass
    module.setTexts(texts);

    testsupport::TempDir dir(STATION_DISK_DIR);
    const std::string path = dir.file("id.json");
    // Not the station's, however alike: a person's file, and another account's file named as the
    // station names its temporary files.
    std::vector<std::string> others = {"id.json.backup"};
    std::ofstream(dir.file("id.json.backup")) << "a person's\n";
    const std::string foreign = IdentificationFile::temporaryPrefix("id.json") + "nobody";
    std::ofstream(dir.file(foreign)) << "x";
    if (::chown(dir.file(foreign).c_str(), testsupport::nobodyUid, testsupport::nobodyGid) == 0)
        others.push_back(foreign);
    else
        ::unlink(dir.file(foreign).c_str());
    std::sort(others.begin(), others.end());

    DirectoryWatch watch(dir.path());
    ASSERT_TRUE(watch.ok());
    const std::vector<std::string> args = {STATION_BINARY, "--port",     module.ptsName(), "--i",
                                           path,           "--geometry", "640x480+0+0"};
    const std::string prefix = IdentificationFile::temporaryPrefix("id.json");
    const auto temporary = [&prefix](const std::string& name) {
        return name.compare(0, prefix.size(), prefix) == 0;
    };
    // A kill that comes before the rename leaves a file, which the next run removes before its
    // own first write. Each kill follows this run's own temporary file, never a name an earlier
    // run made; some kill may still come just after the rename on a loaded machine.
    int leftSomething = 0;
    for (int run = 0; run < 5; ++run) {
        watch.forget();
        stationtest::StationProcess station(args, dir.path());
        ASSERT_TRUE(station.started());
        const std::string appeared = watch.next(temporary, 20s);
        station.signal(SIGKILL);
        ASSERT_TRUE(station.wait(10s)) << "the killed station did not end";
        ASSERT_FALSE(appeared.empty()) << "run " << run << ": no file appeared beside id.json";
        const std::size_t withFile = testsupport::exists(path) ? 1 : 0;
        if (entries(dir.path()).size() > others.size() + withFile)
            ++leftSomething;
    }
    EXPECT_GT(leftSomething, 0) << "every kill came after the rename: nothing was left to remove";

    // The last run is signalled once it has replaced id.json itself: by then it is running, holds
    // its stop signals and has removed the leftovers. The file the earlier runs left says nothing
    // of this one.
    watch.forget();
    stationtest::StationProcess station(args, dir.path());
    ASSERT_TRUE(station.started());
    ASSERT_FALSE(watch.next([](const std::string& name) { return name == "id.json"; }, 20s).empty())
        << "the last run did not replace id.json";
    station.signal(SIGTERM);
    ASSERT_TRUE(stationtest::endedWithStatusZero(station, 30s));

    std::vector<std::string> expected = others;
    expected.push_back("id.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
    EXPECT_EQ(testsupport::readFile(path), testsupport::identificationText("6.1"));
    EXPECT_EQ(testsupport::readFile(dir.file("id.json.backup")), "a person's\n");
}

} // namespace
