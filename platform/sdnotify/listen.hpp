#pragma once
// Sockets handed over by the service manager (systemd's socket activation): LISTEN_FDS
// descriptors from 3 on, meant for the process LISTEN_PID names, with the names of
// LISTEN_FDNAMES (its FileDescriptorName=, else the socket unit's name), as
// sd_listen_fds reads them.

#include <string>
#include <vector>

#include "platform/errors/errors.hpp"

namespace sdnotify {

// The first descriptor handed over.
inline constexpr int kListenFDsStart = 3;

struct PassedSocket {
    int fd = -1;
    std::string name;  // empty when the manager gave none
};

// The sockets passed to this process, each made close-on-exec so that programs it runs do
// not inherit them; none when LISTEN_FDS is unset or LISTEN_PID names another process.
// The three variables are removed either way, so that they reach no child. A count or
// process id that is not a number fails.
errors::Result<std::vector<PassedSocket>> TakeListenFDs();

}  // namespace sdnotify
