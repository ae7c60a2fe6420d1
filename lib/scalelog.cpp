// The log facility: per-thread records, the filter, the line format and the file sink.
#include "scalelog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ScaleLog {

namespace {

void replace_first(std::string& text, const std::string& token, const std::string& replacement) {
    const auto pos = text.find(token);
    if (pos != std::string::npos)
        text.replace(pos, token.size(), replacement);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Time stamps

std::string format_time(const std::string& format, std::chrono::system_clock::time_point time_point) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time_point.time_since_epoch()).count();
    const auto whole_seconds = nanoseconds / 1000000000;
    const auto milliseconds = nanoseconds / 1000000 - whole_seconds * 1000;

    const std::time_t seconds = static_cast<std::time_t>(whole_seconds);
    std::tm local{};
    localtime_r(&seconds, &local);

    // The usual expansion fits the 256-byte buffer; a longer one is expanded in full rather than
    // cut or lost. strftime gives 0 both for "does not fit" and for an empty expansion, so the
    // buffer grows only up to a generous limit.
    std::string text;
    char usual[256];
    if (const std::size_t length = std::strftime(usual, sizeof usual, format.c_str(), &local)) {
        text.assign(usual, length);
    } else {
        for (std::size_t size = 1024; size <= 65536; size *= 4) {
            std::string buffer(size, '\0');
            if (const std::size_t longer = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local)) {
                text.assign(buffer.data(), longer);
                break;
            }
        }
    }

    char ms[8];
    std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(milliseconds));
    replace_first(text, "#ms", ms);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Sinks

bool Sink::accepts(const Metadata& metadata) const {
    if (filter.empty())
        return true;
    auto entry = filter.find(metadata.tag);
    if (entry == filter.end())
        entry = filter.find(Tag("*"));
    return entry != filter.end() && entry->second == metadata.severity;
}

void SinkFormat::set_format(const std::string& new_format) {
    format = new_format;
}

void SinkFormat::do_log(std::ostream& stream, const Metadata& metadata, const std::string& message) const {
    std::string line = format;
    if (!metadata.timestamp.is_null)
        line = format_time(line, metadata.timestamp.time_point);

    if (line.find('#') != std::string::npos) {
        const std::string severity = to_string(metadata.severity);
        replace_first(line, "#severity", severity);
        if (line.find("#color_severity") != std::string::npos) {
            std::ostringstream red;
            red << TextColor{2, 0} << severity << TextColor{0, 0};
            replace_first(line, "#color_severity", red.str());
        }
        replace_first(line, "#tag_func",
                      !metadata.tag.is_null        ? metadata.tag.text
                      : !metadata.function.is_null ? metadata.function.function_name
                                                   : std::string("log"));
        replace_first(line, "#tag", metadata.tag.is_null ? std::string() : metadata.tag.text);
        replace_first(line, "#function", metadata.function.is_null ? std::string() : metadata.function.function_name);
    }

    if (line.find("#message") != std::string::npos) {
        replace_first(line, "#message", message);
        stream << line;
    } else {
        stream << line;
        if (!line.empty() && line.back() != ' ')
            stream << ' ';
        stream << message;
    }
    stream << std::endl;
}

// ---------------------------------------------------------------------------------------------
// The file sink

void SinkFile::FileBuffer::reset(int fd) {
    setp(area, area + sizeof area);
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = fd;
    cut = false;
}

int SinkFile::FileBuffer::overflow(int c) {
    if (!deliver())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int SinkFile::FileBuffer::sync() {
    return deliver() ? 0 : -1;
}

// Writes out what has collected. The file is opened for appending, so one write places a whole
// line at the end of the file, behind the lines of any other process that shares it.
bool SinkFile::FileBuffer::deliver() {
    const char* next = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    bool delivered = true;
    while (left > 0) {
        const ssize_t written = ::write(descriptor, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            delivered = false;
            break;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (delivered)
        cut = false;
    else if (next != pbase())
        cut = true;
    setp(area, area + sizeof area);
    return delivered;
}

SinkFile::SinkFile(Filter filter, std::string path, std::string format)
    : SinkFormat(std::move(filter), std::move(format)), path(std::move(path)) {
    stream.rdbuf(&buffer);
    adopt(open_file(0));
}

SinkFile::~SinkFile() {
    adopt(-1);
}

// The log lives at a fixed name in a directory that everyone can write to. The name is opened
// with O_NOFOLLOW, so that a symbolic link planted there is refused instead of followed, and
// without blocking, so that a FIFO cannot hold the open; whatever is opened is checked to be a
// regular file and then written through this very descriptor. A new file gets 0666 less the
// umask. Returns the descriptor, or -1 when the name gives no usable file.
int SinkFile::open_file(int extra_flags) const {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0666);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes from now on to `fd` (none when -1, which fails the stream); the earlier descriptor is
// closed, and with it goes any lock on its file.
void SinkFile::adopt(int fd) {
    buffer.reset(fd);
    stream.clear();
    if (fd < 0)
        stream.setstate(std::ios::badbit);
}

// One seek to the end measures the open file: true when the last write went out and the file
// holds less than the limit, so that the next line can simply follow.
bool SinkFile::below_limit() const {
    if (!stream || buffer.fd() < 0)
        return false;
    const off_t size = ::lseek(buffer.fd(), 0, SEEK_END);
    return size >= 0 && static_cast<std::uint64_t>(size) < rotation_size;
}

// True when `fd` is the file that the name stands for now.
bool SinkFile::at_name(int fd) const {
    struct stat named {};
    struct stat open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Before every piece the open file is measured. Only a full file, a failed write or a missing
// file lead further, and then the decision is taken on the file at the name, under an exclusive
// lock on the open file, because other processes may log to the same name:
// - the open file is no longer the one at the name (another process has moved it aside, or it
//   is gone): the name is opened again and measured, nothing is moved;
// - it is at the name and holds less than the limit (a write to it failed, or another process
//   emptied it): the next line follows on it; the bytes that could not be written are lost, and
//   a line cut short by the failure is ended first, so that it swallows no later line;
// - it is at the name and full: it is rotated.
// A process that waited for the lock while another rotated finds the new file at the name, so a
// full file is moved aside once, and ".old" always holds a whole earlier log.
void SinkFile::settle() {
    for (int round = 0; round < 3; ++round) {
        if (buffer.fd() < 0 && !recover())
            return;
        if (below_limit())
            return;

        const int fd = buffer.fd();
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (!at_name(fd)) {
            adopt(open_file(0));
            continue;
        }
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size >= 0 && static_cast<std::uint64_t>(size) < rotation_size) {
            ::flock(fd, LOCK_UN);
            stream.clear();
            if (buffer.ends_cut())
                stream << '\n';
            return;
        }
        rotate();
        return;
    }
}

// No file is open: the name could not be opened, or was refused. It is tried again; when that
// still fails, whatever stands at the name (a link, a FIFO, a directory) is moved to ".old" and a
// new file is started. While nothing can be opened, the pieces are lost.
bool SinkFile::recover() {
    adopt(open_file(0));
    if (buffer.fd() < 0) {
        std::rename(path.c_str(), (path + ".old").c_str());
        adopt(open_file(0));
    }
    return buffer.fd() >= 0;
}

// Called with the lock on the full file at the name. Moves it to ".old", replacing the earlier
// one, and opens the name anew; the lock goes with the old descriptor only once the new file is
// open. The new file is not truncated, since another process may already have created it and
// written to it. When the rename fails, the full file is emptied in place instead: its lines are
// lost, but the file never grows past the limit.
void SinkFile::rotate() {
    const bool moved = std::rename(path.c_str(), (path + ".old").c_str()) == 0;
    adopt(open_file(moved ? 0 : O_TRUNC));
}

void SinkFile::log(const Metadata& metadata, const std::string& message) {
    if (!below_limit())
        settle();
    do_log(stream, metadata, message);
}

// ---------------------------------------------------------------------------------------------
// The facility

Log& Log::instance() {
    static Log facility;
    return facility;
}

Log::Log() {
    previous_buffer = std::clog.rdbuf(this);
    std::clog << Severity{0} << Tag() << Function() << Conditional() << TextColor{0, 0} << std::flush;
}

Log::~Log() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    sync();
    std::clog.rdbuf(previous_buffer);
    sinks.clear();
    last_buffer = nullptr;
    buffers.clear();
}

void Log::init(const std::vector<std::shared_ptr<Sink>>& new_sinks) {
    Log& log = instance();
    std::lock_guard<std::recursive_mutex> lock(log.mutex);
    log.sinks = new_sinks;
}

Log::Pending& Log::pending() {
    const auto id = std::this_thread::get_id();
    if (last_buffer && last_thread == id)
        return *last_buffer;
    last_thread = id;
    last_buffer = &buffers[id];
    return *last_buffer;
}

std::stringstream& Log::get_stream() {
    return pending().text;
}

void Log::set_severity(Severity severity) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (pending().metadata.severity == severity)
        return;
    sync();
    pending().metadata = Metadata{severity, Tag(), Function(), Timestamp()};
    enabled = true;
}

void Log::set_tag(const Tag& tag) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pending().metadata.tag = tag;
}

void Log::set_timestamp(const Timestamp& timestamp) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pending().metadata.timestamp = timestamp;
}

void Log::set_function(const Function& function) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pending().metadata.function = function;
}

void Log::set_condition(const Conditional& condition) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    enabled = condition.is_true();
}

// Called with the lock held. A newline is never stored: it only ends the record.
void Log::put_char(int c) {
    if (c == '\n' || traits_type::eq_int_type(c, traits_type::eof()))
        sync();
    else if (enabled)
        get_stream().rdbuf()->sputc(traits_type::to_char_type(c));
}

int Log::overflow(int c) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    put_char(c);
    return traits_type::not_eof(c);
}

// Bulk output does exactly what one overflow per character would do, under one lock.
std::streamsize Log::xsputn(const char* text, std::streamsize count) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (std::streamsize i = 0; i < count; ++i)
        put_char(traits_type::to_int_type(text[i]));
    return count;
}

int Log::sync() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Pending& record = pending();
    const std::string text = record.text.str();
    if (text.empty())
        return 0;

    if (enabled) {
        for (const auto& sink : sinks) {
            if (!sink->accepts(record.metadata))
                continue;
            for (std::size_t offset = 0; offset < text.size(); offset += max_piece)
                sink->log(record.metadata, text.substr(offset, max_piece));
        }
    }
    record.text.str(std::string());
    record.text.clear();
    return 0;
}

} // namespace ScaleLog
