#include "app/RestoreOption.h"

#include "foundation/AppSettings.h"
#include "foundation/CURLHelper.h"

#include <json/json.h>

#include <string>

namespace {

constexpr int kConnectTimeoutSeconds = 5;
// The whole request, connection included: it holds the GUI thread.
constexpr int kTotalTimeoutSeconds = 10;

} // namespace

bool isItunesRestoreUsingSystemMode()
{
    static int i = -1;
    if (i >= 0)
        return i > 0;
    const QString url = AppSettings::webServiceUrl(QStringLiteral("/itunes_bk_options.php"));
    if (url.isEmpty())
        return i > 0;
    try {
        CURLHelper curl;
        if (!curl.request(url.toUtf8(), QByteArray()))
            return i > 0;
        curl.setConnectTimeout(kConnectTimeoutSeconds);
        curl.setTotalTimeout(kTotalTimeoutSeconds);
        const QByteArray body = curl.responseBytesThrow();
        // The body counts as text up to its first NUL; the status is not looked at.
        const std::string text(body.constData(), qstrnlen(body.constData(), size_t(body.size())));
        Json::Value root;
        Json::Reader reader;
        if (!reader.parse(text, root) || !root.isObject())
            return false;
        i = root.get("system_mode", 0).asInt();
    } catch (...) {
        // A failed transfer, or a value jsoncpp cannot make an integer of.
    }
    return i > 0;
}
