#include "scalelog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <fcntl.h>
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

void SinkFormat::set_format(const std::string& new_format) { format = new_format; }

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
        replace_first(line, "#function",
                      metadata.function.is_null ? std::string() : metadata.function.function_name);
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

SinkFile::SinkFile(Filter filter, std::string path, std::string format)
    : SinkFormat(std::move(filter), std::move(format)), path(std::move(path)) {
    open_stream(std::ios::out | std::ios::app);
}

SinkFile::~SinkFile() { stream.close(); }

// The log lives at a fixed name in a directory that everyone can write to. Before the stream is
// opened, the path is opened with O_NOFOLLOW and checked to be a regular file, so that a symbolic
// link (or a FIFO, a device) planted at that name is refused instead of followed. The stream then
// opens that very file through /proc/self/fd, which leaves no window for swapping the name.
void SinkFile::open_stream(std::ios::openmode mode) {
    stream.close();
    stream.clear();

    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode & std::ios::trunc)
        flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        stream.setstate(std::ios::failbit);
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        stream.setstate(std::ios::failbit);
        return;
    }
    // O_TRUNC has already emptied the file; the stream appends or writes from the start.
    stream.open("/proc/self/fd/" + std::to_string(fd), mode & ~std::ios::trunc);
    ::close(fd);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios::failbit);
}

// Moves the full file aside and starts a fresh one. When the rename fails the file is emptied
// in place all the same: its lines are lost, but the file never grows past the limit.
void SinkFile::rotate() {
    stream.close();
    std::rename(path.c_str(), (path + ".old").c_str());
    open_stream(std::ios::out | std::ios::trunc);
}

void SinkFile::log(const Metadata& metadata, const std::string& message) {
    // One seek to the end gives the size of the file; a failed stream reports -1, which taken
    // unsigned is past the limit, so a failed stream rotates (and so reopens) before every piece.
    const std::streamoff position =
        stream.fail() ? std::streamoff(-1) : std::streamoff(stream.rdbuf()->pubseekoff(0, std::ios::end, std::ios::out));
    if (static_cast<std::uint64_t>(position) > rotation_size - 1)
        rotate();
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

std::stringstream& Log::get_stream() { return pending().text; }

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
