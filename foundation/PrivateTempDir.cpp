#include "foundation/PrivateTempDir.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <stdexcept>

namespace {

[[noreturn]] void refuse(const QString& path, const QString& why)
{
    throw std::runtime_error(
        QCoreApplication::translate("PrivateTempDir", "The private temporary folder %1 cannot be used: %2")
            .arg(QDir::toNativeSeparators(path), why)
            .toUtf8()
            .toStdString());
}

} // namespace

void g_makePrivateDirThrow(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), S_IRWXU) == 0) {
        // mkdir's mode is narrowed by the umask only, so it is 0700 or less;
        // make it exactly 0700 so the owner can use it.
        if (::chmod(native.constData(), S_IRWXU) != 0)
            refuse(path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (errno != EEXIST)
        refuse(path, QString::fromLocal8Bit(std::strerror(errno)));

    // Something was there before us: judge the entry itself, never what a
    // link points to.
    struct stat st
    {
    };
    if (::lstat(native.constData(), &st) != 0)
        refuse(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(st.st_mode))
        refuse(path, QStringLiteral("it is a symbolic link."));
    if (!S_ISDIR(st.st_mode))
        refuse(path, QStringLiteral("it is not a folder."));
    if (st.st_uid != ::geteuid())
        refuse(path, QStringLiteral("it belongs to another user."));
    if ((st.st_mode & 07777) != S_IRWXU)
        refuse(path, QStringLiteral("other users can reach it."));
}

QString g_privateTempDirThrow()
{
    static QMutex mutex;
    static QString decided;
    QMutexLocker lock(&mutex);
    if (decided.isEmpty()) {
        decided = QDir(QDir::tempPath())
                      .absoluteFilePath(QStringLiteral("vellomarine-%1").arg(static_cast<qulonglong>(::geteuid())));
    }
    // Checked on every call: the folder may have been removed or replaced
    // since the last one.
    g_makePrivateDirThrow(decided);
    return decided;
}
