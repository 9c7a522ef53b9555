// The one translation unit that compiles Asio; every other source that includes its headers
// does so with separate compilation switched on (a public definition of platform_fiber).
#include <boost/asio/impl/src.hpp>
