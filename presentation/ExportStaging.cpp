#include "presentation/ExportStaging.h"

#include "foundation/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

bool entryExists(const QString& path)
{
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

QString key(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower(); }

} // namespace

ExportStaging::~ExportStaging() = default;

QString ExportStaging::stage(const QString& finalPath)
{
    const QFileInfo fi(finalPath);
    const QDir dir = fi.absoluteDir();
    QString temp;
    do {
        // Within the file systems' limit also for a final name that takes it all.
        temp = dir.absoluteFilePath(g_fitFileName(QLatin1Char('.') + fi.fileName(),
            QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))));
    } while (entryExists(temp));
    m_files.append({ temp, fi.absoluteFilePath() });
    m_taken.insert(key(finalPath));
    return temp;
}

void ExportStaging::unstage(const QString& tempPath)
{
    for (qsizetype i = 0; i < m_files.size(); ++i) {
        if (m_files.at(i).temp == tempPath) {
            QFile::remove(tempPath);
            m_taken.remove(key(m_files.at(i).final));
            m_files.removeAt(i);
            return;
        }
    }
}

bool ExportStaging::isTaken(const QString& finalPath) const { return m_taken.contains(key(finalPath)); }

QString ExportStaging::freeInRun(const QString& path) const
{
    return g_getValidFilePath(path, [this](const QString& p) { return isTaken(p); });
}

QString ExportStaging::freeOnDisk(const QString& path) const
{
    return g_getValidFilePath(path, [this](const QString& p) { return isTaken(p) || entryExists(p); });
}

bool ExportStaging::makePath(const QString& dir)
{
    // The missing folders, outermost first, before mkpath makes them.
    QStringList missing;
    for (QString p = QDir::cleanPath(QFileInfo(dir).absoluteFilePath()); !entryExists(p);) {
        missing.prepend(p);
        const QString parent = QFileInfo(p).absolutePath();
        if (parent == p)
            break;
        p = parent;
    }
    const bool ok = QDir().mkpath(dir);
    for (const QString& p : std::as_const(missing)) {
        if (QFileInfo(p).isDir())
            m_madeDirs.append(p);
    }
    return ok;
}

bool ExportStaging::madeFolder(const QString& dir) const
{
    return m_madeDirs.contains(QDir::cleanPath(QFileInfo(dir).absoluteFilePath()));
}

void ExportStaging::commit()
{
    auto fail = [this](const QString& finalPath, int err) {
        rollback();
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(finalPath, QString::fromLocal8Bit(std::strerror(err))).toUtf8().toStdString());
    };
    // The temporary files lie beside their final names, so what makes a rename
    // fail is a folder standing at a final name. Look at every name first: a
    // failure then replaces nothing, also when other files of the run come
    // before it.
    for (const Staged& s : std::as_const(m_files)) {
        const QFileInfo there(s.final);
        if (there.isDir() && !there.isSymLink())
            fail(s.final, EISDIR);
    }
    while (!m_files.isEmpty()) {
        const Staged s = m_files.takeFirst();
        // rename(2) replaces an existing file in one step.
        if (std::rename(QFile::encodeName(s.temp).constData(), QFile::encodeName(s.final).constData()) != 0) {
            const int err = errno;
            QFile::remove(s.temp);
            fail(s.final, err);
        }
    }
    m_taken.clear();
    m_madeDirs.clear();
}

void ExportStaging::rollback()
{
    for (const Staged& s : std::as_const(m_files))
        QFile::remove(s.temp);
    m_files.clear();
    m_taken.clear();
    // Outermost first: removing it takes the ones inside with it.
    for (const QString& d : std::as_const(m_madeDirs)) {
        if (QFileInfo(d).isDir())
            g_delDirCascade(d);
    }
    m_madeDirs.clear();
}
