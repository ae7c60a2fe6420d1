// The scale link's log facility: a stream buffer installed under std::clog that turns each line
// of each thread into a record, filters it per sink and hands it on in pieces of at most 70 bytes.
// Thread safe: every entry point takes the facility's one recursive lock; sinks are called with
// that lock held and need none of their own.
//
// A log statement is one insertion chain on std::clog, written with SCALE_LOG:
//     SCALE_LOG << "port " << path << " opened OK " << std::endl;
// The number base and the other format flags belong to std::clog and are shared by every
// statement of every thread: a base that one statement sets stays in force for the next ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace ScaleLog {

// Level of a record; the scale link logs everything at level 0 ("DataCapture").
enum class Severity : std::int8_t {};

class Tag {
public:
    Tag() = default;
    Tag(std::string text) : text(std::move(text)), is_null(false) {}
    Tag(const char* text) : Tag(std::string(text)) {}
    virtual ~Tag() = default;

    std::string text;
    bool is_null = true;
};

// Tags are ordered by their text alone, so that they can key a filter.
inline bool operator<(const Tag& a, const Tag& b) {
    return a.text < b.text;
}

class Function {
public:
    Function() = default;
    Function(std::string function_name, std::string source_file, std::size_t line_number)
        : function_name(std::move(function_name)),
          source_file(std::move(source_file)),
          line_number(line_number),
          is_null(false) {}
    virtual ~Function() = default;

    std::string function_name;
    std::string source_file;
    std::size_t line_number = 0;
    bool is_null = true;
};

class Timestamp {
public:
    Timestamp() = default;
    explicit Timestamp(std::chrono::system_clock::time_point time_point) : time_point(time_point), is_null(false) {}
    virtual ~Timestamp() = default;

    std::chrono::system_clock::time_point time_point{};
    bool is_null = true;
};

struct Metadata {
    Severity severity{};
    Tag tag;
    Function function;
    Timestamp timestamp;
};

// Switches the storing of characters on or off for what follows in the stream.
class Conditional {
public:
    Conditional() : predicate([] { return true; }) {}
    explicit Conditional(std::function<bool()> predicate) : predicate(std::move(predicate)) {}
    virtual ~Conditional() = default;
    virtual bool is_true() const { return predicate(); }

    std::function<bool()> predicate;
};

// Two colour numbers of an ANSI escape sequence; 0 means no colour.
struct TextColor {
    int foreground = 0;
    int background = 0;
};

using Filter = std::map<Tag, Severity>;

// Where records go. The filter names the tags that pass and, for each, the one severity that
// passes; "*" stands for every tag without an entry of its own; an empty filter passes all.
class Sink {
public:
    explicit Sink(Filter filter) : filter(std::move(filter)) {}
    virtual ~Sink() = default;
    virtual void log(const Metadata& metadata, const std::string& message) = 0;

    bool accepts(const Metadata& metadata) const;

    Filter filter;
};

// A sink that writes each record as one line after a format text: strftime directives and "#ms"
// for the time stamp, the tokens "#severity", "#color_severity", "#tag_func", "#tag",
// "#function" and "#message".
class SinkFormat : public Sink {
public:
    SinkFormat(Filter filter, std::string format) : Sink(std::move(filter)), format(std::move(format)) {}
    void log(const Metadata& metadata, const std::string& message) override = 0;
    virtual void set_format(const std::string& new_format);
    virtual void do_log(std::ostream& stream, const Metadata& metadata, const std::string& message) const;

    std::string format;
};

// Appends the lines to a file at a fixed name and moves the file to path + ".old" once it holds
// 1,000,000 bytes, replacing the earlier ".old". Several processes may log to the same name: every
// line goes out in one append, and the decision to rotate is taken on the file at the name, so
// that a full file is moved aside only once and ".old" always holds a whole earlier log. The name
// is never followed through a symbolic link, anything at it but a regular file is refused, and
// /proc is not needed. Called under the facility's lock only.
class SinkFile : public SinkFormat {
public:
    SinkFile(Filter filter, std::string path, std::string format);
    ~SinkFile() override;
    void log(const Metadata& metadata, const std::string& message) override;

    static constexpr std::uint64_t rotation_size = 1000000;

    std::string path;
    // The lines go out through this stream. It is failed while no file is open and after a write
    // that failed, until the next piece finds the file again.
    std::ostream stream{nullptr};

private:
    // Collects a line and hands it to the descriptor in one write(2) when the stream is flushed
    // (std::endl). What a failed write could not deliver is dropped, never written later.
    class FileBuffer : public std::streambuf {
    public:
        FileBuffer() { setp(area, area + sizeof area); }
        ~FileBuffer() override { reset(-1); }
        FileBuffer(const FileBuffer&) = delete;
        FileBuffer& operator=(const FileBuffer&) = delete;

        int fd() const { return descriptor; }
        // Takes `fd` (or none, -1) in place of the descriptor it holds, which it closes.
        void reset(int fd);
        // True when a failed write delivered only the start of its bytes, so that the file ends
        // inside a line.
        bool ends_cut() const { return cut; }

    protected:
        int overflow(int c) override;
        int sync() override;

    private:
        bool deliver();

        int descriptor = -1;
        bool cut = false;
        char area[4096];
    };

    int open_file(int extra_flags) const;
    void adopt(int fd);
    bool below_limit() const;
    bool at_name(int fd) const;
    void settle();
    bool recover();
    void rotate();

    FileBuffer buffer;
};

// The time stamp text of a time point after a strftime format in which "#ms" (first occurrence)
// stands for the three digits of milliseconds.
std::string format_time(const std::string& format, std::chrono::system_clock::time_point time_point);

// The facility itself. One per process, reached through instance(); installed under std::clog
// from its construction to its destruction. It keeps no put area: every character reaches
// overflow (or xsputn for a run of them) and is stored in the calling thread's pending text.
class Log : public std::basic_streambuf<char> {
public:
    static Log& instance();
    static void init(const std::vector<std::shared_ptr<Sink>>& sinks);
    ~Log() override;

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // The effects of inserting metadata into std::clog, for the calling thread's record.
    void set_severity(Severity severity);
    void set_tag(const Tag& tag);
    void set_timestamp(const Timestamp& timestamp);
    void set_function(const Function& function);
    void set_condition(const Conditional& condition);

    static constexpr std::size_t max_piece = 70;

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;
    std::stringstream& get_stream();

private:
    Log();

    // Pending text of one thread, with the metadata that its own statement inserted, so that a
    // record never carries the metadata of another thread's statement.
    struct Pending {
        std::stringstream text{std::ios::in | std::ios::out};
        Metadata metadata;
    };
    Pending& pending();
    void put_char(int c);

    std::map<std::thread::id, Pending> buffers;
    std::thread::id last_thread;
    Pending* last_buffer = nullptr;
    bool enabled = true;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::recursive_mutex mutex;
    std::streambuf* previous_buffer = nullptr;
};

// Names of the severities; one copy in each source file that logs.
static const std::map<std::int8_t, std::string> gLogsMap = {{0, "DataCapture"}};

static inline std::string to_string(Severity severity) {
    const auto number = static_cast<std::int8_t>(severity);
    const auto it = gLogsMap.find(number);
    return it != gLogsMap.end() ? it->second : std::to_string(number);
}

// Inserted into std::clog these change the facility; into any other stream they write their
// text forms (Conditional writes nothing).
static inline std::ostream& operator<<(std::ostream& os, Severity severity) {
    if (auto* log = dynamic_cast<Log*>(os.rdbuf()))
        log->set_severity(severity);
    else
        os << to_string(severity);
    return os;
}

static inline std::ostream& operator<<(std::ostream& os, const Tag& tag) {
    if (auto* log = dynamic_cast<Log*>(os.rdbuf()))
        log->set_tag(tag);
    else if (!tag.is_null)
        os << tag.text;
    return os;
}

static inline std::ostream& operator<<(std::ostream& os, const Timestamp& timestamp) {
    if (auto* log = dynamic_cast<Log*>(os.rdbuf()))
        log->set_timestamp(timestamp);
    else if (!timestamp.is_null)
        os << format_time("%Y-%m-%d %H-%M-%S.#ms", timestamp.time_point);
    return os;
}

static inline std::ostream& operator<<(std::ostream& os, const Function& function) {
    if (auto* log = dynamic_cast<Log*>(os.rdbuf()))
        log->set_function(function);
    else if (!function.is_null)
        os << function.function_name;
    return os;
}

static inline std::ostream& operator<<(std::ostream& os, const Conditional& condition) {
    if (auto* log = dynamic_cast<Log*>(os.rdbuf()))
        log->set_condition(condition);
    return os;
}

static inline std::ostream& operator<<(std::ostream& os, const TextColor& color) {
    os << '\x1b' << '[';
    if (color.foreground != 0)
        os << std::to_string(color.foreground + 29);
    if (color.foreground != 0 && color.background != 0)
        os << ';';
    if (color.background != 0)
        os << std::to_string(color.background + 39);
    if (color.foreground == 0 && color.background == 0)
        os << '0';
    return os << 'm';
}

} // namespace ScaleLog

// Opens one log statement: severity 0, no tag, the time now and the enclosing function.
#define SCALE_LOG                                                                                                      \
    std::clog << ScaleLog::Severity{0} << ScaleLog::Tag() << ScaleLog::Timestamp(std::chrono::system_clock::now())     \
              << ScaleLog::Function(__func__, __FILE__, __LINE__)
