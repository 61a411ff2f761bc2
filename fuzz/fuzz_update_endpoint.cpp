// Update URLs: a reference from the server (the release's "url") resolved against the base URL.
// The input is the base URL, a LF, then the reference. Whatever the reference says, the request
// stays on the base's server: scheme, user information, host and port never change.
#include "fuzz_support.h"

#include "settings.h"
#include "update_service.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [baseText, reference] = splitFirstLine(fuzzBytes(data, size));
    // Only a base URL the settings accept reaches the update client.
    const QString baseUrl = QString::fromUtf8(baseText);
    if (!Settings::checkServerUrl(baseUrl).isEmpty())
        return 0;
    const QUrl base(baseUrl, QUrl::StrictMode);
    const UpdateService service(base, QStringLiteral("token"), nullptr);
    try {
        const QUrl url = service._endpoint(QString::fromUtf8(reference));
        FUZZ_CHECK(url.isValid());
        FUZZ_CHECK(url.scheme() == base.scheme());
        FUZZ_CHECK(url.userInfo(QUrl::FullyEncoded) == base.userInfo(QUrl::FullyEncoded));
        FUZZ_CHECK(url.host(QUrl::FullyEncoded) == base.host(QUrl::FullyEncoded));
        FUZZ_CHECK(url.port() == base.port());
    } catch (const InvalidUrl &) {
    }
    return 0;
}
