#pragma once
// Test helpers: a server on an ephemeral loopback port and a raw socket client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/server.hpp"

namespace http::testing {

// A server listening on 127.0.0.1:0, serving on a thread of its own until the end of the test.
class TestServer {
  public:
    explicit TestServer(ServerOptions opt) {
        if (opt.addr == ":0") opt.addr = "127.0.0.1:0";
        server_ = std::make_unique<Server>(std::move(opt));
        auto st = server_->Listen();
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
        thread_ = std::thread([this] { result_ = server_->Serve(); });
    }
    ~TestServer() {
        server_->Close();
        if (thread_.joinable()) thread_.join();
    }
    Server& server() { return *server_; }
    std::string addr() const { return server_->Addr(); }
    int port() const { return std::stoi(addr().substr(addr().rfind(':') + 1)); }
    // Waits for Serve to return and gives its result.
    errors::Status Join() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

  private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    errors::Status result_;
};

struct RawResponse {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;
    std::string Header(std::string_view name) const {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n";
        for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += ":";
        auto at = lower.find(key);
        if (at == std::string::npos) return {};
        auto start = at + key.size();
        auto end = head.find("\r\n", start);
        std::string v = head.substr(start, end - start);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
    }
};

// A blocking client socket with a bounded wait on every read.
class RawConn {
  public:
    explicit RawConn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads what is available within `wait`; "" with closed()=true once the peer closed.
    std::string ReadSome(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return {};
        }
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // Reads one response (Content-Length framing, or to the end for "Connection: close" without it).
    std::optional<RawResponse> ReadResponse(std::chrono::milliseconds wait = std::chrono::seconds(5),
                                            bool headRequest = false) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            auto end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                RawResponse r;
                r.head = pending_.substr(0, end + 2);
                if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
                std::string cl = r.Header("Content-Length");
                std::size_t need = headRequest || cl.empty() ? 0 : std::stoul(cl);
                if (pending_.size() >= end + 4 + need) {
                    r.body = pending_.substr(end + 4, need);
                    pending_.erase(0, end + 4 + need);
                    return r;
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) return std::nullopt;
            pending_ += ReadSome(left);
        }
    }
    // True once the server closed the connection (reads up to `wait`, dropping data).
    bool WaitClosed(std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (!closed_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pending_ += ReadSome(left);
        }
        return true;
    }
    const std::string& pending() const { return pending_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

// One request on a fresh connection.
inline std::optional<RawResponse> RoundTrip(int port, std::string_view request) {
    RawConn c(port);
    if (!c.connected() || !c.Send(request)) return std::nullopt;
    return c.ReadResponse();
}

}  // namespace http::testing
