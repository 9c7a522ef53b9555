// Error records, the error page and error logging.

#include "lib/zorv/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <random>

#include "lib/zorv/detail/layers.hpp"
#include "lib/zorv/server.hpp"
#include "platform/http/recorder.hpp"

namespace zorv {

namespace {

// Turns a failure record into an HTTP answer and a log entry, and vets the function that builds
// error pages. AddErrorPage tries a candidate against a recorder and stores it in errorPage_ once
// it has produced output. ThrowError then works on its own copy of the record: it fills in the
// ids, sends the status, logs, and only then asks errorPage_ for a body. A page that fails at that
// point is therefore logged, not reported to the caller.
class FuncPage : public ErrorPage {
  public:
    explicit FuncPage(std::function<errors::Status(const context::Context&, http::ResponseWriter&)> fn)
        : fn_(std::move(fn)) {}
    errors::Status Render(const context::Context& ctx, http::ResponseWriter& w) const override { return fn_(ctx, w); }

  private:
    std::function<errors::Status(const context::Context&, http::ResponseWriter&)> fn_;
};

trelk::Level levelOf(const ErrorLevel& level) {
    if (level == LevelDebug) return trelk::Level::Debug;
    if (level == LevelInfo) return trelk::Level::Info;
    if (level == LevelWarn) return trelk::Level::Warn;
    if (level == LevelFatal) return trelk::Level::Fatal;
    if (level == LevelPanic) return trelk::Level::Panic;
    // LevelError has no test of its own: it lands here along with unrecognised text such as "warn"
    // or "".
    return trelk::Level::Error;
}

}  // namespace

std::string NewErrorReference() {
    // Only needs to tell errors apart in the log, not to be unguessable.
    thread_local std::mt19937 gen{std::random_device{}()};
    // Zero padding keeps the width at eight digits: 0x2a gives "0000002a".
    return fmt::format("{:08x}", static_cast<std::uint32_t>(gen()));
}

// `render` must not be empty: it is first called in Render, where an empty std::function throws.
std::shared_ptr<const ErrorPage> MakeErrorPage(
    std::function<errors::Status(const context::Context&, http::ResponseWriter&)> render) {
    return std::make_shared<FuncPage>(std::move(render));
}

errors::Status Server::AddErrorPage(ErrorPageFunc fn) {
    if (!fn) return errors::Fail(errors::New("No error page function provided"));
    http::ResponseRecorder rec;
    http::Request req = http::NewRequest("GET", "/");
    req.ctx = context::Background();

    // The trial record carries only a status, so `fn` must cope with an empty Message and no
    // Error.
    ZORVError probe;
    probe.StatusCode = 500;
    auto page = fn(probe);
    if (!page) return errors::Fail(errors::Wrap(page.error(), "An error occured when trying to get the error page"));
    if (*page == nullptr) {
        return errors::Fail(
            errors::Wrap(errors::New("no page returned"), "An error occured when trying to get the error page"));
    }
    if (auto st = (*page)->Render(req.ctx, rec); !st) {
        return errors::Fail(errors::Wrap(st.error(), "An error occured when trying to render the error page"));
    }
    // One header field or one body byte is enough to pass; setting only a status is not.
    if (rec.Headers().Fields().empty() && rec.body.empty()) {
        return errors::Fail(
            errors::New("Render method of the error page did not write anything to the response writer"));
    }
    // Reached only after every check, so a refused function leaves the earlier one in place.
    errorPage_ = std::move(fn);
    return {};
}

// Fails only on the three checks below, before anything is written, so the caller can still answer
// the request itself.
errors::Status Server::ThrowError(http::ResponseWriter& w, const http::Request& r, const ZORVError& record) const {
    if (record.StatusCode <= 0) return errors::Fail(errors::New("ZORVError.StatusCode cannot be 0."));
    if (record.Message.empty()) return errors::Fail(errors::New("ZORVError.Message cannot be empty"));
    if (!record.Error) return errors::Fail(errors::New("ZORVError.Error cannot be nil"));
    auto log = Logger();
    if (!serving_) {
        // Called outside serving (no request can come before Start): a plain 500
        // rather than taking the process down.
        w.WriteHeader(500);
        if (log) {
            log->Error()
                .Str("record", record.Message)
                .Err(*record.Error)
                .Msg("ThrowError called before server started");
        }
        return {};
    }

    ZORVError shown = record;
    shown.RequestID = RequestID(r);
    // With details off, a 503 for request "abc" gets the reference "abc"; a 404 gets none, and a
    // reference set by the caller is kept.
    if (!ErrorDetails && shown.StatusCode >= 500 && shown.Reference.empty()) {
        // The request id is what the visitor, the proxy's log and ours all have.
        shown.Reference = shown.RequestID.empty() ? NewErrorReference() : shown.RequestID;
    }
    if (errorModal_ && record.RenderErrorPage && shown.StatusCode >= 500 && r.header.Get("HX-Request") == "true") {
        // htmx swaps no error answer in: the page would never be seen, the modal is.
        errorModal_(w, shown);
        w.WriteHeader(shown.StatusCode);
        LogError(shown);
        return {};
    }
    w.WriteHeader(shown.StatusCode);
    LogError(shown);

    if (!errorPage_) {
        if (log) log->Debug().Ctx(r.ctx).Msg("No error page provided");
        return {};
    }
    if (!record.RenderErrorPage) {
        if (log) log->Debug().Ctx(r.ctx).Msg("Error page specified not to render");
        return {};
    }
    if (log) log->Debug().Ctx(r.ctx).Msg("Error page rendering");
    auto page = errorPage_(shown);
    // The order matters: `*page` may be read only when the result holds a value. A null page is
    // logged without a cause, as there is no error to attach.
    if (!page || *page == nullptr) {
        if (log) {
            auto ev = log->Error();
            ev.Ctx(r.ctx);
            if (!page) ev.Err(page.error());
            ev.Msg("Failed to get a valid error page");
        }
        return {};
    }
    if (auto st = (*page)->Render(r.ctx, w); !st) {
        if (log) log->Error().Ctx(r.ctx).Err(st.error()).Msg("Failed to render error page");
    }
    return {};
}

// The status is written first because logging at the fatal level may not return.
void Server::ThrowFatal(http::ResponseWriter& w, std::optional<errors::Error> err) const {
    w.WriteHeader(500);
    LogFatal(std::move(err));
}

void Server::LogError(const ZORVError& record) const {
    auto log = Logger();
    // Without a logger the record is dropped here, whereas LogFatal falls back to say().
    if (!log) return;
    auto ev = log->WithLevel(levelOf(record.Level));
    if (!record.Reference.empty()) ev.Str("ref", record.Reference);
    if (!record.RequestID.empty()) ev.Str("request_id", record.RequestID);
    ev.Err(record.Error).Msg(record.Message);
}

void Server::LogFatal(std::optional<errors::Error> err) const {
    // A missing error is replaced, so both the log entry and the fallback line below have a
    // message to show.
    errors::Error e = err ? *err : errors::New("LogFatal was called with a nil error");
    auto log = Logger();
    if (log) {
        log->Fatal().Err(e).Msg("A fatal error has occured");
        return;
    }
    say(fmt::format("FATAL - {}: {}", "A fatal error has occured", e.Message()));
}

}  // namespace zorv
