/*
 * Turns a Range header and a file size into the one slice to send. A header it cannot use gives a
 * default result, which means the whole file, while a usable one that selects no byte is marked
 * unsatisfiable.
 */
#include "byte_range.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace velmor {

ByteRange parseRange(const std::string &header, std::uint64_t size)
{
    ByteRange range;
    if (header.size() <= 6 || header.find(',') != std::string::npos)
        return range;
    std::string unit = header.substr(0, 6);
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (unit != "bytes=")
        return range;
    std::string bounds = header.substr(6);
    std::erase(bounds, ' ');
    const auto dash = bounds.find('-');
    if (dash == std::string::npos)
        return range;
    // 0: not a number, 1: a number, 2: a number too large for 64 bits
    auto number = [](const std::string &text, std::uint64_t &value) {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        // On overflow from_chars leaves value untouched, so callers must look at the returned kind
        // before using the number.
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        return result.ec == std::errc::result_out_of_range ? 2 : 1;
    };
    const std::string firstText = bounds.substr(0, dash);
    const std::string lastText = bounds.substr(dash + 1);
    if (firstText.empty()) { // the last n bytes
        std::uint64_t n = 0;
        const int kind = number(lastText, n);
        if (kind == 0)
            return range;
        if (kind == 2)
            n = UINT64_MAX;
        if (n == 0 || size == 0) {
            range.unsatisfiable = true;
            return range;
        }
        // With size 1000, "bytes=-200" gives length 200 and first 800; "bytes=-5000" is capped to
        // the whole file.
        range.partial = true;
        range.length = std::min(n, size);
        range.first = size - range.length;
        return range;
    }
    std::uint64_t first = 0, last = UINT64_MAX;
    const int firstKind = number(firstText, first);
    if (firstKind == 0)
        return range;
    if (!lastText.empty()) {
        const int lastKind = number(lastText, last);
        // The order of the bounds is compared only when both fit in 64 bits.
        if (lastKind == 0 || (lastKind == 1 && firstKind == 1 && last < first))
            return range;
        if (lastKind == 2)
            last = UINT64_MAX;
    }
    if (firstKind == 2 || first >= size) {
        range.unsatisfiable = true;
        return range;
    }
    // An empty file has already returned above, so size - 1 cannot wrap. With size 1000,
    // "bytes=900-2000" gives last 999 and length 100.
    last = std::min(last, size - 1);
    range.partial = true;
    range.first = first;
    range.length = last - first + 1;
    return range;
}

} // namespace velmor
