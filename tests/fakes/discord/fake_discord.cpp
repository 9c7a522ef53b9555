/*
 * Plays Discord's OAuth endpoints over plain HTTP, so that tests can sign a user in and then make
 * a route fail, stall or limit its rate on purpose. Start binds the address and serves on a thread
 * of its own. Serve records each matched request, takes the next queued fault for its route,
 * counts it against the rate window and then hands it to the route's handler. A code from the
 * authorise step is exchanged for tokens, and the access token then names the user until it is
 * revoked. Handlers, control requests and direct calls from a test share one State behind one
 * mutex.
 */
#include "tests/fakes/discord/fake_discord.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <random>

#include "platform/encoding/encoding.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/html/html.hpp"
#include "platform/http/form.hpp"
#include "platform/http/server.hpp"

namespace fakediscord {

namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;

std::string_view RouteName(Route route) {
    switch (route) {
        case Route::Authorize:
            return "authorize";
        case Route::Token:
            return "token";
        case Route::Revoke:
            return "revoke";
        case Route::User:
            return "user";
    }
    return "";
}

// Compares against RouteName, so the two directions cannot drift apart. A new route must also join
// this list, or its name will not parse. An empty or unknown name gives nullopt.
std::optional<Route> ParseRoute(std::string_view name) {
    for (Route r : {Route::Authorize, Route::Token, Route::Revoke, Route::User}) {
        if (RouteName(r) == name) return r;
    }
    return std::nullopt;
}

// A missing field and an empty one both come back as an empty string, so the handlers treat them
// alike.
std::string Received::Form(std::string_view key) const {
    auto it = form.find(std::string(key));
    return it == form.end() ? std::string() : it->second;
}

namespace {

// What a code stands for between the authorise step and the exchange. The token request must
// repeat redirectURI exactly, and scope is what the token answer reports.
struct Issued {
    std::string userID;
    std::string redirectURI;
    std::string scope;
    std::string challenge;  // PKCE S256 challenge; empty when the authorisation sent none
};

// The scopes Discord knows, as far as a site of this kind may ask for them.
bool knownScope(std::string_view scope) {
    // Names must match whole and in the same case: "guilds" passes on its own entry, not as a
    // prefix of "guilds.join".
    for (std::string_view known : {"identify", "email", "connections", "guilds", "guilds.join", "guilds.members.read",
                                   "gdm.join", "openid", "role_connections.write"}) {
        if (scope == known) return true;
    }
    return false;
}

// base64url (unpadded) of the SHA-256 of a PKCE verifier.
std::string s256(std::string_view verifier) {
    // SHA-256 gives 32 bytes, which become 43 base64url characters without padding, the form in
    // which a client sends its S256 challenge.
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return encoding::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// A revoked grant stays in the map with its flag set, which is how a second revocation of the same
// token is told from the first.
struct Granted {
    std::string userID;
    std::string scope;
    bool revoked = false;
};

// A fixed window of requests on one route. While used is 0 the window has not begun, and start
// means nothing yet.
struct Window {
    SteadyClock::time_point start{};
    int used = 0;
};

std::string bucketOf(Route route) {
    // Discord's bucket identifiers are opaque hashes; fixed ones per route do here.
    switch (route) {
        case Route::Authorize:
            return "a1f0c3d9e8b7a6c5d4e3f2a1b0c9d8e7";
        case Route::Token:
            return "0a3ce8f5b2d14e6f9c7a1b3d5e7f9a2c";
        case Route::Revoke:
            return "7d2e9f4a1c6b3e8d5f0a2c4e6b8d0f1a";
        case Route::User:
            return "b4e6d8f0a2c4e6b8d0f2a4c6e8b0d2f4";
    }
    return "";
}

// Fixed to three decimals, so 1.5 becomes "1.500".
std::string secondsText(double s) { return fmt::format("{:.3f}", s); }

void writeJSON(http::ResponseWriter& w, int status, const json::value& v) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(json::serialize(v));
}

// The title is escaped here but bodyHTML goes in as it is, so callers must escape whatever they
// put into it from users or the request. The doubled braces in the style rule are how fmt writes
// single ones.
void writePage(http::ResponseWriter& w, int status, std::string_view title, std::string_view bodyHTML) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(
        fmt::format("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>{}</title>"
                    // Links big enough to hit with a finger (24 px at least).
                    "<style>li a{{display:inline-block;min-height:24px;padding:8px 0}}</style></head>\n"
                    "<body>\n<main>\n<h1>{}</h1>\n{}\n</main>\n</body></html>\n",
                    html::Escape(title), html::Escape(title), bodyHTML));
}

}  // namespace

// Everything here is guarded by mu. newSecret and findUser do not lock, so their callers must
// already hold it; the mutex is not recursive, and locking inside them would hang.
struct Server::State {
    mutable std::mutex mu;
    std::vector<User> users;
    // An index rather than a pointer, because users may reallocate when AddUser appends. Users are
    // replaced or added but not removed, so it stays in range.
    std::size_t defaultUser = 0;
    std::map<std::string, Issued> codes;
    std::map<std::string, Granted> access;
    std::map<std::string, std::string> refresh;  // refresh token -> access token
    std::vector<std::string> revoked;
    // Faults queue per route and are used up from the front, so they strike in the order in which
    // they were added.
    std::map<Route, std::deque<Fault>> faults;
    std::map<Route, std::vector<Received>> received;
    std::map<Route, Window> windows;
    // Each draw changes the generator, one more reason why newSecret needs mu held.
    std::mt19937_64 rng{std::random_device{}()};
    std::string issuer;  // sent as "iss" with every authorisation answer

    // Letters and digits only, 62 in all, so a code or token passes through a URL or a header
    // unchanged.
    std::string newSecret(std::size_t chars) {
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (std::size_t i = 0; i < chars; ++i) out += alphabet[rng() % alphabet.size()];
        return out;
    }
    // Accepts an ID or a username, and the first match in list order wins. The pointer leads into
    // users, so it must not outlive the lock.
    const User* findUser(std::string_view key) const {
        for (const User& u : users) {
            if (u.ID == key || u.Username == key) return &u;
        }
        return nullptr;
    }
};

Server::Server(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
    // Reads options_ rather than the parameter, which has been moved from by now. No lock is
    // needed, as the serving thread does not exist yet.
    state_->users = options_.users;
    if (state_->users.empty()) {
        // With no users configured, three are provided and the first is the default. The third has
        // no global name, which handleUser reports as null.
        state_->users = {
            {"100000000000000001", "ferris", "Ferris Crab", "ferris@example.test"},
            {"100000000000000002", "marlow", "Marlow", "marlow@example.test"},
            {"100000000000000003", "quill", "", "quill@example.test"},
        };
    }
}

errors::Result<std::unique_ptr<Server>> Server::Start(Options options) {
    std::unique_ptr<Server> s(new Server(std::move(options)));
    http::ServerOptions so;
    so.addr = s->options_.listen;
    // The handler keeps a bare pointer. That holds because the Server lives on the heap: handing
    // the unique_ptr to the caller does not move the object.
    Server* self = s.get();
    so.handler = [self](http::ResponseWriter& w, const http::Request& r) { self->Serve(w, r); };
    so.readHeaderTimeout = std::chrono::seconds(10);
    so.idleTimeout = std::chrono::seconds(30);
    s->http_ = std::make_unique<http::Server>(std::move(so));
    // On failure the Server is destroyed on the way out; its thread was never started, so Stop has
    // nothing to join.
    if (auto st = s->http_->Listen(); !st) return errors::Fail(errors::Wrap(st.error(), "fake discord listen"));
    // The address is read after Listen has succeeded, and it becomes both the URL given to tests
    // and the issuer.
    s->url_ = "http://" + s->http_->Addr();
    {
        std::lock_guard lock(s->state_->mu);
        s->state_->issuer = s->url_;
    }
    // Started last, so that url_ and the issuer are in place before the first request is handled.
    s->serving_ = std::thread([self] { (void)self->http_->Serve(); });
    return s;
}

Server::~Server() { Stop(); }

// Closing comes first so that Serve returns and the join can finish. A std::thread destroyed while
// still joinable would end the program. After one join the thread is no longer joinable, so the
// destructor may call this again.
void Server::Stop() {
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
}

std::string Server::URL() const { return url_; }

void Server::AddFault(Route route, Fault fault) {
    // Serve applies a queued fault before it lowers the count, so a count of 0 let in here would
    // still hit one request.
    if (fault.count <= 0) return;
    std::lock_guard lock(state_->mu);
    state_->faults[route].push_back(std::move(fault));
}

// Without retryAfter the 429 carries no Retry-After header. Two of these followed by one FailNext
// on the same route give 429, 429 and then the chosen status.
void Server::RateLimitNext(Route route, int count, std::optional<std::string> retryAfter) {
    Fault f;
    f.kind = Fault::Kind::RateLimited;
    f.count = count;
    f.retryAfter = std::move(retryAfter);
    AddFault(route, std::move(f));
}

// The body is sent untouched and labelled as JSON, whether or not it parses.
void Server::FailNext(Route route, int count, int status, std::string body) {
    Fault f;
    f.kind = Fault::Kind::Status;
    f.count = count;
    f.status = status;
    f.body = std::move(body);
    AddFault(route, std::move(f));
}

void Server::NotJSONNext(Route route, int count) {
    Fault f;
    f.kind = Fault::Kind::NotJSON;
    f.count = count;
    AddFault(route, std::move(f));
}

// A delayed request is not failed: after the wait it gets the answer it would have had without the
// fault.
void Server::DelayNext(Route route, int count, std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Fault::Kind::Delay;
    f.count = count;
    f.delay = delay;
    AddFault(route, std::move(f));
}

// A known ID is replaced in its old place, so the default index still points at the same user.
// Codes and tokens hold the ID, not the user's data, so those already issued show the new details.
void Server::AddUser(User user, bool makeDefault) {
    std::lock_guard lock(state_->mu);
    for (std::size_t i = 0; i < state_->users.size(); ++i) {
        if (state_->users[i].ID == user.ID) {
            state_->users[i] = std::move(user);
            if (makeDefault) state_->defaultUser = i;
            return;
        }
    }
    state_->users.push_back(std::move(user));
    if (makeDefault) state_->defaultUser = state_->users.size() - 1;
}

// Clears faults, recorded requests and rate windows. Users, codes, tokens and the list of revoked
// tokens survive, so a session begun before the reset still works.
void Server::Reset() {
    std::lock_guard lock(state_->mu);
    state_->faults.clear();
    state_->received.clear();
    state_->windows.clear();
}

// Returns a copy, so the caller can read it while more requests arrive. It includes requests
// answered by a fault and those still waiting in a delay, since Serve records before either.
std::vector<Received> Server::Requests(Route route) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->received.find(route);
    return it == state_->received.end() ? std::vector<Received>{} : it->second;
}

// These are access tokens, even where the site sent the refresh token to be revoked.
std::vector<std::string> Server::Revoked() const {
    std::lock_guard lock(state_->mu);
    return state_->revoked;
}

// Skips the authorise page. The empty challenge means that handleToken will not ask for a
// code_verifier.
std::string Server::IssueCode(const std::string& userID, const std::string& redirectURI) {
    std::lock_guard lock(state_->mu);
    std::string code = state_->newSecret(30);
    state_->codes[code] = Issued{userID, redirectURI, "identify email", ""};
    return code;
}

// As above, but the exchange then succeeds only with the verifier whose S256 hash equals
// codeChallenge.
std::string Server::IssueCode(const std::string& userID, const std::string& redirectURI,
                              const std::string& codeChallenge) {
    std::lock_guard lock(state_->mu);
    std::string code = state_->newSecret(30);
    state_->codes[code] = Issued{userID, redirectURI, "identify email", codeChallenge};
    return code;
}

namespace {

// References to what Serve holds for one request, so a Ctx must not outlive that call. It is built
// without the lock; each handler takes mu itself.
struct Ctx {
    Server::State& st;
    const Options& opt;
    http::ResponseWriter& w;
    const http::Request& r;
    const Received& rec;
};

// True when the Basic credentials are the client's; answers 401 otherwise.
bool checkClient(Ctx& c) {
    std::string auth = c.r.header.Get("Authorization");
    // Starts out as a failure, so a missing header, another scheme and undecodable base64 all end
    // in the same 401.
    errors::Result<std::string> creds = errors::Fail(errors::New("no basic credentials"));
    if (auth.size() > 6 && auth.compare(0, 6, "Basic ") == 0)
        creds = encoding::Base64Decode(std::string_view(auth).substr(6));
    if (!creds || *creds != c.opt.clientID + ":" + c.opt.clientSecret) {
        writeJSON(c.w, 401, json::object{{"error", "invalid_client"}});
        return false;
    }
    return true;
}

bool checkForm(Ctx& c) {
    std::string ct = c.r.header.Get("Content-Type");
    // A prefix test, so a value with "; charset=UTF-8" after it passes too.
    if (ct.rfind("application/x-www-form-urlencoded", 0) != 0) {
        writeJSON(c.w, 400,
                  json::object{{"error", "invalid_request"}, {"error_description", "expected a urlencoded form body"}});
        return false;
    }
    return true;
}

// A plus that is still there after parsing counts as a separator: "identify+email" becomes
// "identify email".
std::string normaliseScope(std::string scope) {
    for (char& ch : scope) {
        if (ch == '+') ch = ' ';
    }
    return scope;
}

// Runs once or twice for a sign-in. With prompt set and no user given it answers with a list of
// users, whose links repeat the request with user= added; the second pass issues the code. Until
// client, redirect and state have been checked, errors are shown as a page, because there is no
// accepted address to send them to.
void handleAuthorize(Ctx& c, bool prompt) {
    const std::string clientID = c.rec.Form("client_id");
    const std::string responseType = c.rec.Form("response_type");
    const std::string redirectURI = c.rec.Form("redirect_uri");
    const std::string state = c.rec.Form("state");
    const std::string scope = c.rec.Form("scope");
    if (clientID != c.opt.clientID) return writePage(c.w, 400, "Unknown application", "<p>Invalid client_id.</p>");
    if (responseType != "code") {
        return writePage(c.w, 400, "Unsupported response type", "<p>response_type must be code.</p>");
    }
    // With no redirectURI configured, whatever non-empty address the request names is accepted;
    // otherwise it must match exactly.
    if (redirectURI.empty() || (!c.opt.redirectURI.empty() && redirectURI != c.opt.redirectURI)) {
        return writePage(c.w, 400, "Invalid redirect", "<p>Invalid OAuth2 redirect_uri.</p>");
    }
    if (state.empty()) return writePage(c.w, 400, "Missing state", "<p>The state parameter is required.</p>");
    const std::string challenge = c.rec.Form("code_challenge");
    // A challenge without a method is refused as well, since an empty method is not "S256".
    if (!challenge.empty() && c.rec.Form("code_challenge_method") != "S256") {
        return writePage(c.w, 400, "Invalid code challenge", "<p>code_challenge_method must be S256.</p>");
    }

    // Held to the end of the function: sendBack reads the issuer, and the user pointer below leads
    // into the guarded list.
    std::lock_guard lock(c.st.mu);
    // Errors past this point go back to the site, as RFC 6749 4.1.2.1 has them.
    auto sendBack = [&](std::string_view query) {
        // Joins with "&" when the redirect address already has a query, so "/cb?a=1" becomes
        // "/cb?a=1&code=...". The query passed in must already be escaped.
        std::string location = redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&") +
                               std::string(query) + "&state=" + http::QueryEscape(state) +
                               "&iss=" + http::QueryEscape(c.st.issuer);
        c.w.Headers().Set("Location", location);
        c.w.Headers().Set("Content-Type", "text/html; charset=utf-8");
        c.w.WriteHeader(302);
        (void)c.w.Write("<a href=\"" + html::Escape(location) + "\">Found</a>.\n");
    };
    const std::string scopes = normaliseScope(scope);
    bool identify = false;
    // For "identify email", 14 characters long, the parts are 0 to 8 and 9 to 14; then i becomes
    // 15 and the loop ends. Doubled spaces give empty parts, which are skipped. An empty scope
    // makes one pass and leaves identify false.
    for (std::size_t i = 0; i <= scopes.size();) {
        std::size_t end = std::min(scopes.find(' ', i), scopes.size());
        std::string_view one = std::string_view(scopes).substr(i, end - i);
        if (!one.empty() && !knownScope(one)) return sendBack("error=invalid_scope");
        identify = identify || one == "identify";
        i = end + 1;
    }
    // Known scopes are not enough by themselves: "email" without "identify" is sent back as
    // invalid_scope.
    if (!identify) return sendBack("error=invalid_scope");
    // The visitor pressed Cancel on the consent screen.
    if (!c.rec.Form("deny").empty()) return sendBack("error=access_denied");

    std::string userKey = c.rec.Form("user");
    if (userKey.empty() && prompt) {
        std::string items;
        for (std::size_t i = 0; i < c.st.users.size(); ++i) {
            const User& u = c.st.users[i];
            // The whole original query is repeated, so state, scope and the code challenge reach
            // the second pass unchanged. The link is escaped for HTML afterwards because it
            // contains "&".
            std::string target = "/oauth2/authorize?" + c.r.url.rawQuery + "&user=" + http::QueryEscape(u.ID);
            items += fmt::format("<li><a href=\"{}\"{}>{}{}</a></li>\n", html::Escape(target),
                                 i == c.st.defaultUser ? " id=\"default\" autofocus" : "", html::Escape(u.Username),
                                 i == c.st.defaultUser ? " (default)" : "");
        }
        return writePage(c.w, 200, "Sign in to the fake Discord", "<p>Pick a user:</p>\n<ul>\n" + items + "</ul>");
    }
    // No user named and no prompt means the default user is signed in at once, which lets a test
    // go through without a page.
    const User* user =
        userKey.empty() ? (c.st.users.empty() ? nullptr : &c.st.users[c.st.defaultUser]) : c.st.findUser(userKey);
    if (user == nullptr) return writePage(c.w, 400, "Unknown user", "<p>No such user.</p>");

    std::string code = c.st.newSecret(30);
    // Keeps the scopes with their separators normalised, and the challenge, empty if none was
    // sent, for handleToken to check.
    c.st.codes[code] = Issued{user->ID, redirectURI, scopes, challenge};
    sendBack("code=" + http::QueryEscape(code));
}

// Trades a code for tokens. The client and the form are checked before the lock is taken, and each
// check writes its own error answer, so a false result needs nothing more than a return.
void handleToken(Ctx& c) {
    if (!checkClient(c) || !checkForm(c)) return;
    if (c.rec.Form("grant_type") != "authorization_code") {
        return writeJSON(c.w, 400, json::object{{"error", "unsupported_grant_type"}});
    }
    std::lock_guard lock(c.st.mu);
    auto it = c.st.codes.find(c.rec.Form("code"));
    if (it == c.st.codes.end()) {
        return writeJSON(
            c.w, 400, json::object{{"error", "invalid_grant"}, {"error_description", "Invalid \"code\" in request."}});
    }
    // Comes before the erase, so an exchange that names the wrong redirect_uri leaves the code in
    // place.
    if (it->second.redirectURI != c.rec.Form("redirect_uri")) {
        return writeJSON(
            c.w, 400,
            json::object{{"error", "invalid_grant"}, {"error_description", "Invalid \"redirect_uri\" in request."}});
    }
    // Copied because erase invalidates the iterator. From here the code is spent, even if the
    // verifier below is wrong, and a second exchange gets invalid_grant.
    Issued issued = it->second;
    c.st.codes.erase(it);
    // A code issued with a challenge needs the verifier that hashes to it.
    if (!issued.challenge.empty()) {
        const std::string verifier = c.rec.Form("code_verifier");
        if (verifier.empty() || s256(verifier) != issued.challenge) {
            return writeJSON(c.w, 400,
                             json::object{{"error", "invalid_grant"},
                                          {"error_description", "Invalid \"code_verifier\" in request."}});
        }
    }
    std::string access = c.st.newSecret(30);
    std::string refresh = c.st.newSecret(30);
    // The scope granted at authorisation carries over, whatever the token request itself may say.
    c.st.access[access] = Granted{issued.userID, issued.scope, false};
    c.st.refresh[refresh] = access;
    // 604800 seconds is seven days. The figure is only reported: a Granted holds no time, and
    // handleUser looks at revocation, not age.
    writeJSON(c.w, 200,
              json::object{{"token_type", "Bearer"},
                           {"access_token", access},
                           {"expires_in", 604800},
                           {"refresh_token", refresh},
                           {"scope", issued.scope}});
}

void handleRevoke(Ctx& c) {
    if (!checkClient(c) || !checkForm(c)) return;
    std::string token = c.rec.Form("token");
    if (token.empty()) return writeJSON(c.w, 400, json::object{{"error", "invalid_request"}});
    std::lock_guard lock(c.st.mu);
    // Either kind of token may be sent. A refresh token is first turned into the access token
    // issued with it, so both ways end the same grant.
    std::string access = token;
    if (auto r = c.st.refresh.find(token); r != c.st.refresh.end()) access = r->second;
    // Like Discord, an unknown token is not an error.
    if (auto a = c.st.access.find(access); a != c.st.access.end() && !a->second.revoked) {
        // Guarded by the revoked test above, so revoking twice lists the token once and both calls
        // answer 200.
        a->second.revoked = true;
        c.st.revoked.push_back(access);
    }
    writeJSON(c.w, 200, json::object{});
}

void handleUser(Ctx& c) {
    std::string auth = c.r.header.Get("Authorization");
    std::lock_guard lock(c.st.mu);
    const User* user = nullptr;
    if (auth.rfind("Bearer ", 0) == 0) {
        // Position 7 is just past "Bearer ". The user is looked up anew on each request, so a
        // change made through AddUser shows at once.
        auto it = c.st.access.find(auth.substr(7));
        if (it != c.st.access.end() && !it->second.revoked) user = c.st.findUser(it->second.userID);
    }
    // A missing header, an unknown or revoked token and a user who is not in the list all get this
    // same answer.
    if (user == nullptr) return writeJSON(c.w, 401, json::object{{"message", "401: Unauthorized"}, {"code", 0}});
    json::object o{{"id", user->ID},
                   {"username", user->Username},
                   {"avatar", nullptr},
                   {"discriminator", "0"},
                   {"public_flags", 0},
                   {"flags", 0},
                   {"banner", nullptr},
                   {"accent_color", nullptr},
                   {"global_name", user->GlobalName.empty() ? json::value(nullptr) : json::value(user->GlobalName)},
                   {"mfa_enabled", false},
                   {"locale", "en-US"},
                   {"premium_type", 0},
                   {"email", user->Email},
                   {"verified", true}};
    writeJSON(c.w, 200, o);
}

json::value receivedJSON(const Received& r) {
    json::object form;
    for (const auto& [k, v] : r.form) {
        // Keeps the first value of a repeated key, where plain assignment would leave the last.
        // The raw query and body are in the answer too, so repeats can still be seen there.
        if (!form.contains(k)) form[k] = v;
    }
    return json::object{{"method", r.method},
                        {"path", r.path},
                        {"query", r.rawQuery},
                        {"body", r.body},
                        {"authorization", r.header.Get("Authorization")},
                        {"content_type", r.header.Get("Content-Type")},
                        {"form", form}};
}

// Text that is empty, not a number or too large for an int gives the fallback. std::stoi stops at
// the first non-digit, so "20x" reads as 20.
int toInt(const std::string& s, int fallback) {
    try {
        return s.empty() ? fallback : std::stoi(s);
    } catch (...) {
        return fallback;
    }
}

}  // namespace

// The HTTP form of the control interface, for tests that run the executable:
//   POST /_fake/fault     route=authorize|token|revoke|user kind=429|status|notjson|delay|headers count=N
//                         retry_after=TEXT (omit: no header) status=N body=TEXT delay_ms=N
//                         bucket= limit= remaining= reset_after= (headers; omitted ones are not sent)
//   GET  /_fake/requests?route=token   the received requests as JSON
//   POST /_fake/users     id= username= global_name= email= default=1
//   POST /_fake/code      user= redirect_uri=   {"code": ...}
//   POST /_fake/reset
static void serveControl(Server& s, http::ResponseWriter& w, const http::Request& r) {
    // GET takes its parameters from the query, other methods from the body.
    http::Values form = http::ParseQuery(r.method == "GET" ? r.url.rawQuery : r.body);
    // Tells an omitted parameter from an empty one. This matters for Retry-After and the
    // rate-limit headers, where omitted means not sent and empty means sent with no text.
    auto get = [&](const char* k) -> std::optional<std::string> {
        auto it = form.find(k);
        if (it == form.end()) return std::nullopt;
        return it->second;
    };
    auto value = [&](const char* k) { return get(k).value_or(""); };
    const std::string& path = r.url.path;
    if (path == "/_fake/reset" && r.method == "POST") {
        s.Reset();
        w.WriteHeader(204);
        return;
    }
    if (path == "/_fake/requests" && r.method == "GET") {
        auto route = ParseRoute(value("route"));
        if (!route) return writeJSON(w, 400, json::object{{"error", "unknown route"}});
        json::array out;
        for (const Received& rec : s.Requests(*route)) out.push_back(receivedJSON(rec));
        return writeJSON(w, 200, out);
    }
    if (path == "/_fake/users" && r.method == "POST") {
        if (value("id").empty() || value("username").empty()) {
            return writeJSON(w, 400, json::object{{"error", "id and username are required"}});
        }
        s.AddUser(User{value("id"), value("username"), value("global_name"), value("email")}, value("default") == "1");
        w.WriteHeader(204);
        return;
    }
    if (path == "/_fake/code" && r.method == "POST") {
        // Uses the form of IssueCode without a challenge, so a code obtained here is exchanged
        // without a verifier.
        return writeJSON(w, 200, json::object{{"code", s.IssueCode(value("user"), value("redirect_uri"))}});
    }
    if (path == "/_fake/fault" && r.method == "POST") {
        auto route = ParseRoute(value("route"));
        if (!route) return writeJSON(w, 400, json::object{{"error", "unknown route"}});
        Fault f;
        const std::string kind = value("kind");
        if (kind == "429") {
            f.kind = Fault::Kind::RateLimited;
        } else if (kind == "status") {
            f.kind = Fault::Kind::Status;
        } else if (kind == "notjson") {
            f.kind = Fault::Kind::NotJSON;
        } else if (kind == "delay") {
            f.kind = Fault::Kind::Delay;
        } else if (kind == "headers") {
            f.kind = Fault::Kind::Headers;
        } else {
            return writeJSON(w, 400, json::object{{"error", "unknown kind"}});
        }
        // One request is hit unless the test says otherwise. A count of 0 is accepted here and
        // then dropped by AddFault.
        f.count = toInt(value("count"), 1);
        f.retryAfter = get("retry_after");
        f.status = toInt(value("status"), 500);
        f.body = value("body");
        f.delay = std::chrono::milliseconds(toInt(value("delay_ms"), 0));
        // The fields are filled in whatever the kind is; Serve reads those that belong to the
        // kind.
        f.bucket = get("bucket");
        f.limit = get("limit");
        f.remaining = get("remaining");
        f.resetAfter = get("reset_after");
        s.AddFault(*route, std::move(f));
        w.WriteHeader(204);
        return;
    }
    writeJSON(w, 404, json::object{{"message", "404: Not Found"}, {"code", 0}});
}

void Server::Serve(http::ResponseWriter& w, const http::Request& r) {
    const std::string& path = r.url.path;
    // Control requests leave here, before the recording and counting below, so a test that polls
    // the fake neither adds to the requests it reads nor uses up the rate limit.
    if (path.rfind("/_fake/", 0) == 0) return serveControl(*this, w, r);

    struct Known {
        std::string_view path;
        std::string_view method;
        Route route;
    };
    static constexpr Known known[] = {
        {"/oauth2/authorize", "GET", Route::Authorize},
        {"/api/v10/oauth2/token", "POST", Route::Token},
        {"/api/v10/oauth2/token/revoke", "POST", Route::Revoke},
        {"/api/v9/users/@me", "GET", Route::User},
    };
    const Known* match = nullptr;
    for (const Known& k : known) {
        if (k.path == path) match = &k;
    }
    if (match == nullptr) return writeJSON(w, 404, json::object{{"message", "404: Not Found"}, {"code", 0}});
    // HEAD is let through on GET routes and handled like the GET, with its parameters read from
    // the query.
    bool head = r.method == "HEAD" && match->method == "GET";
    if (r.method != match->method && !head) {
        w.Headers().Set("Allow", std::string(match->method));
        return writeJSON(w, 405, json::object{{"message", "405: Method Not Allowed"}, {"code", 0}});
    }
    const Route route = match->route;

    Received rec;
    rec.method = r.method;
    rec.path = path;
    rec.rawQuery = r.url.rawQuery;
    rec.body = r.body;
    rec.header = r.header;
    rec.at = SteadyClock::now();
    rec.form = http::ParseQuery(r.method == "POST" ? r.body : r.url.rawQuery);

    std::optional<Fault> fault;
    bool exhausted = false;
    double resetAfter = 0;
    int remaining = 0;
    {
        std::lock_guard lock(state_->mu);
        // Recorded before the delay and before an answer is chosen, so a test can count requests
        // that are still hanging.
        state_->received[route].push_back(rec);
        auto& queue = state_->faults[route];
        if (!queue.empty()) {
            // Copied, as the entry may be popped on the next line. With a count of 2, the first
            // request leaves 1 and the second brings it to 0 and removes the fault.
            fault = queue.front();
            if (--queue.front().count <= 0) queue.pop_front();
        }
        Window& win = state_->windows[route];
        auto now = SteadyClock::now();
        // A window opens with its first request, not at fixed times, and a new one opens once
        // rateWindow has passed.
        if (win.used == 0 || now - win.start >= options_.rateWindow) {
            win.start = now;
            win.used = 0;
        }
        // Refused requests do not add to used. With a limit of 5, the first request reports 4
        // remaining, the fifth reports 0 and the sixth is refused.
        exhausted = win.used >= options_.rateLimit;
        if (!exhausted) win.used++;
        remaining = std::max(0, options_.rateLimit - win.used);
        // The time left in the window: 3 seconds into a window of 10, this is 7.
        resetAfter = std::chrono::duration<double>(options_.rateWindow - (now - win.start)).count();
    }

    // mu was released above, so other requests go on while this one waits. Dropping the fault
    // afterwards sends it down the normal path, with the rate-limit verdict and figures taken
    // before the wait.
    if (fault && fault->kind == Fault::Kind::Delay) {
        (void)fiber::Sleep(r.ctx, fault->delay);  // suspends the request, not the fake's thread
        fault.reset();
    }

    // Rate-limit headers, as Discord sends them on every answer.
    std::optional<std::string> hBucket = bucketOf(route), hLimit = std::to_string(options_.rateLimit),
                               hRemaining = std::to_string(remaining), hResetAfter = secondsText(resetAfter);
    // Replaces all four values, so a header the test left out is not sent at all, rather than
    // falling back to the computed one.
    if (fault && fault->kind == Fault::Kind::Headers) {
        hBucket = fault->bucket;
        hLimit = fault->limit;
        hRemaining = fault->remaining;
        hResetAfter = fault->resetAfter;
    }
    http::Header& h = w.Headers();
    if (hBucket) h.Set("X-RateLimit-Bucket", *hBucket);
    if (hLimit) h.Set("X-RateLimit-Limit", *hLimit);
    if (hRemaining) h.Set("X-RateLimit-Remaining", *hRemaining);
    if (hResetAfter) {
        h.Set("X-RateLimit-Reset-After", *hResetAfter);
        double after = 0;
        // A test may send text that is not a number. It still goes out as given above, and the
        // reset time computed from it is then simply now.
        try {
            after = std::stod(*hResetAfter);
        } catch (...) {
        }
        // An absolute time since the epoch, hence the system clock; the windows use the steady
        // clock, which has no fixed relation to the date.
        auto reset = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + after;
        h.Set("X-RateLimit-Reset", secondsText(reset));
    }

    // A queued fault goes before a full window, so a test gets the failure it asked for. A Headers
    // fault even lets the request through to its handler.
    if (exhausted && !fault) {
        h.Set("Retry-After", secondsText(resetAfter));
        h.Set("X-RateLimit-Scope", "user");
        return writeJSON(
            w, 429,
            json::object{{"message", "You are being rate limited."}, {"retry_after", resetAfter}, {"global", false}});
    }
    if (fault) {
        switch (fault->kind) {
            case Fault::Kind::RateLimited: {
                if (fault->retryAfter) h.Set("Retry-After", *fault->retryAfter);
                h.Set("X-RateLimit-Scope", "user");
                // Unlike the real limit above, the body has no retry_after, so the wait is stated
                // only if the test supplied a Retry-After.
                return writeJSON(w, 429, json::object{{"message", "You are being rate limited."}, {"global", false}});
            }
            case Fault::Kind::Status:
                h.Set("Content-Type", "application/json");
                w.WriteHeader(fault->status);
                (void)w.Write(fault->body);
                return;
            case Fault::Kind::NotJSON:
                h.Set("Content-Type", "text/html; charset=utf-8");
                w.WriteHeader(200);
                (void)w.Write("<html><body>upstream trouble, not JSON</body></html>");
                return;
            // A Delay fault was cleared after its wait and a Headers fault has done its work on
            // the headers, so neither changes the answer itself.
            case Fault::Kind::Delay:
            case Fault::Kind::Headers:
                break;
        }
    }

    // The lock is free again here, as it must be, since the handlers lock mu themselves.
    Ctx c{*state_, options_, w, r, rec};
    switch (route) {
        case Route::Authorize:
            return handleAuthorize(c, options_.prompt);
        case Route::Token:
            return handleToken(c);
        case Route::Revoke:
            return handleRevoke(c);
        case Route::User:
            return handleUser(c);
    }
}

}  // namespace fakediscord
