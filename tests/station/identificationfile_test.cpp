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
#include <cerrno>
#include <csignal>
#include <cstring>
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

    // A file (or, with `fifo`, a FIFO) that nobody planted in the directory `sub` of `mode`, open
    // to everyone (0666); with `nobodyOwnsDir` the directory is nobody's too. The path is the
    // node, which `before` describes.
    void foreignNode(const std::string& sub, mode_t mode, bool nobodyOwnsDir, bool fifo)
    {
        makeDir(file(sub), mode);
        path = file(sub + "/scale.json");
        if (fifo)
            ::mkfifo(path.c_str(), 0666);
        else
            makeFile(path, oldText, 0666);
        ::chmod(path.c_str(), 0666);
        if (::geteuid() == testsupport::nobodyUid ||
            ::chown(path.c_str(), testsupport::nobodyUid, testsupport::nobodyGid) != 0 ||
            (nobodyOwnsDir &&
             ::chown(file(sub).c_str(), testsupport::nobodyUid, testsupport::nobodyGid) != 0))
            skip = "cannot give a file to another account, user 65534 (needs root)";
        if (fifo) {
            fd[0] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd[0] < 0)
                skip = "cannot open a reader of the FIFO";
        }
        before = lstatOf(path);
    }

    // A root-only directory, and a link to it that nobody creates in the directory `sub` (made
    // world-writable for that), which then gets `mode`. The path leads through the link.
    void foreignDirectoryLink(const std::string& sub, mode_t mode)
    {
        ::chmod(dir.path().c_str(), 0755);
        makeDir(file("victim"), 0700);
        makeDir(file(sub), 0777);
        path = file(sub + "/scale/scale.json");
        skip = testsupport::symlinkAsNobody("../victim", file(sub + "/scale"));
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

// The line for a refused node (`what`: "a symbolic link", "a file" or "a FIFO"), found as `node`.
std::string refusal(const std::string& path, const std::string& node,
                    const std::string& what = "a symbolic link")
{
    return "Identification file " + path + " not written: " + (node == path ? "it" : node) +
           " is " + what + " of another user in a sticky world-writable directory\n";
}

std::string notWritten(const std::string& path, const std::string& reason)
{
    return "Identification file " + path + " not written: " + reason + "\n";
}

// A planted file or FIFO that was refused: the same node, its owner and its contents as before,
// and nothing else beside it.
void foreignNodeUntouched(Scene& s)
{
    const struct stat now = lstatOf(s.path);
    EXPECT_EQ(now.st_ino, s.before.st_ino);
    EXPECT_EQ(now.st_uid, testsupport::nobodyUid);
    if (S_ISREG(now.st_mode)) {
        EXPECT_EQ(readFile(s.path), oldText);
    }
    EXPECT_EQ(entries(s.file("shared")), std::vector<std::string>{"scale.json"});
}

// A file of another account written in place where the rule allows it: same node and owner.
void foreignNodeWritten(Scene& s)
{
    EXPECT_EQ(readFile(s.path), text);
    const struct stat now = lstatOf(s.path);
    EXPECT_EQ(now.st_ino, s.before.st_ino);
    EXPECT_EQ(now.st_uid, testsupport::nobodyUid);
    EXPECT_EQ(entries(s.file("shared")), std::vector<std::string>{"scale.json"});
}

// The reason of a failed write as the writer names it: the C library's text for `error` in the
// locale this process runs in, which the application object took from the environment, as the
// station's does.
std::string reason(int error)
{
    return std::strerror(error);
}

// The file written into the directory that a followed directory link leads to.
void victimWritten(Scene& s)
{
    EXPECT_EQ(readFile(s.file("victim/scale.json")), text);
    EXPECT_EQ(entries(s.file("victim")), std::vector<std::string>{"scale.json"});
    EXPECT_EQ(entries(s.file("shared")), std::vector<std::string>{"scale"});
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
    {"ForeignDirectoryLinkInAStickyWorldWritableDirectory",
     [](Scene& s) {
         s.foreignDirectoryLink("shared", 01777);
         s.error = refusal(s.path, s.file("shared/scale"));
     },
     Outcome::RefusedLink,
     [](Scene& s) {
         EXPECT_TRUE(entries(s.file("victim")).empty());
         EXPECT_EQ(entries(s.file("shared")), std::vector<std::string>{"scale"});
     }},
    {"ForeignDirectoryLinkInADirectoryNotWorldWritable",
     [](Scene& s) { s.foreignDirectoryLink("shared", 0755); }, Outcome::Replaced, victimWritten},
    {"OwnDirectoryLinkInAStickyWorldWritableDirectory",
     [](Scene& s) {
         makeDir(s.file("victim"), 0700);
         makeDir(s.file("shared"), 01777);
         ::symlink("../victim", s.file("shared/scale").c_str());
         s.path = s.file("shared/scale/scale.json");
     },
     Outcome::Replaced, victimWritten},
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
    {"ForeignFileInAStickyWorldWritableDirectory",
     [](Scene& s) {
         s.foreignNode("shared", 01777, false, false);
         s.error = refusal(s.path, s.path, "a file");
     },
     Outcome::RefusedFile, foreignNodeUntouched},
    {"ForeignFifoWithAReaderInAStickyWorldWritableDirectory",
     [](Scene& s) {
         s.foreignNode("shared", 01777, false, true);
         s.error = refusal(s.path, s.path, "a FIFO");
     },
     Outcome::RefusedFile,
     [](Scene& s) {
         foreignNodeUntouched(s);
         EXPECT_EQ(drain(s.fd[0]), ""); // the reader got nothing
     }},
    {"OwnLinkToAForeignFileInAStickyWorldWritableDirectory",
     [](Scene& s) {
         s.foreignNode("shared", 01777, false, false);
         const std::string planted = s.path;
         s.path = s.file("scale.json");
         ::symlink("shared/scale.json", s.path.c_str());
         s.error = refusal(s.path, planted, "a file");
     },
     Outcome::RefusedFile,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.file("shared/scale.json")), oldText);
         EXPECT_EQ(linkText(s.path), "shared/scale.json");
     }},
    {"ForeignFileInAStickyWorldWritableDirectoryOfItsOwner",
     [](Scene& s) { s.foreignNode("shared", 01777, true, false); }, Outcome::WrittenInPlace,
     foreignNodeWritten},
    {"ForeignFileInAWorldWritableDirectoryWithoutStickyBit",
     [](Scene& s) { s.foreignNode("shared", 0777, false, false); }, Outcome::WrittenInPlace,
     foreignNodeWritten},
    {"ForeignFifoWithAReaderInADirectoryNotWorldWritable",
     [](Scene& s) { s.foreignNode("shared", 0755, false, true); }, Outcome::WrittenInPlace,
     [](Scene& s) {
         EXPECT_EQ(drain(s.fd[0]), text);
         EXPECT_EQ(lstatOf(s.path).st_uid, testsupport::nobodyUid);
     }},
    {"OwnFileWithTwoLinksInAStickyWorldWritableDirectory",
     [](Scene& s) {
         makeDir(s.file("shared"), 01777);
         s.path = s.file("shared/scale.json");
         makeFile(s.path, oldText, 0666);
         ::link(s.path.c_str(), s.file("shared/other.json").c_str());
         s.before = lstatOf(s.path);
     },
     Outcome::WrittenInPlace,
     [](Scene& s) {
         EXPECT_EQ(readFile(s.file("shared/other.json")), text);
         EXPECT_EQ(lstatOf(s.path).st_ino, s.before.st_ino);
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
         s.error = notWritten(s.path, reason(EISDIR));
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
    small.rlim_cur = 1024; // shorter than the text, longer than the line on standard error
    const std::string longText(4096, 'y');
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome outcome = IdentificationFile::write(path, longText);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(outcome, Outcome::NotWritten);
    EXPECT_EQ(said, notWritten(path, reason(EFBIG))); // the write's own reason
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

// Names up to the file system's limit of 255 bytes are written, created or replaced: the
// temporary name beside them has the same length whatever the name's.
class LongNameTest : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(LongNameTest, IsWrittenNewOrExisting)
{
    const std::size_t length = std::get<0>(GetParam());
    const bool existing = std::get<1>(GetParam());
    testsupport::TempDir dir;
    const std::string name = std::string(length - 5, 'n') + ".json";
    const std::string path = dir.file(name);
    if (existing)
        makeFile(path, oldText, 0640);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(IdentificationFile::write(path, text), Outcome::Replaced);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNameTest,
                         ::testing::Combine(::testing::Values(250, 255), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "Bytes" +
                                    (std::get<1>(info.param) ? "Existing" : "New");
                         });

// What a killed writer left beside the name goes before the first write; nothing that the
// station did not make goes with it, however alike its name.
TEST(IdentificationFileLeftovers, OnlyTheWritersOwnAreRemoved)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("scale.json");
    const std::string own = IdentificationFile::temporaryPrefix("scale.json");
    for (const std::string& name : {own + "Ab3dE9", own + "zzzzzz"})
        makeFile(dir.file(name), "{\n    \"firm", 0600);

    std::vector<std::string> kept = {
        "scale.json.Ab3dE9", // a person's name, and an earlier station's temporary pattern
        "scale.json.backup",
        IdentificationFile::temporaryPrefix("other.json") + "Ab3dE9", // another name's
        own + "Ab3dE",                                                // one character short
        own + "Ab3dE9x",                                              // one too many
        own + "twoLnk",                                               // a file with two links
        "hard.json",                                                  // its second link
        own + "Dir123",                                               // a directory
        own + "Link12",                                               // a link
    };
    for (const char* name : {"scale.json.Ab3dE9", "scale.json.backup"})
        makeFile(dir.file(name), "a person's\n", 0644);
    for (const std::string& name : {kept[2], kept[3], kept[4], kept[5]})
        makeFile(dir.file(name), "x", 0600);
    ::link(dir.file(kept[5]).c_str(), dir.file("hard.json").c_str());
    makeDir(dir.file(kept[7]), 0700);
    ::symlink("scale.json.backup", dir.file(kept[8]).c_str());
    const std::string nobodys = own + "nobody";
    if (::geteuid() == 0) {
        makeFile(dir.file(nobodys), "x", 0600);
        ASSERT_EQ(
            ::chown(dir.file(nobodys).c_str(), testsupport::nobodyUid, testsupport::nobodyGid), 0);
        kept.push_back(nobodys);
    }

    EXPECT_EQ(IdentificationFile::write(path, text), Outcome::Replaced);
    kept.push_back("scale.json");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(dir.path()), kept);
    EXPECT_EQ(readFile(dir.file("scale.json.backup")), "a person's\n");
    EXPECT_TRUE(S_ISLNK(lstatOf(dir.file(own + "Link12")).st_mode));
}

// Leftovers are looked for where the path leads, through the station's own links.
TEST(IdentificationFileLeftovers, AreRemovedWhereThePathLeads)
{
    testsupport::TempDir dir;
    makeDir(dir.file("real"), 0755);
    ::symlink("real", dir.file("via").c_str());
    const std::string leftover =
        dir.file("real/" + IdentificationFile::temporaryPrefix("id.json") + "Qw12Er");
    makeFile(leftover, "", 0600);
    EXPECT_EQ(IdentificationFile::write(dir.file("via/id.json"), text), Outcome::Replaced);
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"id.json"});
}

// A failure is said once on standard error, pass after pass, and again only when its reason
// changes or after a write has succeeded in between: never once per pass.
struct ReportCase {
    const char* name;
    // Before each of four passes (0 to 3); the first also sets the path and the whole text
    // expected on standard error.
    void (*before)(Scene&, int pass);
    bool asNobody; // where the test runs as root, the passes run as nobody (a read-only directory)
};

const ReportCase reportCases[] = {
    {"MissingDirectory",
     [](Scene& s, int pass) {
         if (pass == 0) {
             s.path = s.file("missing/scale.json");
             s.error = notWritten(s.path, reason(ENOENT));
         }
     },
     false},
    {"ReadOnlyDirectory",
     [](Scene& s, int pass) {
         if (pass == 0) {
             ::chmod(s.dir.path().c_str(), 0755);
             makeDir(s.file("readonly"), 0555);
             s.path = s.file("readonly/scale.json");
             s.error = notWritten(s.path, reason(EACCES));
         }
     },
     true},
    {"FullDevice",
     [](Scene& s, int pass) {
         if (pass == 0) {
             s.path = "/dev/full";
             s.error = notWritten(s.path, reason(ENOSPC));
             if (!S_ISCHR(lstatOf(s.path).st_mode))
                 s.skip = "no /dev/full here";
         }
     },
     false},
    {"RefusedLink",
     [](Scene& s, int pass) {
         if (pass == 0) {
             s.foreignLink("shared", 01777, false);
             s.error = refusal(s.path, s.path);
         }
     },
     false},
    {"PlantedFile",
     [](Scene& s, int pass) {
         if (pass == 0) {
             s.foreignNode("shared", 01777, false, false);
             s.error = refusal(s.path, s.path, "a file");
         }
     },
     false},
    {"ReasonChanges", // a missing directory, then a directory at the name
     [](Scene& s, int pass) {
         if (pass == 0) {
             s.path = s.file("sub/scale.json");
             s.error = notWritten(s.path, reason(ENOENT)) + notWritten(s.path, reason(EISDIR));
         } else if (pass == 2) {
             makeDir(s.file("sub"), 0755);
             makeDir(s.path, 0755);
         }
     },
     false},
    {"WrittenInBetween", // missing, made, written, removed again
     [](Scene& s, int pass) {
         if (pass == 0) {
             s.path = s.file("sub/scale.json");
             s.error = notWritten(s.path, reason(ENOENT)) + notWritten(s.path, reason(ENOENT));
         } else if (pass == 1) {
             makeDir(s.file("sub"), 0755);
         } else if (pass == 2) {
             ::unlink(s.path.c_str());
             ::rmdir(s.file("sub").c_str());
         }
     },
     false},
};

void PrintTo(const ReportCase& c, std::ostream* out)
{
    *out << c.name;
}

class FailureReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReportTest, IsSaidOnceOverSeveralPasses)
{
    const ReportCase& c = GetParam();
    Scene scene;
    std::unique_ptr<MainWindow> window = Access::makeWithoutWorker();
    Access::model(*window) = "6.1";
    std::string printed;

    ::testing::internal::CaptureStderr();
    {
        std::unique_ptr<testsupport::AsNobody> nobody;
        if (c.asNobody)
            nobody = std::make_unique<testsupport::AsNobody>();
        for (int pass = 0; pass < 4 && scene.skip.empty(); ++pass) {
            c.before(scene, pass);
            window->setJsonFilename(scene.path);
            ::testing::internal::CaptureStdout();
            Access::saveToJson(*window);
            printed += ::testing::internal::GetCapturedStdout();
        }
        if (nobody && !nobody->ok())
            scene.skip = "cannot act as user 65534";
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    Access::model(*window).clear(); // the destructor writes nothing more
    if (!scene.skip.empty())
        GTEST_SKIP() << scene.skip;

    EXPECT_EQ(said, scene.error);
    std::string everyPass;
    for (int pass = 0; pass < 4; ++pass)
        everyPass += text + "\n";
    EXPECT_EQ(printed, everyPass); // the identification is printed all the same
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureReportTest, ::testing::ValuesIn(reportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
