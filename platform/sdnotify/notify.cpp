/*
 * Sends a state string to the service manager as a single datagram, opening a socket for the call
 * and closing it before returning.
 */
#include "platform/sdnotify/notify.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sdnotify {

errors::Status Notify(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return {};
    std::string name = path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Using >= keeps one byte of sun_path free for the terminator. name[0] exists because an empty
    // path has already returned.
    if (name.size() >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) {
        return errors::Fail(errors::New(fmt::format("NOTIFY_SOCKET {} is not a socket path", name)));
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The exact length matters for abstract names, where trailing zero bytes would count as part
    // of the name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errors::Fail(errors::New(fmt::format("notify: socket: {}", std::strerror(errno))));
    ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (sent < 0) return errors::Fail(errors::New(fmt::format("notify {}: {}", name, std::strerror(err))));
    return {};
}

}  // namespace sdnotify
