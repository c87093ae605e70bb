#include "foundation/ProcessSetup.h"

#include <QFileInfo>
#include <QThread>
#include <QtGlobal>

#include <algorithm>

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

// Qt counts the processors available to the process, not those of the machine.
int vm::usableCores() { return std::max(1, QThread::idealThreadCount()); }
