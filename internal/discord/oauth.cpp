// The OAuth operations of the API client: authorisation link, code exchange, revocation.

#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/discord/client.hpp"
#include "platform/http/form.hpp"

namespace discord {

std::string APIClient::RedirectURI() const { return trustedHost_ + "/" + cfg_->RedirectPath; }

errors::Result<std::string> APIClient::GetOAuthLink(std::string_view state, std::string_view codeChallenge) const {
    if (state.empty()) return errors::Fail(errors::New("state cannot be empty"));
    http::Values q{
        {"response_type", "code"},     {"client_id", cfg_->ClientID},   {"scope", cfg_->OAuthScopes},
        {"state", std::string(state)}, {"redirect_uri", RedirectURI()}, {"prompt", "none"},
    };
    // S256 means the challenge is the base64url-encoded SHA-256 of the verifier. The caller does
    // that hashing and must keep the verifier for AuthorizeWithCode.
    if (!codeChallenge.empty()) {
        q.emplace("code_challenge", std::string(codeChallenge));
        q.emplace("code_challenge_method", "S256");
    }
    return cfg_->WebURL + "/oauth2/authorize?" + http::EncodeQuery(q);
}

namespace {

// The "error" of an OAuth error object (RFC 6749 5.2), when the body is one.
std::optional<std::string> oauthErrorCode(std::string_view body) {
    // With an error_code the parser reports bad JSON through ec instead of throwing, so a
    // plain-text error page just gives nullopt.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const boost::json::value* code = v.get_object().if_contains("error");
    if (code == nullptr || !code->is_string()) return std::nullopt;
    return std::string(code->get_string());
}

}  // namespace

// Client id and secret go into the Basic authorisation header, so callers leave them out of the
// form. `body` must already be form-encoded, and the caller sets the request's context afterwards.
errors::Result<http::ClientRequest> APIClient::newFormRequest(std::string_view path, const std::string& body) const {
    if (cfg_->APIURL.empty()) return errors::Fail(errors::New("discord API URL is empty"));
    http::ClientRequest req;
    req.method = "POST";
    req.url = cfg_->APIURL + std::string(path);
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.SetBasicAuth(cfg_->ClientID, cfg_->ClientSecret);
    req.body = body;
    return req;
}

// Trades a code from the redirect for a Token. When the link carried a challenge, codeVerifier
// must be the text it was made from; an empty one leaves the field out.
errors::Result<Token> APIClient::AuthorizeWithCode(std::string_view code, const context::Context& ctx,
                                                   std::string_view codeVerifier) {
    if (code.empty()) return errors::Fail(errors::New("code cannot be empty"));
    http::Values form{
        {"code", std::string(code)}, {"grant_type", "authorization_code"}, {"redirect_uri", RedirectURI()}};
    if (!codeVerifier.empty()) form.emplace("code_verifier", std::string(codeVerifier));
    auto req = newFormRequest("/api/v10/oauth2/token", http::EncodeQuery(form));
    if (!req) return errors::Fail(errors::Wrap(req.error(), "failed to create request"));
    req->ctx = ctx;

    auto resp = Do(&*req);
    if (!resp) return errors::Fail(errors::Wrap(resp.error(), "failed to execute request"));
    // The whole body arrived with the answer; there is nothing left to read or close.
    if (resp->status != 200) {
        errors::Error err = errors::New(fmt::format("discord API returned status {}: {}", resp->status, resp->body));
        // The payload lets a caller tell "invalid_grant" from other refusals without searching the
        // message. A body such as "upstream" adds no payload.
        if (auto oauthCode = oauthErrorCode(resp->body))
            err = errors::WithPayload(std::move(err), OAuthError{*oauthCode});
        return errors::Fail(std::move(err));
    }
    auto token = ParseToken(resp->body);
    if (!token) return errors::Fail(errors::Wrap(token.error(), "failed to parse token response"));
    return token;
}

// Sends the access token alone. The caller's Token is only read, so its strings remain after a
// successful revocation. Unlike the exchange, a refusal reports the status without the body.
errors::Status APIClient::RevokeToken(const Token* token, const context::Context& ctx) {
    if (token == nullptr) return errors::Fail(errors::New("token cannot be nil"));
    http::Values form{{"token", token->AccessToken}, {"token_type_hint", "access_token"}};
    auto req = newFormRequest("/api/v10/oauth2/token/revoke", http::EncodeQuery(form));
    if (!req) return errors::Fail(errors::Wrap(req.error(), "failed to create request"));
    req->ctx = ctx;

    auto resp = Do(&*req);
    if (!resp) return errors::Fail(errors::Wrap(resp.error(), "failed to execute request"));
    if (resp->status != 200)
        return errors::Fail(errors::New(fmt::format("discord API returned status {}", resp->status)));
    return {};
}

// The session holds its own copy of the header and its own HTTP client, so its calls bypass Do. A
// Token obtained later needs a new session.
errors::Result<OAuthSession> APIClient::NewOAuthSession(const Token& token) const {
    return OAuthSession(cfg_->APIURL, "Bearer " + token.AccessToken, options_.requestTimeout);
}

}  // namespace discord
