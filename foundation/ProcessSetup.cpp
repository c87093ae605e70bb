#include "foundation/ProcessSetup.h"

#include <QFileInfo>
#include <QtGlobal>

#include <ctime>

void g_pinLocalTimeZone()
{
    if (qEnvironmentVariableIsSet("TZ"))
        return;
    if (!QFileInfo::exists(QStringLiteral("/etc/localtime")))
        return;
    qputenv("TZ", ":/etc/localtime");
    tzset();
}
