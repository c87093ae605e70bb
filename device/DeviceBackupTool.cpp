/*
 * Logs the arguments after the first, a null one as empty text, and returns -1.
 */
#include "device/DeviceBackupTool.h"

#include <QStringList>
#include <QtGlobal>

int main_(void* /*context*/, int argc, const char** argv)
{
    QStringList args;
    for (int i = 1; i < argc && argv; ++i)
        args << QString::fromUtf8(argv[i] ? argv[i] : "");
    qWarning("DeviceBackupTool main_: not available on this platform (%s)", qPrintable(args.join(QLatin1Char(' '))));
    return -1;
}
