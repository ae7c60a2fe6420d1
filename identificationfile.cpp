// The identification file's writer: the path resolved link by link, then replaced, written in
// place or refused by what it leads to.
#include "identificationfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <utility>
#include <vector>

namespace IdentificationFile {
namespace {

// As many symbolic links as the kernel follows in one path before it gives up (ELOOP).
constexpr int maxLinks = 40;

// The random part of a temporary name.
constexpr std::size_t suffixLength = 6;

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    void reset(int other)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }
    // Closes it now and tells whether the close succeeded (a late write error shows here).
    bool close()
    {
        const int old = fd;
        fd = -1;
        return ::close(old) == 0;
    }

private:
    int fd;
};

// Why nothing was written: the system's error number, or the node that was refused.
struct Failure {
    int error = 0;
    std::string refused;   // the refused link, file or FIFO as the path met it
    const char* kind = ""; // what it is: "a symbolic link", "a file", "a FIFO"
};

// What the path leads to: the directory that holds the last name, that name, and what is there.
struct Location {
    Descriptor dir;
    std::string base;
    bool present = false; // something is at the name; `node` describes it
    struct stat node {};
    std::string shown; // the last name as the path met it, for what is said on standard error
    // The name is a descriptor link on /proc (/proc/self/fd/N): it leads to an open file, which
    // may have no name at all, so only the kernel can follow it; `node` is what it leads to.
    bool kernelLink = false;
};

// The components of a path, for a walk from the root (absolute) or the working directory. Empty
// components and "." stand for the directory reached so far; a path ending in a slash ends in an
// empty component, so that its last component names a directory.
std::deque<std::string> components(const std::string& path)
{
    std::deque<std::string> parts;
    std::string::size_type start = path.find_first_not_of('/');
    if (start == std::string::npos) {
        parts.emplace_back();
        return parts;
    }
    for (;;) {
        const std::string::size_type slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

// `dir` and `name` joined for a message: the way the path was walked, never normalised.
std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The kernel's rule for what another account may have planted in a shared directory
// (fs.protected_symlinks, and fs.protected_regular and fs.protected_fifos for an open that may
// create, each set to 1): a link, file or FIFO in a sticky world-writable directory is used only
// when it belongs to this user or to the owner of the directory.
bool mayUse(const struct stat& node, const struct stat& dir)
{
    const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || node.st_uid == ::geteuid() || node.st_uid == dir.st_uid;
}

bool onProc(int dir)
{
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool fail(Failure& failure, int error)
{
    failure.error = error;
    return false;
}

// The text of the symbolic link `name` in `dir`, never empty.
// False with `failure` naming the node when the rule above refuses `node`, found as `shown` in
// the directory `dir`.
bool allowed(int dir, const struct stat& node, const std::string& shown, Failure& failure)
{
    struct stat dirInfo {};
    if (::fstat(dir, &dirInfo) != 0)
        return fail(failure, errno);
    if (mayUse(node, dirInfo))
        return true;
    failure.refused = shown;
    failure.kind = S_ISLNK(node.st_mode)    ? "a symbolic link"
                   : S_ISFIFO(node.st_mode) ? "a FIFO"
                                            : "a file";
    return false;
}

bool readLink(int dir, const std::string& name, std::string& target, Failure& failure)
{
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0)
        return fail(failure, errno);
    if (n == 0 || static_cast<std::size_t>(n) >= buffer.size())
        return fail(failure, n == 0 ? ENOENT : ENAMETOOLONG);
    target.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
}

// Walks `path` component by component from a descriptor of each directory, looking at every
// name without following it: a directory is entered, a link is checked by the rule and its
// target walked in its place, and the last component ends the walk. The kernel is left to
// follow only the descriptor links of /proc. False with `failure` set when the path cannot be
// walked or a link is refused.
bool resolve(const std::string& path, Location& at, Failure& failure)
{
    std::string where; // the directory reached, as the path met it
    // The walk goes on in the directory that `fd` was opened on (-1: the open failed), `text`.
    const auto enter = [&](int fd, std::string text) {
        const int error = errno;
        at.dir.reset(fd);
        where = std::move(text);
        return fd >= 0 || fail(failure, error);
    };
    const bool absolute = !path.empty() && path[0] == '/';
    if (!enter(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC), absolute ? "/" : ""))
        return false;
    std::deque<std::string> left = components(path);
    int links = 0;

    while (!left.empty()) {
        const std::string name = left.front();
        left.pop_front();
        const bool last = left.empty();
        if (last && (name.empty() || name == "." || name == ".."))
            return fail(failure, EISDIR);
        if (name.empty() || name == ".")
            continue;

        struct stat node {};
        if (::fstatat(at.dir.get(), name.c_str(), &node, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT) {
                at.base = name;
                return true;
            }
            return fail(failure, errno);
        }

        if (S_ISLNK(node.st_mode)) {
            if (!allowed(at.dir.get(), node, join(where, name), failure))
                return false;
            if (++links > maxLinks)
                return fail(failure, ELOOP);
            if (onProc(at.dir.get())) {
                if (last) {
                    if (::fstatat(at.dir.get(), name.c_str(), &at.node, 0) != 0)
                        return fail(failure, errno);
                    at.base = name;
                    at.shown = join(where, name);
                    at.present = true;
                    at.kernelLink = true;
                    return true;
                }
                if (!enter(::openat(at.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                           join(where, name)))
                    return false;
                continue;
            }
            std::string target;
            if (!readLink(at.dir.get(), name, target, failure))
                return false;
            if (target[0] == '/' && !enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/"))
                return false;
            const std::deque<std::string> walked = components(target);
            left.insert(left.begin(), walked.begin(), walked.end());
            continue;
        }

        if (last) {
            at.base = name;
            at.shown = join(where, name);
            at.present = true;
            at.node = node;
            return true;
        }
        if (!S_ISDIR(node.st_mode))
            return fail(failure, ENOTDIR);
        // O_NOFOLLOW: a link swapped in since the look opens as itself, which is no directory.
        if (!enter(
                ::openat(at.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                join(where, name)))
            return false;
    }
    return fail(failure, EISDIR); // not reached: the last component ends the walk
}

bool writeAll(int fd, const std::string& text)
{
    std::string::size_type done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        done += static_cast<std::string::size_type>(n);
    }
    return true;
}

// Writes through the node that `seen` describes: a FIFO, a device, a regular file that must keep
// its inode. Opened without blocking (a FIFO without a reader fails at once instead of waiting),
// never created, and confirmed to be the very node that was examined.
Outcome writeInPlace(const Location& at, const std::string& text, Failure& failure)
{
    const int flags =
        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (at.kernelLink ? 0 : O_NOFOLLOW);
    Descriptor fd(::openat(at.dir.get(), at.base.c_str(), flags));
    if (fd.get() < 0) {
        if (errno == ENXIO && S_ISFIFO(at.node.st_mode))
            return Outcome::NoReader;
        failure.error = errno;
        return Outcome::NotWritten;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        failure.error = errno;
        return Outcome::NotWritten;
    }
    if (opened.st_dev != at.node.st_dev || opened.st_ino != at.node.st_ino) {
        failure.error = EAGAIN; // another node took the name meanwhile; the next pass sees it
        return Outcome::NotWritten;
    }
    if ((S_ISREG(opened.st_mode) && ::ftruncate(fd.get(), 0) != 0) || !writeAll(fd.get(), text) ||
        !fd.close()) {
        failure.error = errno;
        return Outcome::NotWritten;
    }
    return Outcome::WrittenInPlace;
}

// Six characters for a temporary name, unpredictable where the kernel's random source answers.
std::string randomSuffix()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[suffixLength] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(::getpid()) << 20);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005UL + 1442695040888963407UL;
        }
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += alphabet[b % (sizeof alphabet - 1)];
    return suffix;
}

enum class Replacement {
    Done,
    NotHere, // no new file can stand for the old one here: it may still be written in place
    Failed,
};

// A new file beside the name, written whole and renamed over it; `existing` (null for a free
// name) gives the mode and group to keep. On any failure the new file is removed again and the
// name keeps what it had.
Replacement replace(const Location& at, const std::string& text, Failure& failure)
{
    const int dir = at.dir.get();
    const struct stat* existing = at.present ? &at.node : nullptr;
    const std::string prefix = temporaryPrefix(at.base);
    std::string tempName;
    Descriptor temp;
    for (int attempt = 0; attempt < 100 && temp.get() < 0; ++attempt) {
        tempName = prefix + randomSuffix();
        // 0666 less the umask for a new file, as a direct create would give it.
        temp.reset(::openat(dir, tempName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            existing ? 0600 : 0666));
        failure.error = errno;
        if (temp.get() < 0 && failure.error != EEXIST)
            break;
    }
    if (temp.get() < 0) {
        // A directory that takes no new file may still hold a writable one.
        const bool denied = failure.error == EACCES || failure.error == EPERM;
        return denied ? Replacement::NotHere : Replacement::Failed;
    }

    // Each step's own error is kept: the cleanup after it may change errno.
    const auto abandon = [&](int error) {
        failure.error = error;
        temp.reset(-1);
        ::unlinkat(dir, tempName.c_str(), 0);
        return Replacement::Failed;
    };
    if (!writeAll(temp.get(), text))
        return abandon(errno);
    if (existing) {
        struct stat made {};
        if (::fstat(temp.get(), &made) != 0 ||
            (made.st_gid != existing->st_gid && ::fchown(temp.get(), -1, existing->st_gid) != 0)) {
            // The group cannot be kept (not one of ours): the file keeps it when written in place.
            abandon(errno);
            return Replacement::NotHere;
        }
        if (::fchmod(temp.get(), existing->st_mode & 07777) != 0)
            return abandon(errno);
    }
    // On disk before it takes the name; a file system that cannot sync (EINVAL) is taken as it is.
    if (::fsync(temp.get()) != 0 && errno != EINVAL)
        return abandon(errno);
    if (!temp.close())
        return abandon(errno);
    if (::renameat(dir, tempName.c_str(), dir, at.base.c_str()) != 0)
        return abandon(errno);
    return Replacement::Done;
}

// Nothing or an ordinary file is replaced; anything else, and an ordinary file that cannot be
// replaced here, is written in place.
Outcome dispatch(const Location& at, const std::string& text, Failure& failure)
{
    if (at.present && S_ISDIR(at.node.st_mode)) {
        failure.error = EISDIR;
        return Outcome::NotWritten;
    }
    const bool ordinary = at.present && !at.kernelLink && S_ISREG(at.node.st_mode) &&
                          at.node.st_nlink == 1 && at.node.st_uid == ::geteuid();
    if (at.present && !ordinary) {
        // A file or FIFO that another account planted where everyone may create names: the
        // planter keeps it and could read or change what is written into it.
        if (!at.kernelLink && (S_ISREG(at.node.st_mode) || S_ISFIFO(at.node.st_mode)) &&
            !allowed(at.dir.get(), at.node, at.shown, failure))
            return failure.refused.empty() ? Outcome::NotWritten : Outcome::RefusedFile;
        return writeInPlace(at, text, failure);
    }
    switch (replace(at, text, failure)) {
    case Replacement::Done: return Outcome::Replaced;
    case Replacement::NotHere:
        if (at.present)
            return writeInPlace(at, text, failure);
        break;
    case Replacement::Failed: break;
    }
    return Outcome::NotWritten;
}

// Removes what a killed writer of the same name left in the directory: entries named by the
// temporary pattern that are regular files of this user with one link.
void removeLeftovers(const Location& at)
{
    if (at.kernelLink)
        return;
    const int listed = ::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return;
    }
    const std::string prefix = temporaryPrefix(at.base);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + suffixLength ||
            name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat node {};
        if (::fstatat(listed, entry->d_name, &node, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(node.st_mode) && node.st_uid == ::geteuid() && node.st_nlink == 1)
            ::unlinkat(listed, entry->d_name, 0);
    }
    ::closedir(listing);
}

std::string reportLine(const std::string& path, const Failure& failure)
{
    const std::string start = "Identification file " + path + " not written: ";
    if (failure.refused.empty())
        return start + std::strerror(failure.error) + "\n";
    return start + (failure.refused == path ? std::string("it") : failure.refused) + " is " +
           failure.kind + " of another user in a sticky world-writable directory\n";
}

} // namespace

std::string temporaryPrefix(const std::string& name)
{
    // FNV-1a over the name: the same name gives the same prefix in every run.
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    static const char digits[] = "0123456789abcdef";
    std::string prefix = ".station-tmp-";
    for (int shift = 60; shift >= 0; shift -= 4)
        prefix += digits[(hash >> shift) & 0xF];
    return prefix + "-";
}

Outcome Writer::write(const std::string& path, const std::string& text)
{
    Location at;
    Failure failure;
    Outcome outcome = Outcome::NotWritten;
    if (resolve(path, at, failure)) {
        if (tidiedPath != path) {
            removeLeftovers(at);
            tidiedPath = path;
        }
        outcome = dispatch(at, text, failure);
    } else if (!failure.refused.empty()) {
        outcome = Outcome::RefusedLink;
    }

    switch (outcome) {
    case Outcome::Replaced:
    case Outcome::WrittenInPlace: lastReport.clear(); break;
    case Outcome::NoReader: break; // skipped by design, nothing to say
    case Outcome::RefusedLink:
    case Outcome::RefusedFile:
    case Outcome::NotWritten: report(reportLine(path, failure)); break;
    }
    return outcome;
}

void Writer::report(const std::string& line)
{
    if (line == lastReport)
        return;
    lastReport = line;
    std::cerr << line << std::flush;
}

Outcome write(const std::string& path, const std::string& text)
{
    return Writer().write(path, text);
}

} // namespace IdentificationFile
