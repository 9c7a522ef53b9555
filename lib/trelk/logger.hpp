#pragma once
// The process's leveled, structured logger: human-readable lines on a console
// writer, JSON lines in a log file, or both (file first, then console). The console
// may take the JSON lines instead (LOG_FORMAT=json), for a pipeline that reads
// standard output, the journal for one.
//
//   log->Info().Str("address", a).Int("status", 200).Dur("time_elapsed", d).Msg("Served");
//
// Entries below the minimum level are dropped before any field is formatted.
// Each entry is built in a reused per-thread buffer and written with one write
// per output, so entries from concurrent threads never interleave.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/trelk/config.hpp"
#include "lib/trelk/level.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace trelk {

// An output of the logger. Write gets one whole entry and must be safe to call
// from several threads at once.
class Writer {
  public:
    virtual ~Writer() = default;
    virtual errors::Status Write(std::string_view data) = 0;
};

// Writes to a file descriptor with write(2); the descriptor is not closed.
class FdWriter : public Writer {
  public:
    explicit FdWriter(int fd) : fd_(fd) {}
    errors::Status Write(std::string_view data) override;

  private:
    int fd_;
};

// Standard output, shared.
std::shared_ptr<Writer> StdoutWriter();

// Collects everything written, for tests.
class MemoryWriter : public Writer {
  public:
    errors::Status Write(std::string_view data) override;
    std::string String() const;
    // The text split at line ends, without them.
    std::vector<std::string> Lines() const;
    // How many Write calls were made.
    std::size_t Writes() const;
    void Clear();

  private:
    mutable std::mutex mu_;
    std::string data_;
    std::size_t writes_ = 0;
};

// Thrown by Msg of a panic entry after it has been written. The server core
// catches it per request, so it aborts that request only.
class PanicError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Logger;

namespace detail {
struct Entry;
class LineBatcher;
}  // namespace detail

// One entry being built. Obtained from a Logger; finished with Msg, Msgf or Send.
// A disabled event (below the minimum level) ignores its fields.
class Event {
  public:
    Event(Event&& other) noexcept;
    Event& operator=(Event&&) = delete;
    Event(const Event&) = delete;
    ~Event();

    // Whether this entry will be written.
    bool Enabled() const { return entry_ != nullptr; }

    Event& Str(std::string_view key, std::string_view value);
    Event& Int(std::string_view key, std::int64_t value);
    Event& Bool(std::string_view key, bool value);
    // A JSON number of milliseconds with a fractional part.
    Event& Dur(std::string_view key, std::chrono::nanoseconds value);
    // Field "error" holding the error's text.
    Event& Err(const errors::Error& err);
    Event& Err(const std::optional<errors::Error>& err);
    // Field "request_id" when `ctx` belongs to a request (WithRequestID): every entry made
    // on a request's behalf names it, wherever it is made.
    Event& Ctx(const context::Context& ctx);

    // Finishes the entry with a message. Fatal ends the process with status 1;
    // panic throws PanicError carrying the message.
    void Msg(std::string_view message);
    template <class... Args>
    void Msgf(fmt::format_string<Args...> format, Args&&... args) {
        if (entry_ != nullptr) {
            Msg(fmt::vformat(format, fmt::make_format_args(args...)));
        } else {
            Msg({});
        }
    }
    // Finishes the entry without a message.
    void Send() { Msg({}); }

  private:
    friend class Logger;
    Event(const Logger* logger, Level level, bool enabled);

    const Logger* logger_;
    Level level_;
    detail::Entry* entry_;  // null when disabled or finished
    bool finished_ = false;
};

class Logger {
  public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    Event Trace() const { return WithLevel(Level::Trace); }
    Event Debug() const { return WithLevel(Level::Debug); }
    Event Info() const { return WithLevel(Level::Info); }
    Event Warn() const { return WithLevel(Level::Warn); }
    Event Error() const { return WithLevel(Level::Error); }
    Event Fatal() const { return WithLevel(Level::Fatal); }
    Event Panic() const { return WithLevel(Level::Panic); }
    // Level::NoLevel gives an entry without level, as Log does.
    Event WithLevel(Level level) const;
    // An entry without level; always written.
    Event Log() const { return WithLevel(Level::NoLevel); }

    // A debug entry whose message is the formatted text (fmt syntax).
    template <class... Args>
    void Printf(fmt::format_string<Args...> format, Args&&... args) const {
        Event ev = Debug();
        if (ev.Enabled()) ev.Msg(fmt::vformat(format, fmt::make_format_args(args...)));
    }
    // An entry without level whose message is `data` less one trailing newline.
    // Returns the full length of `data`.
    errors::Result<std::size_t> Write(std::string_view data) const;

    // Closes the log file; nothing to do (and success) when none is open.
    errors::Status CloseLogFile();
    // Opens the log file's path anew (appending) and writes there from now on, once what was
    // gathered has gone to the old file: after log rotation moved the file away. Nothing to do
    // without a log file; when the path cannot be opened the old file stays in use.
    errors::Status ReopenLogFile();
    // Entries reach the log file and standard output in batches, within milliseconds; this
    // writes them now.
    void Flush() const;

    Level MinLevel() const { return min_; }
    bool Enabled(Level level) const;

  private:
    friend class Event;
    friend errors::Result<std::shared_ptr<Logger>> NewLogger(const Config*, std::shared_ptr<Writer>);
    Logger(Level min, int fileFd, std::string filePath, std::shared_ptr<Writer> console, bool color, bool jsonConsole);
    // The JSON line of an entry, into `out`.
    void jsonLine(std::string& out, const detail::Entry& e, Level level, std::string_view message,
                  std::chrono::system_clock::time_point now) const;
    void finish(detail::Entry& entry, Level level, std::string_view message) const;
    void toConsole(std::string_view line) const;
    void closeOutput() const;

    Level min_;
    mutable std::atomic<int> fileFd_;                 // -1 without a log file
    std::string filePath_;                            // the log file's, for reopening
    std::unique_ptr<detail::LineBatcher> fileLines_;  // the file's entries, written in batches
    std::shared_ptr<Writer> console_;
    std::unique_ptr<detail::LineBatcher> consoleLines_;  // standard output's entries, in batches as well
    bool color_;
    bool jsonConsole_;  // the console output gets JSON lines too (for a log pipeline)
};

// A context carrying a request's id, for Event::Ctx; the server gives one to every request.
context::Context WithRequestID(const context::Context& parent, std::string id);
// The id WithRequestID put into `ctx` or one of its parents; empty when none.
std::string_view RequestID(const context::Context& ctx);

// Builds the logger from its settings. `console` may be null only when the
// output is "file".
errors::Result<std::shared_ptr<Logger>> NewLogger(const Config* config, std::shared_ptr<Writer> console);

}  // namespace trelk
