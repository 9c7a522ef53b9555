// The one translation unit that compiles Asio; every other source of this folder includes
// its headers with separate compilation switched on. Beast has its own (beast.cpp), so
// that the two, the longest compiles of the program, build side by side.
#include <boost/asio/impl/src.hpp>
