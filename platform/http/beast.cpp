// The one translation unit that compiles Beast; every other source of this folder includes
// its headers with separate compilation switched on. Asio is compiled in platform/fiber.
#include <boost/beast/src.hpp>
