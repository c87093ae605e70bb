/*
 * Keeps run-time settings as strings keyed by environment variable name. A getter looks for an
 * override in a mutex-guarded table first and falls back to the process environment; a setter only
 * writes the table and leaves the environment alone. The web service getters additionally split
 * one combined host setting into name, port and URL each time they are called.
 */
#include "foundation/AppSettings.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct SettingsStore
{
    QMutex mutex;
    QHash<QString, QString> overrides;
};

SettingsStore& store()
{
    // A function-local static is constructed on first use, and C++ makes that construction
    // thread-safe, so callers need no set-up order.
    static SettingsStore s;
    return s;
}

QString value(const char* envName)
{
    SettingsStore& s = store();
    const QString key = QString::fromLatin1(envName);
    {
        QMutexLocker lock(&s.mutex);
        // Presence decides, not content: an override set to an empty string still hides the
        // environment variable.
        auto it = s.overrides.constFind(key);
        if (it != s.overrides.constEnd())
            return it.value();
    }
    // Read anew on each call without an override; nothing is stored, and blanks around the value
    // are dropped.
    return qEnvironmentVariable(envName).trimmed();
}

void setValue(const char* envName, const QString& v)
{
    SettingsStore& s = store();
    QMutexLocker lock(&s.mutex);
    s.overrides.insert(QString::fromLatin1(envName), v.trimmed());
}

// Splits "host[:port]"; an unusable port gives -1.
void splitHost(const QString& hostSetting, QString* host, int* port)
{
    // "box:8080" gives "box" and 8080, plain "box" gives 80, and "box:" or "box:70000" gives "box"
    // with -1. An empty setting yields an empty host with port 80, so callers must test the host
    // too.
    const int colon = hostSetting.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        *host = hostSetting;
        *port = 80;
        return;
    }
    *host = hostSetting.left(colon);
    bool ok = false;
    const int p = hostSetting.mid(colon + 1).toInt(&ok);
    *port = (ok && p > 0 && p < 65536) ? p : -1;
}

} // namespace

namespace AppSettings {

QString webServiceHost() { return value("VELLOMARINE_WEB_HOST"); }

QString webServiceHostName()
{
    QString host;
    int port = 0;
    splitHost(webServiceHost(), &host, &port);
    return host;
}

int webServicePort()
{
    QString host;
    int port = 0;
    splitHost(webServiceHost(), &host, &port);
    return port;
}

QString webServiceUrl(const QString& path)
{
    QString host;
    int port = 0;
    splitHost(webServiceHost(), &host, &port);
    // An unusable port also gives an empty URL rather than falling back to port 80.
    if (host.isEmpty() || port < 0)
        return QString();
    QString url = QStringLiteral("http://") + host;
    if (port != 80)
        url += QLatin1Char(':') + QString::number(port);
    if (!path.startsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + path;
}

QString supportAddress() { return value("VELLOMARINE_SUPPORT_ADDRESS"); }
QString smileyImageServer() { return value("VELLOMARINE_SMILEY_SERVER"); }
QString memeServer() { return value("VELLOMARINE_MEME_SERVER"); }
QString emojiImageServer() { return value("VELLOMARINE_EMOJI_SERVER"); }
QString backupHelpUrl() { return value("VELLOMARINE_BACKUP_HELP_URL"); }
QString findMyIphoneHelpUrl() { return value("VELLOMARINE_FIND_MY_IPHONE_HELP_URL"); }
QString lockdownHelpUrl() { return value("VELLOMARINE_LOCKDOWN_HELP_URL"); }
QString transferTutorialUrl() { return value("VELLOMARINE_TRANSFER_TUTORIAL_URL"); }

QString kikGroupDomain()
{
    // Never empty: without a domain no jid would end in the group suffix and
    // every group would load as a person.
    const QString v = value("VELLOMARINE_KIK_GROUP_DOMAIN");
    // Because value() trims, a setting of blanks alone also falls back to the default.
    return v.isEmpty() ? QStringLiteral("groups.kik.com") : v;
}

void setWebServiceHost(const QString& v) { setValue("VELLOMARINE_WEB_HOST", v); }
void setSupportAddress(const QString& v) { setValue("VELLOMARINE_SUPPORT_ADDRESS", v); }
void setSmileyImageServer(const QString& v) { setValue("VELLOMARINE_SMILEY_SERVER", v); }
void setMemeServer(const QString& v) { setValue("VELLOMARINE_MEME_SERVER", v); }
void setEmojiImageServer(const QString& v) { setValue("VELLOMARINE_EMOJI_SERVER", v); }
void setBackupHelpUrl(const QString& v) { setValue("VELLOMARINE_BACKUP_HELP_URL", v); }
void setFindMyIphoneHelpUrl(const QString& v) { setValue("VELLOMARINE_FIND_MY_IPHONE_HELP_URL", v); }
void setLockdownHelpUrl(const QString& v) { setValue("VELLOMARINE_LOCKDOWN_HELP_URL", v); }
void setTransferTutorialUrl(const QString& v) { setValue("VELLOMARINE_TRANSFER_TUTORIAL_URL", v); }
void setKikGroupDomain(const QString& v) { setValue("VELLOMARINE_KIK_GROUP_DOMAIN", v); }

} // namespace AppSettings
