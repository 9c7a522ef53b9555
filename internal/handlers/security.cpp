/*
 * Gives each response a content policy with a fresh nonce and turns away requests that other sites
 * could use to change state. The header middleware draws the nonce, writes it into the policy and
 * passes the same value down in the request context, so that inline code on the page can match the
 * header. The cross-site middleware reduces addresses to origins, compares them, and either
 * answers 403 or calls the next handler. For a refusal to carry the policy as well, the header
 * middleware has to be wrapped outside it.
 */
#include "internal/handlers/security.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/handlers/responses.hpp"
#include "internal/view/layout/layout.hpp"
#include "pkg/contexts/contexts.hpp"
#include "pkg/oauth/base64url.hpp"

namespace handlers {

namespace {

// Taking unsigned char matters: std::tolower is undefined for negative values, which bytes from
// 0x80 up would be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Lists the harmless methods rather than the dangerous ones, so an unknown method, or "get" in
// lower case, counts as changing state.
bool changesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// The policy around its nonce, built once: what comes before, between and after its two places.
struct PolicyAroundNonce {
    std::string before, between, after;

    // The nonce goes in verbatim, so it must hold no quote, space or semicolon; base64url text
    // meets that.
    std::string With(std::string_view nonce) const {
        std::string out;
        out.reserve(before.size() + between.size() + after.size() + 2 * nonce.size());
        out.append(before).append(nonce).append(between).append(nonce).append(after);
        return out;
    }
};

// The pieces are cut inside the quotes: one ends in 'nonce- and the next begins with the closing
// quote. With self-hosted assets and nonce abc the joined text reads "script-src 'self'
// 'nonce-abc' 'unsafe-eval'; style-src 'self' 'nonce-abc'; font-src 'self'".
PolicyAroundNonce policyAroundNonce(bool selfHostedAssets) {
    std::string scripts = "'self'";
    std::string styles = "'self'";
    std::string fonts = "'self'";
    if (!selfHostedAssets) {
        // Exact addresses: a path that does not end in "/" matches only that file.
        for (const layout::Library* lib : layout::kLibraries)
            fmt::format_to(std::back_inserter(scripts), " {}", lib->CDN);
        fmt::format_to(std::back_inserter(styles), " {}", layout::kFontStylesHost);
        fmt::format_to(std::back_inserter(fonts), " {}", layout::kFontFilesHost);
    }
    // Alpine evaluates its attribute expressions with the Function constructor; its
    // eval-free build accepts only property names and calls, not the expressions the
    // pages use, so the standard build needs 'unsafe-eval'. Inline code still needs the nonce.
    return {
        .before = fmt::format("default-src 'self'; script-src {} 'nonce-", scripts),
        .between = fmt::format("' 'unsafe-eval'; style-src {} 'nonce-", styles),
        .after = fmt::format("'; font-src {}; img-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
                             "form-action 'self'; frame-ancestors 'none'",
                             fonts),
    };
}

}  // namespace

std::string ContentSecurityPolicy(std::string_view nonce, bool selfHostedAssets) {
    return policyAroundNonce(selfHostedAssets).With(nonce);
}

namespace {
void setFixedHeaders(http::Header& h, const SecurityHeadersOptions& options) {
    h.Set("X-Frame-Options", "DENY");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    // The max-age is 365 days in seconds. A browser that has seen this header insists on HTTPS for
    // that long, subdomains included, so it is sent only when the option is on.
    if (options.HSTS) h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}
}  // namespace

http::Header EngineAnswerHeaders(SecurityHeadersOptions options) {
    http::Header h;
    // frame-ancestors is spelled out because default-src does not cover it.
    h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    setFixedHeaders(h, options);
    return h;
}

zorv::Middleware SecurityHeaders(SecurityHeadersOptions options) {
    // The policy pieces are built once per middleware and captured by value, leaving only the
    // nonce to be joined in per request.
    return [options, policy = policyAroundNonce(options.SelfHostedAssets)](http::Handler next) -> http::Handler {
        return [options, policy, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
            std::array<std::uint8_t, 16> random;
            // Without random bytes the request ends in a 500 and the handler never runs, as a page
            // with a guessable nonce would lose the protection against injected scripts.
            if (!oauth::FillFromReserve(random)) {
                http::Error(w, "Internal Server Error", 500);
                return;
            }
            std::string nonce = oauth::EncodeBase64URL(random);
            http::Header& h = w.Headers();
            // Headers must be set before next runs, since the handler may send the status. The
            // nonce is also moved away two steps below, so the policy has to be joined first.
            h.Set("Content-Security-Policy", policy.With(nonce));
            setFixedHeaders(h, options);
            context::Context ctx = contexts::WithCSPNonce(r.ctx, std::move(nonce));
            ctx = contexts::WithSelfHostedAssets(ctx, options.SelfHostedAssets);
            next(w, r.WithContext(std::move(ctx)));
        };
    };
}

std::string OriginOf(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return "";
    std::string scheme = lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    std::string host = lower(rest.substr(0, rest.find_first_of("/?#")));
    // An "@" means user information precedes the host, which a plain origin never has, so the
    // address is rejected rather than taken apart.
    if (host.empty() || host.find('@') != std::string::npos) return "";
    if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
    if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
    return scheme + "://" + host;
}

bool FromOtherSite(const http::Request& r, std::string_view trustedHost) {
    // When present, this header decides alone and Origin is not consulted. An empty or unknown
    // value counts as another site.
    if (r.header.Has("Sec-Fetch-Site")) {
        std::string site = lower(r.header.Get("Sec-Fetch-Site"));
        // "same-origin", or "none" for what the visitor typed or bookmarked.
        return site != "same-origin" && site != "none";
    }
    if (!r.header.Has("Origin")) return false;
    std::string origin = OriginOf(r.header.Get("Origin"));  // "null" and junk give ""
    if (origin.empty()) return true;
    // The trusted address needs its scheme: without "://" its origin is empty, equals no sender's
    // origin, and each request judged by Origin is refused.
    if (!trustedHost.empty()) return origin != OriginOf(trustedHost);
    // No configured address: the host the request was sent to, over either scheme.
    std::string host = lower(r.host);
    return origin != OriginOf("http://" + host) && origin != OriginOf("https://" + host);
}

zorv::Middleware RefuseCrossSite(zorv::Server& server, CrossSiteOptions options) {
    // The server is held by reference and must outlive the handlers built here; the options are
    // copied into each one.
    return [&server, options = std::move(options)](http::Handler next) -> http::Handler {
        return [&server, options, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
            // Paths are compared whole, so a listed path does not cover those beneath it.
            bool guarded = changesState(r.method) ||
                           std::ranges::find(options.AnyMethodPaths, r.url.path) != options.AnyMethodPaths.end();
            if (guarded && FromOtherSite(r, options.TrustedHost)) {
                throwForbiddenSecurity(
                    server, w, r, "This request came from another site and was refused.",
                    errors::New(fmt::format("cross-site request refused: {} {} origin=\"{}\" sec-fetch-site=\"{}\"",
                                            r.method, r.url.path, r.header.Get("Origin"),
                                            r.header.Get("Sec-Fetch-Site"))));
                return;
            }
            next(w, r);
        };
    };
}

}  // namespace handlers
