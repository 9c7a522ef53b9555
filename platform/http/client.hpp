#pragma once
// Outgoing HTTP(S) requests over libcurl, each attempt under a time limit and the request's context.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http {

// Payload of errors caused by a time limit (the client's or the context's deadline).
struct TimeoutError {};
bool IsTimeout(const errors::Error& err);

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // "http://127.0.0.1:8080/path?q=1"
    Header header;
    std::string body;
    context::Context ctx = context::Background();

    // Sets "Authorization: Basic base64(user:password)".
    void SetBasicAuth(std::string_view user, std::string_view password);
};

struct ClientResponse {
    int status = 0;
    Header header;
    std::string body;
};

struct ClientOptions {
    // Limit for one attempt: connecting, redirects, sending and reading the whole body.
    // Zero means none (the context's deadline still applies).
    std::chrono::steady_clock::duration timeout{0};
    bool followRedirects = true;
    int maxRedirects = 10;
};

class Client {
  public:
    Client() = default;
    explicit Client(ClientOptions options) : options_(options) {}

    // Sends the request and reads the whole answer. Any status is a success; a failure
    // is a transport error: time-outs carry TimeoutError, a cancelled context context::Canceled.
    errors::Result<ClientResponse> Do(const ClientRequest& request) const;
    errors::Result<ClientResponse> Get(const context::Context& ctx, std::string url) const;
    // POSTs `form` encoded as application/x-www-form-urlencoded.
    errors::Result<ClientResponse> PostForm(const context::Context& ctx, std::string url,
                                            const std::multimap<std::string, std::string>& form) const;

    const ClientOptions& Options() const { return options_; }

  private:
    ClientOptions options_;
};

}  // namespace http
