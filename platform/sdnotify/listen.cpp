/*
 * Reads and clears the service manager's three variables, then turns the count into a list of
 * consecutive descriptors, pairing each with the next colon-separated name. The process id is
 * compared before any descriptor is touched, so a count meant for another process leaves this
 * one's descriptors alone. A second call finds the variables gone and returns an empty list.
 */
#include "platform/sdnotify/listen.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace sdnotify {

namespace {

std::optional<std::string> take(const char* name) {
    const char* v = std::getenv(name);
    std::optional<std::string> value;
    // Copied before the removal below, since unsetenv may invalidate the pointer getenv returned.
    if (v != nullptr) value = v;
    ::unsetenv(name);
    return value;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T n{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that does not fit, so "3x" parses as 3 and only the
    // end check rejects it.
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

}  // namespace

errors::Result<std::vector<PassedSocket>> TakeListenFDs() {
    auto count = take("LISTEN_FDS");
    auto pid = take("LISTEN_PID");
    auto names = take("LISTEN_FDNAMES");
    std::vector<PassedSocket> sockets;
    if (!count) return sockets;
    auto n = number<int>(*count);
    if (!n) return errors::Fail(errors::New(fmt::format("LISTEN_FDS=\"{}\" is not a count", *count)));
    if (pid) {
        auto p = number<pid_t>(*pid);
        if (!p) return errors::Fail(errors::New(fmt::format("LISTEN_PID=\"{}\" is not a process id", *pid)));
        if (*p != ::getpid()) return sockets;  // meant for another process (a parent's)
    }
    std::string_view rest = names ? std::string_view(*names) : std::string_view();
    for (int i = 0; i < *n; ++i) {
        PassedSocket s;
        s.fd = kListenFDsStart + i;
        if (names) {
            auto colon = rest.find(':');
            s.name = std::string(rest.substr(0, colon));
            // Once the names run out, rest stays empty: "a:b" with three sockets gives "a", "b"
            // and "".
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        int flags = ::fcntl(s.fd, F_GETFD);
        if (flags < 0 || ::fcntl(s.fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            return errors::Fail(errors::New(
                fmt::format("LISTEN_FDS={}: descriptor {} is not open: {}", *n, s.fd, std::strerror(errno))));
        }
        sockets.push_back(std::move(s));
    }
    return sockets;
}

}  // namespace sdnotify
