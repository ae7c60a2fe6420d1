// Test fixtures for the log facility: a sink that records every piece it is handed, the pieces
// that a record makes, and a private temporary directory that is removed again with its contents.
#pragma once

#include "scalelog.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct Piece {
    ScaleLog::Metadata metadata;
    std::string message;
};

class RecordingSink : public ScaleLog::Sink {
public:
    explicit RecordingSink(ScaleLog::Filter filter = {}) : Sink(std::move(filter)) {}
    void log(const ScaleLog::Metadata& metadata, const std::string& message) override;

    std::vector<Piece> pieces() const;
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<Piece> recorded;
};

// Installs a fresh RecordingSink as the facility's only sink and returns it.
std::shared_ptr<RecordingSink> captureLog(ScaleLog::Filter filter = {});

// The pieces in which the facility hands the record `message` to a sink: cut every
// ScaleLog::Log::max_piece bytes, wherever that falls. A record that holds a path or another text
// of varying length is expected as these pieces, so that the test holds for any length of it.
std::vector<std::string> piecesOf(const std::string& message);
// The pieces of several records, one record after the other.
std::vector<std::string> piecesOfEach(const std::vector<std::string>& messages);
// Index of the first piece of the record `message` at or after `from`, where all its pieces come
// in a row; -1 when there is none. The index past the record is that plus piecesOf(message).size().
long indexOfRecord(const std::vector<std::string>& pieces, const std::string& message, std::size_t from = 0);

// A fresh directory under $TMPDIR (or /tmp), or under `parent`, removed with everything in it on
// destruction.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

} // namespace testsupport
