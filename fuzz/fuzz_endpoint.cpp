// Endpoint URLs of the gateway client: the base path joined with the endpoint path in encoded
// form, everything else of the base kept as it is.
#include "fuzz_support.h"

#include "settings.h"
#include "ollama_api.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Only a base URL the settings accept reaches the gateway client.
    const QString baseUrl = QString::fromUtf8(fuzzBytes(data, size));
    if (!Settings::checkServerUrl(baseUrl).isEmpty())
        return 0;
    const QUrl base(baseUrl, QUrl::StrictMode);
    for (const QString &path : {QStringLiteral("/api/chat"), QStringLiteral("/api/train/session")}) {
        const QUrl url = OllamaApi::_endpointOf(base, path);
        FUZZ_CHECK(url.isValid());
        QString basePath = base.path(QUrl::FullyEncoded);
        if (basePath.endsWith(u'/'))
            basePath.chop(1);
        FUZZ_CHECK(url.path(QUrl::FullyEncoded) == basePath + path);
        FUZZ_CHECK(url.scheme() == base.scheme());
        FUZZ_CHECK(url.userInfo(QUrl::FullyEncoded) == base.userInfo(QUrl::FullyEncoded));
        FUZZ_CHECK(url.host(QUrl::FullyEncoded) == base.host(QUrl::FullyEncoded));
        FUZZ_CHECK(url.port() == base.port());
        FUZZ_CHECK(url.query(QUrl::FullyEncoded) == base.query(QUrl::FullyEncoded));
        FUZZ_CHECK(url.fragment(QUrl::FullyEncoded) == base.fragment(QUrl::FullyEncoded));
    }
    return 0;
}
