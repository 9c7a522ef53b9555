#pragma once
// Read-only bytes kept in a file of their own (an anonymous memory file), mapped into the
// process. The server sends a large answer whose body lies inside them from the file with
// sendfile, so the kernel takes the pages as they are instead of copying the bytes in from
// user memory on every answer (a small one costs less copied). Meant for what is fixed at
// start, such as embedded files: kept bytes stay for the life of the process.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace http {

// Copies `parts` into one file, maps it and returns where each part is now, in order (an
// empty part stays empty). Where no such file can be made, the parts come back as they were
// given, which must then outlive their use; bodies in them are copied as any other.
std::vector<std::string_view> KeepInFile(const std::vector<std::string_view>& parts);

struct FileSpan {
    int fd = -1;
    std::int64_t offset = 0;
};

// The file and offset holding `bytes`, when they lie wholly inside bytes kept by KeepInFile.
std::optional<FileSpan> FindInFile(std::string_view bytes);

}  // namespace http
