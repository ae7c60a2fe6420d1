// Port discovery on private directories of links to pseudo-terminals (the UART emulation answers
// the modem-line query on them); this machine's own /dev is never listed. The directories lie under
// $TMPDIR, so a record that names a path is expected as the pieces it makes at any length of it.
#include "checkcomports.h"

#include "log_capture.h"
#include "pty_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

using Strings = std::vector<std::string>;
using testsupport::piecesOf;
using testsupport::piecesOfEach;

class CheckCOMPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pty links answer the modem-line query only with the UART emulation preloaded;
        // without it every candidate would be rejected.
        ASSERT_TRUE(testsupport::uartShimLoaded()) << "run through ctest: the UART emulation must be preloaded";
        records = testsupport::captureLog();
    }
    // The device directory is static and shared by every CheckCOMPorts object, so each test that
    // moves it gets "/dev/" back, or later tests would scan a stale directory.
    void TearDown() override { CheckCOMPorts::setDeviceDirectory("/dev/"); }

    // A link named `name` in the directory to a fresh pty slave.
    std::string port(const std::string& name) {
        // The pair is kept in ptys for the whole test so that its slave stays openable through the
        // link.
        ptys.push_back(std::make_unique<testsupport::PtyPair>());
        EXPECT_TRUE(ptys.back()->ok());
        const std::string path = dir.file(name);
        EXPECT_EQ(::symlink(ptys.back()->slavePath().c_str(), path.c_str()), 0);
        return path;
    }
    // A link that leads nowhere: the candidate cannot be opened.
    std::string dangling(const std::string& name) {
        const std::string path = dir.file(name);
        // "gone" is never created, so opening the link fails.
        EXPECT_EQ(::symlink(dir.file("gone").c_str(), path.c_str()), 0);
        return path;
    }
    // The names of the directory in the order the system lists them.
    Strings listed() const {
        // Names in readdir order, skipping those that start with '.', so expectations follow the
        // system's own listing.
        Strings names;
        DIR* listing = ::opendir(dir.path().c_str());
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        ::closedir(listing);
        return names;
    }

    testsupport::TempDir dir;
    std::vector<std::unique_ptr<testsupport::PtyPair>> ptys;
    std::shared_ptr<testsupport::RecordingSink> records;
};

TEST_F(CheckCOMPortsTest, DeviceDirectoryIsDevByDefault) {
    EXPECT_EQ(CheckCOMPorts::deviceDirectory(), "/dev/");
}

TEST_F(CheckCOMPortsTest, KindsComeInFixedOrderAndUnopenablePortsAreLogged) {
    // Links are made in the order ACM, USB, dangling S1, S0, so the result order cannot come from
    // creation order.
    const std::string acm = port("ttyACM0");
    const std::string usb = port("ttyUSB0");
    const std::string s1 = dangling("ttyS1");
    const std::string s0 = port("ttyS0");
    CheckCOMPorts::setDeviceDirectory(dir.path() + "/");

    // get_tty_ports empties the list first, so this stale entry must disappear.
    Strings ports{"/dev/stale"};
    const int before = testsupport::openDescriptorCount();
    CheckCOMPorts().get_tty_ports(ports);
    // An unchanged descriptor count shows that each probe closes what it opens.
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
    // Kinds come in the order ttyS, ttyUSB, ttyACM; the dangling ttyS1 is dropped.
    EXPECT_EQ(ports, (Strings{s0, usb, acm}));
    // The path's length under $TMPDIR varies, so the record is compared as the pieces the log
    // makes of it.
    EXPECT_EQ(records->messages(), piecesOf("IsPortAvailableByFile not open " + s1));
}

TEST_F(CheckCOMPortsTest, DirectoryWithoutSlashIsJoinedWithOne) {
    const std::string usb = port("ttyUSB3");
    CheckCOMPorts::setDeviceDirectory(dir.path());
    Strings ports;
    CheckCOMPorts().get_tty_ports(ports);
    EXPECT_EQ(ports, Strings{usb});
}

TEST_F(CheckCOMPortsTest, WithinAKindTheDirectoryOrderHolds) {
    for (const char* name : {"ttyS2", "ttyS10", "ttyS1", "ttyS33", "ttyS0", "ttyS7"})
        port(name);
    CheckCOMPorts::setDeviceDirectory(dir.path() + "/");
    Strings expected;
    // The expectation follows readdir order, so ttyS10 may precede ttyS2: no sorting is applied.
    for (const auto& name : listed())
        expected.push_back(dir.file(name));
    Strings ports;
    CheckCOMPorts().get_tty_ports(ports);
    EXPECT_EQ(ports, expected);
    EXPECT_TRUE(records->messages().empty());
}

TEST_F(CheckCOMPortsTest, MaskIsACaseSensitiveSubstring) {
    // Plain empty files are enough, because findFilesWithMask matches names only and opens
    // nothing.
    for (const char* name : {"ttyS0", "ttySAC0", "ttyUSB0", "xttyS3", "ttys0", "ttyACM1", "tty"})
        std::ofstream(dir.file(name)) << "";
    struct Row {
        const char* mask;
        Strings names;
    };
    // "ttyS" matches anywhere in the name (ttySAC0, xttyS3) but not ttys0 because of case; "ttyX"
    // matches nothing, leaving only "kept".
    for (const Row& row : {Row{"ttyS", {"ttyS0", "ttySAC0", "xttyS3"}}, Row{"ttyUSB", {"ttyUSB0"}},
                           Row{"ttyACM", {"ttyACM1"}}, Row{"ttyX", {}}}) {
        Strings expected;
        for (const auto& name : listed())
            for (const auto& wanted : row.names)
                if (name == wanted)
                    expected.push_back(dir.file(name));
        Strings files{"kept"};
        CheckCOMPorts().findFilesWithMask(dir.path() + "/", row.mask, files);
        expected.insert(expected.begin(), "kept"); // the list is appended to, not emptied
        EXPECT_EQ(files, expected) << row.mask;
    }
    EXPECT_TRUE(records->messages().empty());
}

TEST_F(CheckCOMPortsTest, EntriesOfAnyTypeAreCandidatesAndNonDevicesAreRejected) {
    // A directory and a regular file are still candidates; they open but fail the ioctl and are
    // logged that way.
    ASSERT_EQ(::mkdir(dir.file("ttyS9").c_str(), 0700), 0);
    std::ofstream(dir.file("ttyUSB5")) << "plain file";
    const std::string acm = port("ttyACM2");
    CheckCOMPorts::setDeviceDirectory(dir.path() + "/");
    Strings ports;
    const int before = testsupport::openDescriptorCount();
    CheckCOMPorts().get_tty_ports(ports);
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
    EXPECT_EQ(ports, Strings{acm});
    EXPECT_EQ(records->messages(), piecesOfEach({"IsPortAvailableByFile not ioctl " + dir.file("ttyS9"),
                                                 "IsPortAvailableByFile not ioctl " + dir.file("ttyUSB5")}));
}

TEST_F(CheckCOMPortsTest, CheckAppendsInCandidateOrder) {
    const std::string a = port("ttyUSB1");
    const std::string b = port("ttyS4");
    const std::string missing = dir.file("ttyACM9");
    Strings ports{"/dev/earlier"};
    // The missing path is logged and skipped; the other two follow the existing entry in their
    // input order.
    CheckCOMPorts().checkCOMPorts({a, missing, b}, ports);
    EXPECT_EQ(ports, (Strings{"/dev/earlier", a, b}));
    EXPECT_EQ(records->messages(), piecesOf("IsPortAvailableByFile not open " + missing));
}

TEST_F(CheckCOMPortsTest, EmptyDirectoryGivesEmptyListWithoutRecords) {
    // "console" matches no mask, and the list is still emptied.
    std::ofstream(dir.file("console")) << "";
    CheckCOMPorts::setDeviceDirectory(dir.path() + "/");
    Strings ports{"/dev/ttyS0"};
    CheckCOMPorts().get_tty_ports(ports);
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(records->messages().empty());
}

TEST_F(CheckCOMPortsTest, UnlistableDirectoryGivesEmptyList) {
    const std::string missing = dir.file("nodev") + "/";
    CheckCOMPorts::setDeviceDirectory(missing);
    Strings ports{"/dev/ttyS0"};
    CheckCOMPorts().get_tty_ports(ports);
    EXPECT_TRUE(ports.empty());
    // Listing fails once for each of the three kinds searched, giving three identical records.
    EXPECT_EQ(records->messages(), piecesOfEach(Strings(3, "findFilesWithMask can not list " + missing)));
}

} // namespace
