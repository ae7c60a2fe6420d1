// Writing the identification text to the --i file, which often lies in a directory that everyone
// can write to. No state; any thread, one writer per path at a time (the station calls it from
// its GUI thread only).
//
// What is at the path decides how it is written:
// - nothing, or an ordinary file (regular, one link, owned by this process's user): replaced
//   atomically by a new file made beside it and renamed over the name; the new file keeps the
//   old one's mode and group. Where no file can be made beside it, an existing file is written in
//   place instead. A reader sees the old text or the new, never a part.
// - a FIFO, a device, a descriptor path (/proc/self/fd/N, /dev/stdout), a regular file with
//   several links or of another owner: written in place and never replaced, so that the node,
//   its links and its owner stay; a reader can see such a file empty for a moment. A FIFO
//   without a reader is skipped, never waited for.
// - a symbolic link: followed only where the kernel's protected-symlink rule allows it (the link
//   is this user's, or its directory is not both sticky and world-writable, or the link's owner
//   owns the directory), whatever the machine's own setting; each link of a chain is checked so.
//   A link that may not be followed is refused: nothing is written, and one line on standard
//   error names it.
// - a directory, a missing directory, no permission, a failed write: nothing more is reported;
//   where the file was to be replaced, the earlier file stays as it was.
#pragma once

#include <string>

namespace IdentificationFile {

enum class Outcome {
    Replaced,       // a new file took the name in one rename (the name was free or ordinary)
    WrittenInPlace, // the existing node at the name was written through
    RefusedLink,    // a symbolic link that may not be followed: nothing written, a line on stderr
    NoReader,       // a FIFO that nobody reads: nothing written
    NotWritten,     // could not be opened or written
};

// Writes `text` to `path` (relative to the working directory unless absolute) by the rules above.
Outcome write(const std::string& path, const std::string& text);

} // namespace IdentificationFile
