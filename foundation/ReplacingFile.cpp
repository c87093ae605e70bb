/*
 * Writes a file's replacement under a temporary name in the same folder and swaps it in at the
 * end. The caller runs open(), writes through the public file member, then calls commit(); a file
 * still open at destruction is closed and removed.
 */
#include "foundation/ReplacingFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

// For target "a.txt", tag "part" and random number 31 the result is "a.txt.0000001f.part".
QString g_siblingTempPath(const QString& target, const QString& tag)
{
    for (;;) {
        const QString path = QStringLiteral("%1.%2.%3")
                                 .arg(target)
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
                                 .arg(tag);
        // exists() follows links, so a dangling link would pass as a free name without the second
        // test.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return path;
    }
}

bool g_renameOver(const QString& from, const QString& to, QString* error)
{
    // POSIX rename replaces the old file in one step; QFile::rename would
    // refuse an existing target.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

ReplacingFile::ReplacingFile(const QString& target)
    : m_target(target)
{
}

ReplacingFile::~ReplacingFile()
{
    if (!m_committed && file.isOpen()) {
        file.close();
        file.remove();
    }
}

bool ReplacingFile::open()
{
    const QFileInfo target(m_target);
    // Its folder must exist; like the target itself it is never made here.
    if (target.isDir() || !target.absoluteDir().exists()) {
        file.setFileName(m_target);
        return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        file.setFileName(g_siblingTempPath(m_target, QStringLiteral("part")));
        // NewOnly refuses a name that was taken after g_siblingTempPath looked, so another
        // writer's file is not truncated.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            if (target.exists())
                file.setPermissions(target.permissions());
            return true;
        }
        // Only a name collision is worth another try; other failures end here, with the reason
        // left in file.
        if (file.error() != QFileDevice::OpenError || !QFileInfo::exists(file.fileName()))
            return false;
    }
    return false;
}

bool ReplacingFile::commit(QString* error)
{
    // Closing can itself fail, so its error is checked before the old file is replaced.
    file.close();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    if (!g_renameOver(file.fileName(), m_target, error)) {
        file.remove();
        return false;
    }
    m_committed = true;
    return true;
}
