#pragma once
// Readiness and stopping notices to the service manager (systemd's Type=notify): one
// datagram to the socket named by NOTIFY_SOCKET, as sd_notify sends it.

#include <string_view>

#include "platform/errors/errors.hpp"

namespace sdnotify {

// Sends `state` (for example "READY=1" or "STOPPING=1", lines separated by "\n").
// Nothing to do, and no error, when NOTIFY_SOCKET is not set. A name starting with "@"
// is an abstract socket.
errors::Status Notify(std::string_view state);

}  // namespace sdnotify
