// Writing the identification text to the --i file, which often lies in a directory that everyone
// can write to. A Writer belongs to one thread at a time (the station's GUI thread); one writer
// per path at a time.
//
// The path is resolved one component at a time, and every symbolic link met on the way, in the
// directory part as well as at the last name, is followed only where the kernel's
// protected-symlink rule allows it (the link is this user's, or its directory is not both sticky
// and world-writable, or the link's owner owns the directory), whatever the machine's own
// setting. A link that may not be followed is refused: nothing is written. The kernel's rule for
// files and FIFOs opened to be created applies in the same way: in a sticky world-writable
// directory, a regular file or FIFO of neither this user nor the directory's owner is refused.
//
// What the path leads to decides how it is written:
// - nothing, or an ordinary file (regular, one link, owned by this process's user): replaced
//   atomically by a new file made beside it under a temporary name and renamed over the name;
//   the new file keeps the old one's mode and group. Where no file can be made beside it, or the
//   group cannot be kept, an existing file is written in place instead. A reader sees the old
//   text or the new, never a part.
// - a FIFO, a device, a descriptor path (/proc/self/fd/N, /dev/stdout), a regular file with
//   several links or of another owner (not refused by the rule above): written in place and never replaced, so that the node,
//   its links and its owner stay; a reader can see such a file empty for a moment. A FIFO
//   without a reader is skipped, never waited for.
// - a directory, a missing directory, no permission, a failed write: nothing is written; where
//   the file was to be replaced, the earlier file stays as it was.
//
// A temporary name is temporaryPrefix(name) and six random characters: a hidden name that no
// person gives a file, of the same length whatever the length of the name. A station killed
// while such a file exists leaves it behind; before its first write to a path, a Writer removes
// the leftovers of that name from the directory the path leads to: entries of exactly that
// pattern that are regular files of this user with one link. Nothing else is ever removed.
//
// A write that fails, and a refused link, file or FIFO, is said in one line on standard error that names the
// path and the reason: once, and again only when the reason changes or after a write has
// succeeded in between.
#pragma once

#include <string>

namespace IdentificationFile {

enum class Outcome {
    Replaced,       // a new file took the name in one rename (the name was free or ordinary)
    WrittenInPlace, // the existing node at the name was written through
    RefusedLink,    // a symbolic link that may not be followed: nothing written
    RefusedFile,    // a file or FIFO of another user in a sticky world-writable directory
    NoReader,       // a FIFO that nobody reads: nothing written, nothing said
    NotWritten,     // could not be resolved, opened or written
};

class Writer {
public:
    // Writes `text` to `path` (relative to the working directory unless absolute) by the rules
    // above.
    Outcome write(const std::string& path, const std::string& text);

private:
    void report(const std::string& line);

    std::string tidiedPath; // the path whose leftovers have been removed
    std::string lastReport; // the line said last; empty after a successful write
};

// One write by a writer of its own: the leftovers are removed and a failure is said.
Outcome write(const std::string& path, const std::string& text);

// The start of the temporary names used beside a file called `name` (its last component).
std::string temporaryPrefix(const std::string& name);

} // namespace IdentificationFile
