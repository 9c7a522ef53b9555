#pragma once
// For the engine's own sockets (the HTTP server, the outgoing client): the Asio loop under a
// fiber::Loop. Everything else waits through fiber.hpp.

#include <boost/asio/io_context.hpp>

#include "platform/fiber/fiber.hpp"

namespace fiber {

boost::asio::io_context& IoContext(Loop& loop);

}  // namespace fiber
