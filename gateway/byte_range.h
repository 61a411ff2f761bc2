#pragma once

#include <cstdint>
#include <string>

namespace velmor {

// A single "bytes=" range of a file of `size` bytes. Anything else (several ranges, other
// units, nonsense) is ignored and the whole file is sent, as HTTP allows.
struct ByteRange {
    bool partial = false;
    bool unsatisfiable = false; // starts at or past the end: 416
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
ByteRange parseRange(const std::string &header, std::uint64_t size);

} // namespace velmor
