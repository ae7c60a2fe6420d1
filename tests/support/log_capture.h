// Test fixtures for the log facility: a sink that records every piece it is handed, and a
// private temporary directory that is removed again with its contents.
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
