// The update check's reply: the body decoded exactly as UpdateService::checkForUpdate decodes it,
// then read as release metadata. The input is the header value, a LF, then the body. Every
// failure must be the check's "invalid data" or "invalid metadata" UpdateException; anything else
// escapes and is a finding.
#include "fuzz_support.h"

#include "text_util.h"
#include "update_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [contentType, body] = splitFirstLine(fuzzBytes(data, size));
    nlohmann::json object;
    try {
        object = UpdateService::_decodeReply(body, contentType);
    } catch (const UpdateException &e) {
        FUZZ_CHECK(e.message() == QStringLiteral("The update server returned invalid data."));
        return 0;
    }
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
