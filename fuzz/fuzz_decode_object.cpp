// Reply objects: any text, JSON or not, decodes to an object (or the empty one) without failing.
#include "fuzz_support.h"

#include "ollama_api.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    for (const QString &text : {QString::fromUtf8(bytes), QString::fromLatin1(bytes)}) {
        const nlohmann::json object = OllamaApi::_decodeObject(text);
        FUZZ_CHECK(object.is_object());
        const QString message = OllamaApi::_errorMessage(object, QStringLiteral("fallback"));
        FUZZ_CHECK(!message.isEmpty());
        const auto error = object.find("error");
        const bool hasError = error != object.end() && error->is_string() && !error->get_ref<const std::string &>().empty();
        FUZZ_CHECK(hasError || message == QLatin1String("fallback"));
    }
    return 0;
}
