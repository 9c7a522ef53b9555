#include "internal/handlers/responses.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdint>
#include <utility>

#include "internal/handlers/detail/signin.hpp"
#include "internal/view/layout/flash.hpp"

namespace handlers {

namespace {

void appendEscape(std::string& out, std::uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

// Boost.JSON writes <, > and & and non-ASCII text as they are. Header values are read
// by the browser byte by byte (latin-1), so anything non-ASCII would arrive garbled,
// and the markup characters must not appear raw. Outside strings the encoder writes
// only ASCII punctuation, digits and literals, so every byte rewritten here is inside a string.
std::string asciiOnly(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (std::size_t i = 0; i < json.size();) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c == '<' || c == '>' || c == '&') {
            appendEscape(out, c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; a malformed one becomes U+FFFD.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        std::uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
        bool ok = len != 0 && c < 0xF5 && i + len <= json.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(json[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            appendEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            appendEscape(out, 0xD800 + (cp >> 10));
            appendEscape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            appendEscape(out, cp);
        }
        i += len;
    }
    return out;
}

std::string encode(std::string_view event, boost::json::object payload) {
    try {
        boost::json::object root;
        root[event] = std::move(payload);
        return asciiOnly(boost::json::serialize(root));
    } catch (const std::exception&) {
        // The browser then finds no payload and shows nothing.
        return std::string(event);
    }
}

boost::json::object toJSON(const Notification& n) {
    boost::json::object o;
    o["type"] = n.Type;
    o["title"] = n.Title;
    o["message"] = n.Message;
    return o;
}

boost::json::object toJSON(const ErrorModal& m) {
    boost::json::object o;
    o["code"] = m.Code;
    o["title"] = m.Title;
    o["message"] = m.Message;
    o["details"] = m.Details;
    return o;
}

void notify(http::ResponseWriter& w, NotificationType type, std::string title, std::string message) {
    setHXTrigger(w, "showNotification", Notification{std::move(type), std::move(title), std::move(message)});
}

}  // namespace

std::string hxTriggerValue(std::string_view event, const Notification& payload) {
    return encode(event, toJSON(payload));
}

std::string hxTriggerValue(std::string_view event, const ErrorModal& payload) { return encode(event, toJSON(payload)); }

void setHXTrigger(http::ResponseWriter& w, std::string_view event, const Notification& payload) {
    w.Headers().Set("HX-Trigger", hxTriggerValue(event, payload));
}

void setHXTrigger(http::ResponseWriter& w, std::string_view event, const ErrorModal& payload) {
    w.Headers().Set("HX-Trigger", hxTriggerValue(event, payload));
}

void throwStoreFailure(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, errors::Error err) {
    if (pg::IsConnectionError(err) || context::IsDeadlineExceeded(err)) {
        throwError(server, w, r, 503, std::string(detail::kStoreFailed), std::move(err), zorv::LevelWarn);
        return;
    }
    throwInternalServiceError(server, w, r, std::string(detail::kStoreFailed), std::move(err));
}

void notifySuccess(http::ResponseWriter& w, std::string title, std::string message) {
    notify(w, "success", std::move(title), std::move(message));
}

void notifyWarning(http::ResponseWriter& w, std::string title, std::string message) {
    notify(w, "warning", std::move(title), std::move(message));
}

void notifyInfo(http::ResponseWriter& w, std::string title, std::string message) {
    notify(w, "info", std::move(title), std::move(message));
}

void notifyErrorModal(zorv::Server& server, http::ResponseWriter& w, int status, std::string title, std::string message,
                      std::optional<errors::Error> err) {
    zorv::ZORVError record{
        .StatusCode = status,
        .Message = message,
        .Error = err,
        .Level = "Error",
        .RenderErrorPage = false,
    };
    std::string details;
    record.RequestID = w.Headers().Get(zorv::kRequestIDHeader);  // set first thing by the server's chain
    if (!server.ErrorDetails && status >= 500) {
        // The visitor gets a reference to quote; the details go only to the log entry.
        record.Reference = record.RequestID.empty() ? zorv::NewErrorReference() : record.RequestID;
        details = "ref " + record.Reference;
    } else if (err) {
        details = err->Detailed();
    }
    server.LogError(record);
    // The header has to be in place before the status goes out.
    setHXTrigger(
        w, "showErrorModal",
        ErrorModal{
            .Code = status, .Title = std::move(title), .Message = std::move(message), .Details = std::move(details)});
    w.WriteHeader(status);
}

void notifyInternalServiceError(zorv::Server& server, http::ResponseWriter& w, std::string message,
                                std::optional<errors::Error> err) {
    notifyErrorModal(server, w, 500, "Internal Server Error", std::move(message), std::move(err));
}

void renderPage(http::ResponseWriter& w, const http::Request& r, const html::Component& page) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    // HTMX asking for a page gets its content alone; a boosted link wants the whole document.
    const bool fragment =
        r.method == "GET" && r.header.Get("HX-Request") == "true" && r.header.Get("HX-Boosted") != "true";
    // The answer differs by that header, so caches must keep the two apart.
    w.Headers().Add("Vary", "HX-Request");
    // Fails only once the client is gone.
    (void)html::Render(fragment ? layout::AsFragment(r.ctx) : r.ctx, page, html::SinkTo(w));
}

std::optional<pg::Tx> beginOrAnswer(pg::Pool& pool, const context::Context& ctx, zorv::Server& server,
                                    http::ResponseWriter& w, const http::Request& r) {
    auto begun = pool.Begin(ctx);
    if (!begun) {
        throwInternalServiceError(server, w, r, "Database error", errors::Wrap(begun.error(), "conn.BeginTx"));
        return std::nullopt;
    }
    return std::move(*begun);
}

void refuseUsername(http::ResponseWriter& w, const errors::Error& problem) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write(problem.Message());  // fails only once the client is gone
}

void throwError(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, int status, std::string message,
                errors::Error err, zorv::ErrorLevel level) {
    zorv::ZORVError record{
        .StatusCode = status,
        .Message = std::move(message),
        .Error = std::move(err),
        .Level = std::move(level),
        .RenderErrorPage = true,
    };
    // Our records always carry a status, a message and an error, and the server core
    // answers early requests itself, so a refusal means a broken server.
    if (auto thrown = server.ThrowError(w, r, record); !thrown) server.ThrowFatal(w, thrown.error());
}

void throwInternalServiceError(zorv::Server& server, http::ResponseWriter& w, const http::Request& r,
                               std::string message, errors::Error err) {
    throwError(server, w, r, 500, std::move(message), std::move(err), "Error");
}

void throwForbiddenSecurity(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, std::string message,
                            errors::Error err) {
    throwError(server, w, r, 403, std::move(message), std::move(err), "Warn");
}

void throwUnauthorized(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, std::string message,
                       errors::Error err) {
    throwError(server, w, r, 401, std::move(message), std::move(err), "Debug");
}

void throwNotFound(zorv::Server& server, http::ResponseWriter& w, const http::Request& r, std::string_view path) {
    throwError(server, w, r, 404, fmt::format("The requested resource was not found: {}", path),
               errors::New("Resource not found"), "Debug");
}

}  // namespace handlers
