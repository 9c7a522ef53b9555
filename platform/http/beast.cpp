// The one translation unit that compiles Asio and Beast; every other source of this
// folder includes their headers with separate compilation switched on.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
