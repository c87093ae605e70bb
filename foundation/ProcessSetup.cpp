#include "foundation/ProcessSetup.h"

#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// Written once before the application object exists; only read after.
bool sandboxDisabledForRoot = false;

} // namespace

bool g_disableWebSandboxForRoot()
{
    if (geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return false;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    sandboxDisabledForRoot = true;
    return true;
}

bool g_webSandboxDisabledForRoot() { return sandboxDisabledForRoot; }

namespace {

// Written before any other thread exists; only read after.
int userUmask = -1;

} // namespace

void g_makeNewFilesPrivate()
{
    const mode_t old = ::umask(077);
    if (userUmask < 0)
        userUmask = int(old);
}

int g_userUmask() { return userUmask; }

// Qt counts the processors available to the process, not those of the machine.
int vm::usableCores() { return std::max(1, QThread::idealThreadCount()); }
