// The recording sink that captures the log in memory, the pieces of a record, and the private
// temporary directory.
#include "log_capture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

// Pieces may come from several threads, so each is appended under the mutex and they keep their
// order of arrival.
void RecordingSink::log(const ScaleLog::Metadata& metadata, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back({metadata, message});
}

// Returns a copy taken under the lock, so a test can look at it while logging goes on.
std::vector<Piece> RecordingSink::pieces() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

std::vector<std::string> RecordingSink::messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& piece : recorded)
        out.push_back(piece.message);
    return out;
}

void RecordingSink::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
}

std::shared_ptr<RecordingSink> captureLog(ScaleLog::Filter filter) {
    ScaleLog::Log::instance();
    auto sink = std::make_shared<RecordingSink>(std::move(filter));
    ScaleLog::Log::init({sink});
    return sink;
}

std::vector<std::string> piecesOf(const std::string& message) {
    // A message of 2.5 times max_piece gives three pieces, the last one half as long. An empty
    // message gives no pieces at all.
    std::vector<std::string> pieces;
    for (std::size_t offset = 0; offset < message.size(); offset += ScaleLog::Log::max_piece)
        pieces.push_back(message.substr(offset, ScaleLog::Log::max_piece));
    return pieces;
}

std::vector<std::string> piecesOfEach(const std::vector<std::string>& messages) {
    std::vector<std::string> pieces;
    for (const auto& message : messages) {
        const auto more = piecesOf(message);
        pieces.insert(pieces.end(), more.begin(), more.end());
    }
    return pieces;
}

long indexOfRecord(const std::vector<std::string>& pieces, const std::string& message, std::size_t from) {
    const auto wanted = piecesOf(message);
    // An empty record has no pieces, so it is never found. A start at or past the end also gives
    // -1.
    if (wanted.empty() || from >= pieces.size())
        return -1;
    // std::search finds the first place where every piece of the record comes in a row.
    const auto found =
        std::search(pieces.begin() + static_cast<long>(from), pieces.end(), wanted.begin(), wanted.end());
    return found == pieces.end() ? -1 : static_cast<long>(found - pieces.begin());
}

TempDir::TempDir()
    : TempDir([] {
          // An unset or empty TMPDIR falls back to /tmp.
          const char* base = std::getenv("TMPDIR");
          return std::string(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& parent) {
    std::string pattern = parent + "/scaletest-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path. A missing or
    // unwritable parent throws.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing. A directory that is already gone
    // is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace testsupport
