#pragma once
// What -version prints; generated at build time by cmake/build_info.cmake.

#include <string_view>

namespace velmora {

std::string_view Version();
// The commit the program was built from ("-dirty" when the tree had changes), or "unknown".
std::string_view Commit();

}  // namespace velmora
