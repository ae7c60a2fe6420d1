// The identification file's writer: replaced, written in place or refused by what is at the path.
#include "identificationfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <iostream>
#include <vector>

namespace IdentificationFile {
namespace {

// As many symbolic links as the kernel follows in one path before it gives up (ELOOP).
constexpr int maxLinks = 40;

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

// A path as its directory and its last component: "a/b" is "a" and "b", "b" is "." and "b",
// "/b" is "/" and "b"; a path ending in a slash has an empty last component.
struct Name {
    std::string dir;
    std::string base;
};

Name split(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The kernel's protected-symlink rule (fs.protected_symlinks = 1): a link in a sticky
// world-writable directory is followed only when it belongs to the follower or to the owner of
// the directory.
bool mayFollow(const struct stat& link, const struct stat& dir)
{
    const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

void reportRefusedLink(const std::string& path, const std::string& link)
{
    const std::string line = "Identification file " + path +
                             " not written: " + (link == path ? std::string("it") : link) +
                             " is a symbolic link of another user in a sticky world-writable"
                             " directory\n";
    std::cerr << line << std::flush;
}

bool writeAll(int fd, const std::string& text)
{
    std::string::size_type done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::string::size_type>(n);
    }
    return true;
}

// Writes through the node that `seen` describes: a FIFO, a device, a regular file that must keep
// its inode. Opened without blocking (a FIFO without a reader fails at once instead of waiting),
// never created, and confirmed to be the very node that was examined.
Outcome writeInPlace(int dir, const std::string& base, const struct stat& seen,
                     const std::string& text, bool followLink)
{
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    Descriptor fd(::openat(dir, base.c_str(), flags));
    if (fd.get() < 0)
        return errno == ENXIO && S_ISFIFO(seen.st_mode) ? Outcome::NoReader : Outcome::NotWritten;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino)
        return Outcome::NotWritten;
    if (S_ISREG(opened.st_mode) && ::ftruncate(fd.get(), 0) != 0)
        return Outcome::NotWritten;
    if (!writeAll(fd.get(), text))
        return Outcome::NotWritten;
    return fd.close() ? Outcome::WrittenInPlace : Outcome::NotWritten;
}

// Six characters for a temporary name, unpredictable where the kernel's random source answers.
std::string randomSuffix()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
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

// A new file beside the name, written whole and renamed over it; `existing` (null for a free
// name) gives the mode and group to keep. On any failure the new file is removed again and the
// name keeps what it had.
Outcome replaceAtomically(int dir, const std::string& base, const struct stat* existing,
                          const std::string& text)
{
    std::string tempName;
    Descriptor temp;
    int error = 0;
    for (int attempt = 0; attempt < 100 && temp.get() < 0; ++attempt) {
        tempName = base + "." + randomSuffix();
        // 0666 less the umask for a new file, as a direct create would give it.
        temp.reset(::openat(dir, tempName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            existing ? 0600 : 0666));
        error = errno;
        if (temp.get() < 0 && error != EEXIST)
            break;
    }
    if (temp.get() < 0) {
        // A writable file in a directory that is not: rewritten in place, as before.
        if (existing && (error == EACCES || error == EPERM))
            return writeInPlace(dir, base, *existing, text, false);
        return Outcome::NotWritten;
    }

    bool ok = writeAll(temp.get(), text);
    if (ok && existing) {
        struct stat made {};
        if (::fstat(temp.get(), &made) != 0 ||
            (made.st_gid != existing->st_gid && ::fchown(temp.get(), -1, existing->st_gid) != 0)) {
            // The group cannot be kept (not one of ours): the file keeps it when written in place.
            temp.close();
            ::unlinkat(dir, tempName.c_str(), 0);
            return writeInPlace(dir, base, *existing, text, false);
        }
        ok = ::fchmod(temp.get(), existing->st_mode & 07777) == 0;
    }
    // On disk before it takes the name; a file system that cannot sync (EINVAL) is taken as it is.
    ok = ok && (::fsync(temp.get()) == 0 || errno == EINVAL);
    ok = temp.close() && ok;
    ok = ok && ::renameat(dir, tempName.c_str(), dir, base.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir, tempName.c_str(), 0);
        return Outcome::NotWritten;
    }
    return Outcome::Replaced;
}

// The link's target as a path: relative targets are taken from the link's own directory.
bool readLink(int dir, const Name& name, std::string& target)
{
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlinkat(dir, name.base.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return false;
    const std::string text(buffer.data(), static_cast<std::size_t>(n));
    target = text[0] == '/' ? text : name.dir + "/" + text;
    return true;
}

} // namespace

Outcome write(const std::string& path, const std::string& text)
{
    std::string current = path;
    for (int links = 0;; ++links) {
        const Name name = split(current);
        if (name.base.empty() || name.base == "." || name.base == "..")
            return Outcome::NotWritten; // a directory
        // Everything below is looked up in this directory, so the name examined is the one used.
        Descriptor dir(::open(name.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0)
            return Outcome::NotWritten;

        struct stat node {};
        if (::fstatat(dir.get(), name.base.c_str(), &node, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return replaceAtomically(dir.get(), name.base, nullptr, text);
            return Outcome::NotWritten;
        }
        if (S_ISDIR(node.st_mode))
            return Outcome::NotWritten;
        if (!S_ISLNK(node.st_mode)) {
            if (S_ISREG(node.st_mode) && node.st_nlink == 1 && node.st_uid == ::geteuid())
                return replaceAtomically(dir.get(), name.base, &node, text);
            return writeInPlace(dir.get(), name.base, node, text, false);
        }

        struct stat dirInfo {};
        if (::fstat(dir.get(), &dirInfo) != 0)
            return Outcome::NotWritten;
        if (!mayFollow(node, dirInfo)) {
            reportRefusedLink(path, current);
            return Outcome::RefusedLink;
        }
        if (links == maxLinks)
            return Outcome::NotWritten;

        // A descriptor path (/proc/self/fd/N): the link leads to an open file, which may have no
        // name at all; only the kernel can follow it, and the file is written in place.
        struct statfs fs {};
        if (::fstatfs(dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
            struct stat target {};
            if (::fstatat(dir.get(), name.base.c_str(), &target, 0) != 0 || S_ISDIR(target.st_mode))
                return Outcome::NotWritten;
            return writeInPlace(dir.get(), name.base, target, text, true);
        }
        if (!readLink(dir.get(), name, current))
            return Outcome::NotWritten;
    }
}

} // namespace IdentificationFile
