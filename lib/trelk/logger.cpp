/*
 * Turns log calls into JSON lines and coloured console lines. An Event borrows an Entry from its
 * thread's pool, each field is rendered into it as it is added, and Msg has the Logger assemble
 * the line, after which the Entry goes back. Lines for the log file and for standard output pass
 * through LineBatchers, while other writers get each line directly. Batches have to be flushed
 * before the file descriptor closes, which is why destruction, closing, reopening and the fatal
 * exit each flush first.
 */
#include "lib/trelk/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "lib/trelk/detail/batch.hpp"

namespace trelk {
namespace detail {

// The pieces of one entry. Reused across entries of the same thread, so steady
// logging allocates nothing once the buffers have grown.
struct Entry {
    // Offsets and lengths into `console` rather than views, because the buffer may move as later
    // fields make it grow.
    struct Field {
        std::uint32_t key, keyLen, value, valueLen;
        bool isError;
    };
    // Both flags are set by Event's constructor for each entry. Reset leaves them alone, since the
    // next Event overwrites them.
    bool wantJSON = false;
    bool wantConsole = false;
    std::string json;     // ',"key":value' fragments in the order added
    std::string console;  // keys and console values, addressed by `fields`
    std::vector<Field> fields;
    // Indices into `fields`, sorted by key in finish, so that the fields themselves need not move.
    std::vector<std::uint32_t> order;
    std::string line;

    // Clearing keeps the strings' and vectors' capacity, which is what makes a pooled entry
    // cheaper than a new one.
    void Reset() {
        json.clear();
        console.clear();
        fields.clear();
        order.clear();
        line.clear();
    }
};

}  // namespace detail

namespace {

using detail::Entry;

constexpr std::size_t kPoolSize = 8;
// An entry with a text buffer grown beyond this is freed instead of pooled, so that one huge
// message does not hold its memory for the life of the thread.
constexpr std::size_t kMaxKeptCapacity = 64 * 1024;

// Holds idle entries only. One in use belongs to its Event through a raw pointer, and what is left
// here is freed when the thread ends.
struct Pool {
    std::vector<std::unique_ptr<Entry>> free;
};
thread_local Pool pool;

// Per thread: a request's fiber stays on its loop's thread, so an entry goes back where it came from.
Entry* acquire() {
    if (!pool.free.empty()) {
        Entry* e = pool.free.back().release();
        pool.free.pop_back();
        return e;
    }
    return new Entry();
}

void release(Entry* e) {
    if (pool.free.size() >= kPoolSize || e->json.capacity() > kMaxKeptCapacity ||
        e->console.capacity() > kMaxKeptCapacity || e->line.capacity() > kMaxKeptCapacity) {
        delete e;
        return;
    }
    // Entries are emptied on the way in, so acquire can hand one out as it is.
    e->Reset();
    pool.free.emplace_back(e);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8Len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // inside the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, which needs only one byte, and ED A0 80 decodes to U+D800.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Appends `s` as a JSON string; invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Printable ASCII with nothing to escape goes out as one run.
        std::size_t run = i;
        while (run < s.size()) {
            unsigned char r = static_cast<unsigned char>(s[run]);
            if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8Len(s, i);
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Console values are printed bare unless that would make the line ambiguous.
bool needsQuote(std::string_view s) {
    // Bytes are compared unsigned, so UTF-8 text, whose bytes are 0x80 and up, is not mistaken for
    // control characters and stays bare. An empty value is not quoted either and prints as "key=".
    for (unsigned char c : s) {
        if (c < 0x20 || c == ' ' || c == '"' || c == '\\' || c == 0x7F) return true;
    }
    return false;
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDarkGray = "\x1b[90m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";

struct LevelInfo {
    std::string_view abbrev;
    const char* color;
};

// Console abbreviation and colour; null for an entry without level.
const LevelInfo* info(Level level) {
    // Indexed by the enumerator's value, so the rows must keep Level's order. NoLevel is 7, one
    // past the seven rows, and yields null.
    static const LevelInfo table[] = {
        {"TRC", "\x1b[35m"},   {"DBG", "\x1b[33m"},   {"INF", "\x1b[32m"},   {"WRN", "\x1b[31m"},
        {"ERR", "\x1b[1;31m"}, {"FTL", "\x1b[1;31m"}, {"PNC", "\x1b[1;31m"},
    };
    auto i = static_cast<std::size_t>(level);
    return i < std::size(table) ? &table[i] : nullptr;
}

void appendColored(std::string& out, bool color, const char* code, std::string_view text) {
    if (color) out += code;
    out.append(text);
    if (color) out += kReset;
}

// The local time's parts that change at most once a second, worked out once a second on each
// thread: localtime_r takes a lock every thread shares, and a request's entry must not.
struct LocalSecond {
    std::time_t secs = -1;
    std::string date;     // RFC 3339 up to the seconds: "2026-12-21T23:14:27"
    std::string zone;     // "Z" or "+01:00"
    std::string kitchen;  // "3:04PM"
};

const LocalSecond& localSecond(std::time_t secs) {
    // The reference stays good until the same thread asks for another second, which overwrites the
    // strings in place; callers copy from it at once.
    thread_local LocalSecond last;
    if (secs == last.secs) return last;
    std::tm tm{};
    localtime_r(&secs, &tm);
    last.date.clear();
    fmt::format_to(std::back_inserter(last.date), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last.zone.clear();
    // Seconds east of UTC. An offset of 19800 gives 19800 / 3600 = 5 and 1800 / 60 = 30, hence
    // "+05:30". The sign is taken off first so that the divisions work on a positive number.
    long off = tm.tm_gmtoff;
    if (off == 0) {
        last.zone = "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        fmt::format_to(std::back_inserter(last.zone), "{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
    }
    // Midnight and noon both leave 0 here and are shown as 12: 00:05 becomes "12:05AM" and 12:05
    // becomes "12:05PM".
    int hour = tm.tm_hour % 12;
    if (hour == 0) hour = 12;
    last.kitchen.clear();
    fmt::format_to(std::back_inserter(last.kitchen), "{}:{:02}{}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
    last.secs = secs;
    return last;
}

// "3:04PM" in local time.
void appendKitchen(std::string& out, std::time_t t) { out.append(localSecond(t).kitchen); }

// RFC 3339 in local time with milliseconds and the zone's offset ("Z" for UTC):
// "2026-12-21T23:14:27.105+01:00".
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(t);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder of a time before 1970 is negative; adding 1000 brings it into 0 to 999, so
    // that the three characters below are digits.
    if (ms < 0) ms += 1000;
    const LocalSecond& local = localSecond(secs);
    out.append(local.date);
    // 105 ms gives '1', '0' and '5'. The array has no terminating zero, hence the append by size.
    const char digits[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    out.append(digits, sizeof digits);
    out.append(local.zone);
}

// A decimal integer, as fmt's "{}" writes it.
void appendInt(std::string& out, std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 bytes always hold an int64
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Adds one field: its JSON fragment and/or its console text.
template <class JSONValue, class ConsoleValue>
void addField(Entry& e, std::string_view key, bool isError, JSONValue&& jsonValue, ConsoleValue&& consoleValue) {
    if (e.wantJSON) {
        e.json.push_back(',');
        appendJSONString(e.json, key);
        e.json.push_back(':');
        jsonValue(e.json);
    }
    if (e.wantConsole) {
        Entry::Field f{};
        // The offsets are taken around the appends, because the length of the rendered value is
        // known only afterwards. A first field port=8080 gets key 0, keyLen 4, value 4 and
        // valueLen 4.
        f.key = static_cast<std::uint32_t>(e.console.size());
        e.console.append(key);
        f.keyLen = static_cast<std::uint32_t>(key.size());
        f.value = static_cast<std::uint32_t>(e.console.size());
        consoleValue(e.console);
        f.valueLen = static_cast<std::uint32_t>(e.console.size() - f.value);
        f.isError = isError;
        e.fields.push_back(f);
    }
}

void addString(Entry& e, std::string_view key, std::string_view value, bool isError) {
    addField(
        e, key, isError, [&](std::string& out) { appendJSONString(out, value); },
        [&](std::string& out) {
            // A quoted console value uses the JSON escapes, so a line break inside it cannot split
            // the entry over two lines.
            if (needsQuote(value)) {
                appendJSONString(out, value);
            } else {
                out.append(value);
            }
        });
}

}  // namespace

// ---- writers ----

errors::Status FdWriter::Write(std::string_view data) {
    while (!data.empty()) {
        // One write may take only part of the data, so the loop goes on with the rest. A signal's
        // interruption is retried; another error ends the call, and what was already written stays
        // written.
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errors::Fail(errors::New(fmt::format("write: {}", std::strerror(errno))));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::shared_ptr<Writer> StdoutWriter() {
    // One shared instance, because Logger's constructor and NewLogger recognise standard output by
    // comparing pointers with it. Another FdWriter on the same descriptor would get neither
    // batching nor colours.
    static const std::shared_ptr<Writer> out = std::make_shared<FdWriter>(STDOUT_FILENO);
    return out;
}

errors::Status MemoryWriter::Write(std::string_view data) {
    std::lock_guard lock(mu_);
    data_.append(data);
    // Counts calls, not lines, so a test can tell how the output was divided into writes.
    ++writes_;
    return {};
}

std::string MemoryWriter::String() const {
    std::lock_guard lock(mu_);
    return data_;
}

std::vector<std::string> MemoryWriter::Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data_.size()) {
        std::size_t end = data_.find('\n', start);
        // A last line without a newline is still returned, while a final newline adds no empty
        // line: "a\nb" gives a and b, and "a\n" gives just a.
        if (end == std::string::npos) end = data_.size();
        lines.emplace_back(data_.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t MemoryWriter::Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

void MemoryWriter::Clear() {
    std::lock_guard lock(mu_);
    data_.clear();
    writes_ = 0;
}

// ---- events ----

Event::Event(const Logger* logger, Level level, bool enabled) : logger_(logger), level_(level), entry_(nullptr) {
    // A filtered-out event has no entry, which turns the field methods into no-ops. It keeps its
    // logger and level, because Msg must still end the process for Fatal.
    if (enabled) {
        entry_ = acquire();
        // Decided once, when the event starts: fields are rendered only in the forms that the
        // outputs need at that moment, and finish checks the outputs again before writing.
        entry_->wantJSON = logger->fileFd_ >= 0 || (logger->console_ != nullptr && logger->jsonConsole_);
        entry_->wantConsole = logger->console_ != nullptr && !logger->jsonConsole_;
    }
}

Event::Event(Event&& other) noexcept
    : logger_(other.logger_), level_(other.level_), entry_(other.entry_), finished_(other.finished_) {
    // The source gives up the entry, so that only one of the two events returns it to the pool,
    // and its Msg becomes a no-op.
    other.logger_ = nullptr;
    other.entry_ = nullptr;
    other.finished_ = true;
}

Event::~Event() {
    // An event dropped without Msg returns its entry here and nothing is written.
    if (entry_ != nullptr) release(entry_);
}

Event& Event::Str(std::string_view key, std::string_view value) {
    if (entry_ != nullptr) addString(*entry_, key, value, false);
    return *this;
}

Event& Event::Int(std::string_view key, std::int64_t value) {
    if (entry_ != nullptr) {
        auto put = [value](std::string& out) { appendInt(out, value); };
        addField(*entry_, key, false, put, put);
    }
    return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
    if (entry_ != nullptr) {
        auto put = [value](std::string& out) { out += value ? "true" : "false"; };
        addField(*entry_, key, false, put, put);
    }
    return *this;
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
    if (entry_ != nullptr) {
        // The file holds a plain number of milliseconds; the console says its unit.
        char digits[32];
        // 1500000 ns becomes 1.5 in JSON and "1.5ms" on the console. The text lives in this local
        // buffer, which suffices because addField runs both lambdas before it returns.
        auto end = fmt::format_to_n(digits, sizeof digits, "{}", static_cast<double>(value.count()) / 1e6).out;
        std::string_view ms(digits, static_cast<std::size_t>(end - digits));
        auto json = [ms](std::string& out) { out.append(ms); };
        auto console = [ms](std::string& out) {
            out.append(ms);
            out += "ms";
        };
        addField(*entry_, key, false, json, console);
    }
    return *this;
}

Event& Event::Err(const errors::Error& err) {
    // The error mark makes finish print both key and value in red on a coloured console.
    if (entry_ != nullptr) addString(*entry_, "error", err.Message(), true);
    return *this;
}

Event& Event::Err(const std::optional<errors::Error>& err) {
    // An empty optional adds no field, so callers can pass a result's error without testing it
    // first.
    if (err) Err(*err);
    return *this;
}

Event& Event::Ctx(const context::Context& ctx) {
    if (entry_ == nullptr) return *this;
    // A context without an id adds no field. The id is only a view into the context's string, and
    // Str copies it into the entry at once.
    if (auto id = RequestID(ctx); !id.empty()) Str("request_id", id);
    return *this;
}

namespace {

const context::Key& requestIDKey() {
    // A single key object shared by WithRequestID and RequestID. The value must be stored and
    // looked up as std::string, or the lookup would not find it.
    static const context::Key key("trelk context key ", "request-id");
    return key;
}

}  // namespace

context::Context WithRequestID(const context::Context& parent, std::string id) {
    return context::WithValue(parent, requestIDKey(), std::move(id));
}

std::string_view RequestID(const context::Context& ctx) {
    // The view points at the string held by the context, so it must not be used after the
    // context's values are gone.
    if (const auto* id = ctx.Value<std::string>(requestIDKey())) return *id;
    return {};
}

void Event::Msg(std::string_view message) {
    // A second Msg on the same event, or one on a moved-from event, does nothing.
    if (logger_ == nullptr || finished_) return;
    finished_ = true;
    bool written = false;
    if (entry_ != nullptr) {
        logger_->finish(*entry_, level_, message);
        // Returned before the level is acted on, so the Panic exception below leaves no entry
        // behind.
        release(entry_);
        entry_ = nullptr;
        written = true;
    }
    if (level_ == Level::Fatal) {
        // Ends the process even when the entry was filtered out.
        logger_->closeOutput();
        // _Exit runs no destructors, so neither the batchers nor stdio get another chance to
        // write. Both must be flushed before it.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // A Panic event that was filtered out returns normally, unlike Fatal, which ends the process
    // either way.
    if (level_ == Level::Panic && written) throw PanicError(std::string(message));
}

// ---- logger ----

// Entries reach the file within a few milliseconds, and all of them before it closes.
constexpr std::chrono::milliseconds kFileDelay{10};

// Takes over `fileFd` and closes it in the end; -1 means no log file, and then no file batcher is
// made.
Logger::Logger(Level min, int fileFd, std::string filePath, std::shared_ptr<Writer> console, bool color,
               bool jsonConsole)
    : min_(min),
      fileFd_(fileFd),
      filePath_(std::move(filePath)),
      console_(std::move(console)),
      color_(color),
      jsonConsole_(jsonConsole) {
    // The descriptor is looked up at each write, so the batch after a reopen goes to the new file,
    // and after a close the value -1 makes the batcher drop its lines. The lambda keeps `this`, so
    // the batcher has to end before the members it reads.
    if (fileFd >= 0) fileLines_ = std::make_unique<detail::LineBatcher>([this] { return fileFd_.load(); }, kFileDelay);
    // Other writers (a test's, a caller's) get each entry as it is finished.
    if (console_ && console_ == StdoutWriter())
        consoleLines_ = std::make_unique<detail::LineBatcher>([] { return STDOUT_FILENO; }, kFileDelay);
}

Logger::~Logger() {
    // Destroying a batcher joins its thread and writes the rest, so this must come before the
    // descriptor is closed, or the last lines would be lost.
    fileLines_.reset();  // writes what is left
    consoleLines_.reset();
    // Swapping in -1 lets exactly one caller get the descriptor, so the destructor, CloseLogFile
    // and closeOutput cannot close it twice.
    int fd = fileFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool Logger::Enabled(Level level) const {
    // Compares by position in the enum: with a minimum of Warn (3), Error (4) passes and Info (2)
    // does not.
    return level == Level::NoLevel || static_cast<int>(level) >= static_cast<int>(min_);
}

// The event keeps a plain pointer to this logger, which must therefore outlive it.
Event Logger::WithLevel(Level level) const { return Event(this, level, Enabled(level)); }

errors::Result<std::size_t> Logger::Write(std::string_view data) const {
    std::string_view message = data;
    // One trailing newline is dropped because finish adds its own. The returned size still counts
    // it, so the caller sees all its bytes accepted.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    Log().Msg(message);
    return data.size();
}

void Logger::Flush() const {
    // Only batched outputs hold lines back; other writers already had theirs when the entry
    // finished.
    if (fileLines_) fileLines_->Flush();
    if (consoleLines_) consoleLines_->Flush();
}

errors::Status Logger::CloseLogFile() {
    // Gathered lines go out while the descriptor is still open. Later entries skip the file but
    // still reach the console, and a second call finds -1 and succeeds.
    if (fileLines_) fileLines_->Flush();
    int fd = fileFd_.exchange(-1);
    if (fd < 0) return {};
    if (::close(fd) != 0) return errors::Fail(errors::New(fmt::format("close: {}", std::strerror(errno))));
    return {};
}

errors::Status Logger::ReopenLogFile() {
    if (!fileLines_) return {};
    // Opened before the old file is let go, so a failure leaves logging as it was. There is no
    // O_TRUNC even when LogAppend is false: a file already at the path keeps its content.
    int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    if (fd < 0) return errors::Fail(errors::New(fmt::format("open {}: {}", filePath_, std::strerror(errno))));
    int old = fileFd_.load();
    // The swap happens under the batcher's write lock, after the gathered lines went to the old
    // file, so no batch is still using the old descriptor when it is closed below.
    fileLines_->FlushThen([&] {
        // A closed log file (the logger is stopping) stays closed.
        while (old >= 0 && !fileFd_.compare_exchange_weak(old, fd)) {
        }
    });
    // The file was closed before or during this call: a failed exchange stores the current value,
    // -1, in `old`. The new descriptor was never put to use and is closed again.
    if (old < 0) {
        ::close(fd);
        return {};
    }
    if (::close(old) != 0) return errors::Fail(errors::New(fmt::format("close: {}", std::strerror(errno))));
    return {};
}

void Logger::closeOutput() const {
    // Used before the process ends for Fatal. Unlike the destructor it leaves the batchers and
    // their threads in place, since other threads may still be logging.
    if (fileLines_) fileLines_->Flush();
    if (consoleLines_) consoleLines_->Flush();
    int fd = fileFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void Logger::jsonLine(std::string& out, const Entry& e, Level level, std::string_view message,
                      std::chrono::system_clock::time_point now) const {
    // Order is level, the fields as added, time, ts, message. An Info entry with port=8080 begins
    // {"level":"info","port":8080,"time": and ends with the message, which is left out when empty.
    out.clear();
    out.push_back('{');
    if (info(level) != nullptr) {
        out += "\"level\":\"";
        out.append(LevelName(level));
        out.push_back('"');
    }
    out.append(e.json);
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    out += ",\"time\":";
    appendInt(out, static_cast<std::int64_t>(secs));
    out += ",\"ts\":\"";
    appendRFC3339(out, now);
    out.push_back('"');
    if (!message.empty()) {
        out += ",\"message\":";
        appendJSONString(out, message);
    }
    out += "}\n";
    // Each part after the level starts with a comma, so an entry without a level begins with "{,".
    // The time is always there, so index 1 exists.
    if (out[1] == ',') out.erase(1, 1);
}

void Logger::toConsole(std::string_view line) const {
    if (consoleLines_) {
        consoleLines_->Append(line);
        return;
    }
    (void)console_->Write(line);  // a failed write is not the caller's concern
}

void Logger::finish(Entry& e, Level level, std::string_view message) const {
    const LevelInfo* li = info(level);
    auto clock = std::chrono::system_clock::now();
    std::time_t now = std::chrono::system_clock::to_time_t(clock);
    // Read once for this entry. If the file is closed in the meantime, the batcher looks again
    // when it writes.
    int fd = fileFd_;
    // When file and console both take JSON, the line is built once and used for both.
    bool built = false;
    if (e.wantJSON && fd >= 0) {
        jsonLine(e.line, e, level, message, clock);
        built = true;
        // A failed write is not the caller's concern.
        if (fileLines_) {
            fileLines_->Append(e.line);
        } else {
            (void)FdWriter(fd).Write(e.line);
        }
    }
    if (jsonConsole_ && console_) {
        if (!built) jsonLine(e.line, e, level, message, clock);
        toConsole(e.line);
    }
    if (e.wantConsole && console_) {
        std::string& out = e.line;
        // The buffer can be reused because the JSON line has already been copied into the batch or
        // written.
        out.clear();
        if (color_) out += kDarkGray;
        appendKitchen(out, now);
        if (color_) out += kReset;
        if (li != nullptr) {
            out.push_back(' ');
            appendColored(out, color_, li->color, li->abbrev);
        }
        if (!message.empty()) {
            out.push_back(' ');
            out.append(message);
        }
        e.order.resize(e.fields.size());
        for (std::uint32_t i = 0; i < e.order.size(); ++i) e.order[i] = i;
        // Console fields are sorted by key, while JSON keeps the order they were added in. With
        // status added before method, the order becomes 1, 0. The stable sort leaves repeated keys
        // in the order they were added.
        std::stable_sort(e.order.begin(), e.order.end(), [&](std::uint32_t a, std::uint32_t b) {
            std::string_view ka(e.console.data() + e.fields[a].key, e.fields[a].keyLen);
            std::string_view kb(e.console.data() + e.fields[b].key, e.fields[b].keyLen);
            return ka < kb;
        });
        for (std::uint32_t i : e.order) {
            const auto& f = e.fields[i];
            std::string_view key(e.console.data() + f.key, f.keyLen);
            std::string_view value(e.console.data() + f.value, f.valueLen);
            out.push_back(' ');
            if (color_) out += f.isError ? kRed : kCyan;
            out.append(key);
            out.push_back('=');
            if (color_) out += kReset;
            if (f.isError) {
                appendColored(out, color_, kRed, value);
            } else {
                out.append(value);
            }
        }
        out.push_back('\n');
        toConsole(out);
    }
}

errors::Result<std::shared_ptr<Logger>> NewLogger(const Config* config, std::shared_ptr<Writer> console) {
    if (config == nullptr) return errors::Fail(errors::New("No config provided"));
    // Only the output "file" can do without a console writer.
    if (console == nullptr && config->LogOutput != "file") {
        return errors::Fail(errors::New("No Writer provided for log output."));
    }
    int fd = -1;
    std::string path;
    if (config->LogOutput == "file" || config->LogOutput == "both") {
        if (config->LogDir.empty()) {
            return errors::Fail(errors::New("LOG_DIR must be set when LOG_OUTPUT is 'file' or 'both'"));
        }
        if (config->LogFileName.empty()) {
            return errors::Fail(errors::New("LOG_FILE_NAME must be set when LOG_OUTPUT is 'file' or 'both'"));
        }
        // Slashes are trimmed on both sides of the join: "/var/log//" and "/app.log" give
        // "/var/log/app.log". A directory of "/" is kept and gives "/app.log".
        std::string dir = config->LogDir;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        std::string_view name = config->LogFileName;
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        path = dir == "/" ? dir + std::string(name) : dir + "/" + std::string(name);
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        if (!config->LogAppend) flags |= O_TRUNC;
        // O_CREAT makes the file but not its directory, so a missing directory is reported as an
        // error here. The mode is further limited by the process's umask.
        fd = ::open(path.c_str(), flags, 0660);
        if (fd < 0) {
            auto cause = errors::New(fmt::format("open {}: {}", path, std::strerror(errno)));
            return errors::Fail(errors::Wrap(errors::Wrap(cause, "openLogFile"), "newLogFile"));
        }
    }
    // Log files, pipes and the journal get plain text: colours only for standard output on
    // a terminal, and never with NO_COLOR.
    const char* noColor = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set. This has to be worked out before `console` is moved
    // into the logger below.
    bool color = (noColor == nullptr || noColor[0] == '\0') && console != nullptr && console == StdoutWriter() &&
                 ::isatty(STDOUT_FILENO) == 1;
    bool json = config->LogFormat == "json";
    // JSON output gets no colours even on a terminal, as escape codes would break its lines for a
    // parser.
    return std::shared_ptr<Logger>(
        new Logger(config->LogLevel, fd, std::move(path), std::move(console), color && !json, json));
}

}  // namespace trelk
