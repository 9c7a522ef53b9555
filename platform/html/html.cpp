#include "platform/html/html.hpp"

#include <array>
#include <charconv>

namespace html {

namespace {

// What each byte becomes in text and attribute values; empty for bytes copied as they are.
constexpr std::array<std::string_view, 256> kEscapes = [] {
    // Entries not set here stay empty views, which AppendEscaped reads as "copy this byte".
    std::array<std::string_view, 256> t{};
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    t['"'] = "&#34;";
    t['\''] = "&#39;";
    return t;
}();

// The buffer of the thread's last writer, kept for its next one: a page costs no buffer of
// its own. A writer takes it whole and gives it back when it ends.
thread_local std::string spareBuffer;
constexpr std::size_t kLargestSpare = 256 * 1024;

}  // namespace

// Appends to out without clearing it. For a<b it copies the run "a", appends "&lt;", then copies
// the run "b".
void AppendEscaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // Safe bytes go out as one run, not one by one.
        const char* run = p;
        while (p != end && kEscapes[static_cast<unsigned char>(*p)].empty()) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        // The last run reached the end, so there is no byte left to look up.
        if (p == end) break;
        out.append(kEscapes[static_cast<unsigned char>(*p)]);
        ++p;
    }
}

std::string Escape(std::string_view text) {
    std::string out;
    // Leaves an eighth of the length for escapes, which are longer than the bytes they replace;
    // beyond that the string grows as usual.
    out.reserve(text.size() + text.size() / 8);
    AppendEscaped(out, text);
    return out;
}

Writer::Writer(Sink sink, std::size_t bufferSize) : sink_(std::move(sink)), cap_(bufferSize == 0 ? 1 : bufferSize) {
    if (spareBuffer.capacity() >= cap_ + 256) buf_.swap(spareBuffer);
    buf_.reserve(cap_ + 256);
}

Writer::~Writer() {
    if (buf_.capacity() <= spareBuffer.capacity() || buf_.capacity() > kLargestSpare) return;
    buf_.clear();
    buf_.swap(spareBuffer);
}

Writer& Writer::Raw(std::string_view markup) {
    put(markup);
    return *this;
}

Writer& Writer::Text(std::string_view text) {
    if (err_) return *this;
    AppendEscaped(buf_, text);
    if (buf_.size() >= cap_) flushBuffer();
    return *this;
}

Writer& Writer::Int(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 bytes always hold an int64
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return *this;
}

// Only the value is escaped; the name is copied as it stands. A bare attribute is just a space and
// its name.
Writer& Writer::Attribute(const Attr& attr) {
    if (err_) return *this;
    buf_.push_back(' ');
    buf_.append(attr.name);
    if (!attr.bare) {
        buf_.append("=\"");
        AppendEscaped(buf_, attr.value);
        buf_.push_back('"');
    }
    if (buf_.size() >= cap_) flushBuffer();
    return *this;
}

Writer& Writer::Open(std::string_view tag, Attrs attrs) {
    put("<");
    put(tag);
    for (const Attr& a : attrs) Attribute(a);
    put(">");
    return *this;
}

// Writes attrs first, then more, without merging: a name present in both appears twice.
Writer& Writer::Open(std::string_view tag, Attrs attrs, Attrs more) {
    put("<");
    put(tag);
    for (const Attr& a : attrs) Attribute(a);
    for (const Attr& a : more) Attribute(a);
    put(">");
    return *this;
}

// Writes the same start tag as Open; the caller must not add a Close for it.
Writer& Writer::Void(std::string_view tag, Attrs attrs) { return Open(tag, attrs); }

Writer& Writer::Close(std::string_view tag) {
    put("</");
    put(tag);
    put(">");
    return *this;
}

Writer& Writer::Element(std::string_view tag, Attrs attrs, std::string_view text) {
    Open(tag, attrs);
    Text(text);
    return Close(tag);
}

Writer::Scope Writer::Elem(std::string_view tag, Attrs attrs) {
    Open(tag, attrs);
    return Scope(this, tag);
}

Writer::Scope Writer::Elem(std::string_view tag, Attrs attrs, Attrs more) {
    Open(tag, attrs, more);
    return Scope(this, tag);
}

// What does not fit goes out after the buffered bytes, a long run of markup (a part
// rendered once) straight from where it is: the buffer never grows by copying itself.
void Writer::putLarge(std::string_view s) {
    flushBuffer();
    if (err_) return;
    if (s.size() >= cap_) {
        if (auto st = sink_(s); !st) err_ = st.error();
        return;
    }
    buf_.append(s);
}

// The buffer is emptied even when the sink fails, so that output is not retried. The check on err_
// keeps a later failure from replacing the first.
void Writer::flushBuffer() {
    if (err_ || buf_.empty()) return;
    auto st = sink_(buf_);
    buf_.clear();
    if (!st) err_ = st.error();
}

errors::Status Writer::Flush() {
    flushBuffer();
    return Status();
}

errors::Status Writer::Status() const {
    if (err_) return errors::Fail(*err_);
    return {};
}

errors::Status Render(const context::Context& ctx, const Component& c, Sink sink) {
    Writer w(std::move(sink));
    return c.Render(ctx, w);
}

// The sink appends to out, which is declared before the writer and so outlives it. If the
// component fails, the partial text is dropped and only the error is returned.
errors::Result<std::string> RenderString(const context::Context& ctx, const Component& c) {
    std::string out;
    Writer w([&out](std::string_view s) -> errors::Status {
        out.append(s);
        return {};
    });
    if (auto st = c.Render(ctx, w); !st) return errors::Fail(st.error());
    return out;
}

}  // namespace html
