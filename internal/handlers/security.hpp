#pragma once
// Protections every answer carries: the response headers that confine what a page may
// load and who may frame it, and the refusal of state-changing requests sent by other sites.

#include <string>
#include <string_view>
#include <vector>

#include "lib/zorv/server.hpp"
#include "platform/http/http.hpp"

namespace handlers {

struct SecurityHeadersOptions {
    bool HSTS = false;              // the site is served over TLS: tell browsers to keep it so
    bool SelfHostedAssets = false;  // pages load their libraries and font from /static/
};

// The Content-Security-Policy of a page whose inline scripts carry `nonce`: the site
// itself, the pinned library addresses (or only the site when it hosts them) and the web
// font's hosts; no inline script without the nonce, no framing, no plugins.
std::string ContentSecurityPolicy(std::string_view nonce, bool selfHostedAssets);

// Sets the security headers on every answer before the handler runs, and puts a fresh
// nonce and the asset choice into the request context for the page layout.
zorv::Middleware SecurityHeaders(SecurityHeadersOptions options);
// The same headers for the answers the engine gives by itself (a refused request: 400, 408,
// 413, 417, 431), which are plain text: their policy allows nothing at all.
http::Header EngineAnswerHeaders(SecurityHeadersOptions options);

// The origin ("scheme://host[:port]", lower case, default port dropped) of an absolute
// address; empty when it has none.
std::string OriginOf(std::string_view url);

// Whether the request was sent by a page of another site: Sec-Fetch-Site "cross-site" or
// "same-site" (a sibling origin; SameSite cookies do not stop those), or, without that
// header, an Origin header that is not the trusted one. The trusted origin is that of
// `trustedHost` when set, else the request's own Host. Requests with neither header
// (older browsers, curl) are taken as the site's own.
bool FromOtherSite(const http::Request& r, std::string_view trustedHost);

struct CrossSiteOptions {
    std::string TrustedHost;  // base address of the site; empty: the request's Host
    // Paths refused from other sites for every method; other paths only for methods that
    // change state (anything but GET, HEAD and OPTIONS).
    std::vector<std::string> AnyMethodPaths;
};

// Answers a request sent by another site with 403 and the error page when it could change
// state; every other request goes on. Sits inside the authenticator, so the page knows
// the visitor.
zorv::Middleware RefuseCrossSite(zorv::Server& server, CrossSiteOptions options);

}  // namespace handlers
