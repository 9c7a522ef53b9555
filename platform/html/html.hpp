#pragma once
// Server-side HTML rendering. Components write markup straight into a buffered
// Writer: raw output for markup that the code itself spells out, escaping output
// for every text and attribute value that comes from elsewhere. The writer keeps
// the first failure of its sink, writes nothing after it, and hands it back from
// Render, so a page body needs no error plumbing of its own.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace html {

// Where rendered bytes go, e.g. a response body. Returning an error stops the render.
using Sink = std::function<errors::Status(std::string_view)>;

// One attribute of an element. A value-less attribute (`Attr{"x-cloak"}`) is written
// bare; every value is escaped.
struct Attr {
    Attr(std::string_view n) : name(n), bare(true) {}  // NOLINT: braced lists read best
    Attr(std::string_view n, std::string_view v) : name(n), value(v) {}
    std::string_view name;
    std::string_view value;
    bool bare = false;
};
using Attrs = std::initializer_list<Attr>;

// Escapes &, <, >, " and ' so the result is safe both as element text and inside a
// quoted attribute value.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

class Writer {
  public:
    static constexpr std::size_t kDefaultBuffer = 16 * 1024;

    explicit Writer(Sink sink, std::size_t bufferSize = kDefaultBuffer);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Markup as given. Never pass outside text here.
    Writer& Raw(std::string_view markup);
    // Text content, escaped.
    Writer& Text(std::string_view text);
    // A decimal number.
    Writer& Int(std::int64_t value);
    // ` name="value"` with the value escaped (or ` name` for a bare attribute).
    Writer& Attribute(const Attr& attr);

    // <tag attrs...>
    Writer& Open(std::string_view tag, Attrs attrs = {});
    // <tag attrs... more...>: for helpers that add attributes to the caller's.
    Writer& Open(std::string_view tag, Attrs attrs, Attrs more);
    // </tag>
    Writer& Close(std::string_view tag);
    // <tag attrs...>escaped text</tag>
    Writer& Element(std::string_view tag, Attrs attrs, std::string_view text);
    // A void element such as <meta> or <input>: <tag attrs...>
    Writer& Void(std::string_view tag, Attrs attrs = {});

    // Opens an element and closes it when the returned guard goes out of scope.
    class Scope {
      public:
        Scope(Scope&& other) noexcept : w_(other.w_), tag_(other.tag_) { other.w_ = nullptr; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Scope& operator=(Scope&&) = delete;
        ~Scope() {
            if (w_ != nullptr) w_->Close(tag_);
        }

      private:
        friend class Writer;
        Scope(Writer* w, std::string_view tag) : w_(w), tag_(tag) {}
        Writer* w_;
        std::string_view tag_;
    };
    [[nodiscard]] Scope Elem(std::string_view tag, Attrs attrs = {});
    [[nodiscard]] Scope Elem(std::string_view tag, Attrs attrs, Attrs more);

    // Sends the buffered bytes to the sink. Returns the first failure seen so far.
    errors::Status Flush();
    // True once the sink has failed; every later write is dropped.
    bool Failed() const { return err_.has_value(); }
    // The first failure, or success.
    errors::Status Status() const;

  private:
    void put(std::string_view s) {
        if (err_) return;
        if (buf_.size() + s.size() > buf_.capacity()) return putLarge(s);
        buf_.append(s);
        if (buf_.size() >= cap_) flushBuffer();
    }
    void putLarge(std::string_view s);
    void flushBuffer();

    Sink sink_;
    std::string buf_;
    std::size_t cap_;
    std::optional<errors::Error> err_;
};

// A renderable view: writes its markup, in order, into a Writer.
class Component {
  public:
    using Body = std::function<void(const context::Context&, Writer&)>;

    Component() = default;  // renders nothing
    explicit Component(Body body) : body_(std::make_shared<const Body>(std::move(body))) {}

    // Writes the markup into `w` (buffered) without flushing; the way parents embed children.
    void Write(const context::Context& ctx, Writer& w) const {
        if (body_ && !w.Failed()) (*body_)(ctx, w);
    }
    // Writes the markup and flushes it; returns the first write error.
    errors::Status Render(const context::Context& ctx, Writer& w) const {
        Write(ctx, w);
        return w.Flush();
    }

  private:
    std::shared_ptr<const Body> body_;
};

// A sink over anything with `errors::Status Write(std::string_view)`, such as a response writer.
template <class Out>
Sink SinkTo(Out& out) {
    return [&out](std::string_view s) -> errors::Status { return out.Write(s); };
}

// Renders `c` through a buffered writer into `sink`; returns the first write error.
errors::Status Render(const context::Context& ctx, const Component& c, Sink sink);

// Renders into a string; fails only when the component's own writes fail.
errors::Result<std::string> RenderString(const context::Context& ctx, const Component& c);

}  // namespace html
