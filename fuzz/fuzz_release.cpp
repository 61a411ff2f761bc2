// The update check's reply: the body read by the charset of its Content-Type, parsed as JSON and
// read as release metadata, as UpdateService::checkForUpdate does. The input is the header
// value, a LF, then the body. Every failure must be one of the three the check turns into its
// "invalid data" or "invalid metadata" message; anything else escapes and is a finding.
#include "fuzz_support.h"

#include "text_util.h"
#include "update_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [contentType, body] = splitFirstLine(fuzzBytes(data, size));
    nlohmann::json object;
    try {
        const QString text = decodeByContentType(body, contentType);
        object = nlohmann::json::parse(text.toStdString());
    } catch (const FormatException &) {
        return 0;
    } catch (const nlohmann::json::parse_error &) {
        return 0;
    }
    if (!object.is_object())
        return 0;
    try {
        const AppRelease release = AppRelease::fromJson(object);
        FUZZ_CHECK(release.sha256 == release.sha256.toLower());
        FUZZ_CHECK(object.at("build").is_number_integer());
        FUZZ_CHECK(object.at("size").is_number_integer());
        FUZZ_CHECK(QString::fromStdString(object.at("version").get<std::string>()) == release.version);
    } catch (const UpdateException &e) {
        FUZZ_CHECK(!e.message().isEmpty());
    }
    return 0;
}
