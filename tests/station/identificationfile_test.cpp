// The identification file in shared places: what is at the --i path decides whether it is
// replaced atomically, written in place or refused. Every case runs the station's real writer
// directly (for what it reports) and through the main window's slot (which prints the
// identification on standard output all the same).
#include "files.h"
#include "identificationfile.h"
#include "log_capture.h"
#include "mainwindow_access.h"
#include "other_account.h"
#include "station_texts.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Access = MainWindowTestAccess;
using IdentificationFile::Outcome;
using testsupport::entries;
using testsupport::readFile;

const std::string text = testsupport::identificationText("6.1");
const std::string oldText(4096, 'x'); // longer than the new text: a leftover tail would show

struct stat lstatOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0; // no node: no kind matches
    return st;
}

std::string linkText(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

void makeFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

void makeDir(const std::string& path, mode_t mode)
{
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode); // exact, whatever the umask
}

// Everything a pending reader can take from a descriptor opened without blocking.
std::string drain(int fd)
{
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// One case's fixture: what was built at the path, and what the checks compare with.
struct Scene {
    testsupport::TempDir dir;
    std::string path;       // handed to the writer
    std::string skip;       // why the case cannot be built here; empty when it can
    std::string error;      // the line expected on standard error
    struct stat before {};  // the file or node whose identity the checks follow
    int fd[2] = {-1, -1};   // a reader of the FIFO, or both ends of a pipe
    mode_t newFileMode = 0; // 0666 less the umask

    Scene()
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        newFileMode = 0666 & ~mask;
    }
    ~Scene()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    // A precious root-only file, and a link to it that nobody creates in the directory `sub`
    // (made world-writable for that), which then gets `mode` and, with `nobodyOwnsDir`, nobody as
    // its owner. The path is the link.
    void foreignLink(const std::string& sub, mode_t mode, bool nobodyOwnsDir)
    {
        ::chmod(dir.path().c_str(), 0755); // nobody must reach the directory
        makeFile(file("precious"), "root's own\n", 0600);
        before = lstatOf(file("precious"));
        makeDir(file(sub), 0777);
        path = file(sub + "/scale.json");
        skip = testsupport::symlinkAsNobody("../precious", path);
        if (nobodyOwnsDir &&
            ::chown(file(sub).c_str(), testsupport::nobodyUid, testsupport::nobodyGid) != 0)
            skip = "cannot give the directory to user 65534";
        ::chmod(file(sub).c_str(), mode);
    }
};

void preciousUnchanged(Scene& s)
{
    EXPECT_EQ(readFile(s.file("precious")), "root's own\n");
    const struct stat now = lstatOf(s.file("precious"));
    EXPECT_EQ(now.st_ino, s.before.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISLNK(lstatOf(s.path).st_mode));
    EXPECT_EQ(linkText(s.path), "../precious");
}

// The target of a followed link was replaced: the new text in a new file, the link untouched.
void preciousReplaced(Scene& s)
{
    EXPECT_EQ(readFile(s.file("precious")), text);
    const struct stat now = lstatOf(s.file("precious"));
    EXPECT_NE(now.st_ino, s.before.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISLNK(lstatOf(s.path).st_mode));
    EXPECT_EQ(linkText(s.path), "../precious");
    EXPECT_EQ(entries(s.dir.path()), (std::vector<std::string>{"precious", "shared"}));
}

std::string refusal(const std::string& path, const std::string& link)
{
    return "Identification file " + path + " not written: " + (link == path ? "it" : link) +
           " is a symbolic link of another user in a sticky world-writable directory\n";
}

struct Case {
    const char* name;
    void (*build)(Scene&);
    Outcome outcome;
    void (*check)(Scene&);
};

const Case cases[] = {
    {"ForeignLinkInAStickyWorldWritableDirectory",
     [](Scene& s) {
         s.foreignLink("shared", 01777, false);
         s.error = refusal(s.path, s.path);
     },
     Outcome::RefusedLink,
     [](Scene& s) {
         preciousUnchanged(s);
         EXPECT_EQ(entries(s.file("shared")), std::vector<std::string>{"scale.json"});
     }},
    {"OwnLinkToAForeignLinkInAStickyWorldWritableDirectory",
     [](Scene& s) {
         s.foreignLink("shared", 01777, false);
         s.path = s.file("scale.json");
         ::symlink("shared/scale.json", s.path.c_str());
         s.error = refusal(s.path, s.dir.path() + "/shared/scale.json");
     },
     Outcome::RefusedLink,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.file("precious")), "root's own\n");
         EXPECT_EQ(lstatOf(s.file("precious")).st_ino, s.before.st_ino);
         EXPECT_EQ(linkText(s.path), "shared/scale.json");
         EXPECT_EQ(linkText(s.file("shared/scale.json")), "../precious");
     }},
    {"ForeignLinkInADirectoryNotWorldWritable",
     [](Scene& s) { s.foreignLink("shared", 0755, false); }, Outcome::Replaced, preciousReplaced},
    {"ForeignLinkInAWorldWritableDirectoryWithoutStickyBit",
     [](Scene& s) { s.foreignLink("shared", 0777, false); }, Outcome::Replaced, preciousReplaced},
    {"ForeignLinkInAStickyWorldWritableDirectoryOfTheLinksOwner",
     [](Scene& s) { s.foreignLink("shared", 01777, true); }, Outcome::Replaced, preciousReplaced},
    {"OwnLinkInAStickyWorldWritableDirectory",
     [](Scene& s) {
         makeFile(s.file("precious"), "root's own\n", 0600);
         s.before = lstatOf(s.file("precious"));
         makeDir(s.file("shared"), 01777);
         s.path = s.file("shared/scale.json");
         ::symlink("../precious", s.path.c_str());
     },
     Outcome::Replaced,
     [](Scene& s) {
         preciousReplaced(s);
         EXPECT_EQ(entries(s.file("shared")), std::vector<std::string>{"scale.json"});
     }},
    {"OwnLinkToAMissingFile",
     [](Scene& s) {
         s.path = s.file("scale.json");
         ::symlink("made.json", s.path.c_str());
     },
     Outcome::Replaced,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.file("made.json")), text);
         EXPECT_EQ(linkText(s.path), "made.json");
         EXPECT_EQ(entries(s.dir.path()), (std::vector<std::string>{"made.json", "scale.json"}));
     }},
    {"FifoWithAReader",
     [](Scene& s) {
         s.path = s.file("scale.fifo");
         ::mkfifo(s.path.c_str(), 0600);
         s.fd[0] = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         if (s.fd[0] < 0)
             s.skip = "cannot open a reader of the FIFO";
     },
     Outcome::WrittenInPlace,
     [](Scene& s) {
         EXPECT_EQ(drain(s.fd[0]), text);
         EXPECT_TRUE(S_ISFIFO(lstatOf(s.path).st_mode));
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.fifo"});
     }},
    {"FifoWithoutAReader", // returns at once: no reader is waited for
     [](Scene& s) {
         s.path = s.file("scale.fifo");
         ::mkfifo(s.path.c_str(), 0600);
     },
     Outcome::NoReader,
     [](Scene& s) {
         EXPECT_TRUE(S_ISFIFO(lstatOf(s.path).st_mode));
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.fifo"});
     }},
    {"DescriptorPathOfAPipe",
     [](Scene& s) {
         if (::pipe2(s.fd, O_CLOEXEC | O_NONBLOCK) != 0 || lstatOf("/proc/self/fd").st_mode == 0)
             s.skip = "no pipe or no /proc here";
         s.path = "/proc/self/fd/" + std::to_string(s.fd[1]);
     },
     Outcome::WrittenInPlace,
     [](Scene& s) {
         EXPECT_EQ(drain(s.fd[0]), text);
         struct stat st {};
         ASSERT_EQ(::fstat(s.fd[1], &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
         EXPECT_TRUE(entries(s.dir.path()).empty());
     }},
    {"DescriptorPathOfAPipeThroughDevFd",
     [](Scene& s) {
         if (::pipe2(s.fd, O_CLOEXEC | O_NONBLOCK) != 0 || lstatOf("/dev/fd").st_mode == 0)
             s.skip = "no pipe or no /dev/fd here";
         s.path = "/dev/fd/" + std::to_string(s.fd[1]);
     },
     Outcome::WrittenInPlace, [](Scene& s) { EXPECT_EQ(drain(s.fd[0]), text); }},
    {"CharacterDevice", // a node of its own with the null device's numbers
     [](Scene& s) {
         s.path = s.file("null");
         const int fd = ::mknod(s.path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                            ? ::open(s.path.c_str(), O_WRONLY | O_CLOEXEC)
                            : -1;
         if (fd < 0)
             s.skip = "cannot make and open a device node here (needs root, no nodev mount)";
         else
             ::close(fd);
         s.before = lstatOf(s.path);
     },
     Outcome::WrittenInPlace,
     [](Scene& s) {
         const struct stat now = lstatOf(s.path);
         EXPECT_TRUE(S_ISCHR(now.st_mode));
         EXPECT_EQ(now.st_rdev, makedev(1, 3));
         EXPECT_EQ(now.st_ino, s.before.st_ino);
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"null"});
     }},
    {"FileWithTwoLinks",
     [](Scene& s) {
         s.path = s.file("scale.json");
         makeFile(s.path, oldText, 0644);
         ::link(s.path.c_str(), s.file("other.json").c_str());
         s.before = lstatOf(s.path);
     },
     Outcome::WrittenInPlace,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.path), text);
         EXPECT_EQ(readFile(s.file("other.json")), text);
         EXPECT_EQ(lstatOf(s.path).st_ino, s.before.st_ino);
         EXPECT_EQ(lstatOf(s.file("other.json")).st_ino, s.before.st_ino);
         EXPECT_EQ(lstatOf(s.path).st_nlink, 2u);
         EXPECT_EQ(entries(s.dir.path()), (std::vector<std::string>{"other.json", "scale.json"}));
     }},
    {"FileOfAnotherOwner",
     [](Scene& s) {
         s.path = s.file("scale.json");
         makeFile(s.path, oldText, 0644);
         if (::geteuid() == testsupport::nobodyUid ||
             ::chown(s.path.c_str(), testsupport::nobodyUid, testsupport::nobodyGid) != 0)
             s.skip = "cannot give a file to another account, user 65534 (needs root)";
         s.before = lstatOf(s.path);
     },
     Outcome::WrittenInPlace,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.path), text);
         const struct stat now = lstatOf(s.path);
         EXPECT_EQ(now.st_ino, s.before.st_ino);
         EXPECT_EQ(now.st_uid, testsupport::nobodyUid);
         EXPECT_EQ(now.st_gid, testsupport::nobodyGid);
         EXPECT_EQ(now.st_mode & 07777, 0644u);
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.json"});
     }},
    {"MissingFile", [](Scene& s) { s.path = s.file("scale.json"); }, Outcome::Replaced,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.path), text);
         const struct stat now = lstatOf(s.path);
         EXPECT_TRUE(S_ISREG(now.st_mode));
         EXPECT_EQ(now.st_mode & 07777, s.newFileMode);
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.json"});
     }},
    {"OrdinaryFile",
     [](Scene& s) {
         s.path = s.file("scale.json");
         makeFile(s.path, oldText, 0640);
         s.before = lstatOf(s.path);
     },
     Outcome::Replaced,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.path), text);
         const struct stat now = lstatOf(s.path);
         EXPECT_NE(now.st_ino, s.before.st_ino); // a new file took the name
         EXPECT_EQ(now.st_mode & 07777, 0640u);
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.json"});
     }},
    {"OrdinaryFileOfAnotherGroup",
     [](Scene& s) {
         s.path = s.file("scale.json");
         makeFile(s.path, oldText, 0640);
         if (::chown(s.path.c_str(), static_cast<uid_t>(-1), testsupport::nobodyGid) != 0)
             s.skip = "cannot give a file to group 65534";
         s.before = lstatOf(s.path);
     },
     Outcome::Replaced,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.path), text);
         const struct stat now = lstatOf(s.path);
         EXPECT_NE(now.st_ino, s.before.st_ino);
         EXPECT_EQ(now.st_gid, testsupport::nobodyGid);
         EXPECT_EQ(now.st_mode & 07777, 0640u);
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.json"});
     }},
    {"DirectoryAtThePath",
     [](Scene& s) {
         s.path = s.file("scale.json");
         makeDir(s.path, 0755);
     },
     Outcome::NotWritten,
     [](Scene& s) {
         EXPECT_TRUE(S_ISDIR(lstatOf(s.path).st_mode));
         EXPECT_TRUE(entries(s.path).empty());
         EXPECT_EQ(entries(s.dir.path()), std::vector<std::string>{"scale.json"});
     }},
};

// Names the case in gtest's messages.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Each case with the writer called directly (false) and through the main window (true).
class IdentificationFileTest : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(IdentificationFileTest, WritesByWhatIsAtThePath)
{
    const Case& c = std::get<0>(GetParam());
    const bool throughWindow = std::get<1>(GetParam());
    Scene scene;
    c.build(scene);
    if (!scene.skip.empty())
        GTEST_SKIP() << scene.skip;

    ::testing::internal::CaptureStderr();
    if (throughWindow) {
        std::unique_ptr<MainWindow> window = Access::makeWithoutWorker();
        window->setJsonFilename(scene.path);
        Access::model(*window) = "6.1";
        ::testing::internal::CaptureStdout();
        Access::saveToJson(*window);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), text + "\n"); // printed in any case
        Access::model(*window).clear(); // the destructor writes nothing more
    } else {
        EXPECT_EQ(IdentificationFile::write(scene.path, text), c.outcome);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), scene.error);
    c.check(scene);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Nodes, IdentificationFileTest, ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_ThroughTheWindow" : "_Direct");
    });
// clang-format on

// A write that fails (here: past the file-size limit) leaves the earlier file as it was and no
// temporary file behind.
TEST(IdentificationFileFailure, AFailedWriteKeepsTheEarlierFile)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("scale.json");
    makeFile(path, "earlier", 0640);
    const struct stat before = lstatOf(path);

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 16; // shorter than the text
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome outcome = IdentificationFile::write(path, text);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(outcome, Outcome::NotWritten);
    EXPECT_EQ(readFile(path), "earlier");
    EXPECT_EQ(lstatOf(path).st_ino, before.st_ino);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"scale.json"});
}

// Names that end in a directory or are nothing but one write nothing and harm nothing.
TEST(IdentificationFileFailure, PathsThatNameADirectory)
{
    testsupport::TempDir dir;
    for (const std::string& path : {dir.path() + "/", dir.path() + "/.", dir.path() + "/..",
                                    dir.file("missing/scale.json"), std::string("/")})
        EXPECT_EQ(IdentificationFile::write(path, text), Outcome::NotWritten) << path;
    EXPECT_TRUE(entries(dir.path()).empty());
}

} // namespace
