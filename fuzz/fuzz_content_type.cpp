// Reply bodies turned into text by the charset of their Content-Type. The input is the header
// value, a LF, then the body. Only FormatException may come out, and no charset the client knows
// gives more characters than there are bytes.
#include "fuzz_support.h"

#include "text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [contentType, body] = splitFirstLine(fuzzBytes(data, size));
    try {
        const QString text = decodeByContentType(body, contentType);
        FUZZ_CHECK(text.size() <= body.size());
    } catch (const FormatException &) {
    }
    return 0;
}
