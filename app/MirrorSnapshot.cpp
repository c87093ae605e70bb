#include "app/MirrorSnapshot.h"

#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/ReplacingFile.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>

MirrorSnapshot::MirrorSnapshot() = default;

MirrorSnapshot::~MirrorSnapshot() = default;

namespace {

bool isStoreFile(const QString& name) { return name.startsWith(QLatin1String("kik.sqlite")); }

QString failedCopyText(const QString& path, const QString& reason)
{
    return QCoreApplication::translate("MainWindow", "Failed to copy %1 before the transfer.").arg(path)
        + QLatin1Char(' ') + reason;
}

} // namespace

void MirrorSnapshot::takeThrow(const QString& root)
{
    m_root = QDir(root).absolutePath();
    m_copies = std::make_unique<QTemporaryDir>(g_privateTempDirThrow() + QStringLiteral("/mirror-XXXXXX"));
    if (!m_copies->isValid())
        vm::fail(QCoreApplication::translate("MainWindow", "Failed to create a folder for the copy of the mirror: ")
            + m_copies->errorString());
    const QDir base(m_root);
    QDirIterator it(
        m_root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    int n = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = base.relativeFilePath(path);
        const QFileInfo& fi = it.fileInfo();
        // The mirror is copied out of a backup as folders and regular files:
        // a link or a special file was put there by someone else, and could
        // neither be copied (a FIFO would hold the copy for ever) nor put back.
        if (fi.isSymLink() || (!fi.isDir() && !fi.isFile()))
            vm::fail(failedCopyText(path, g_notRegularFileText(path)));
        m_sizes.insert(rel, fi.isDir() ? -1 : fi.size());
        if (fi.isDir() || !isStoreFile(it.fileName()))
            continue;
        // Opened without waiting and without following a link, judged by what was opened.
        const QString copy = m_copies->filePath(QString::number(n++));
        try {
            g_copyOutsideFileThrow(path, copy);
        } catch (const std::runtime_error& e) {
            vm::fail(failedCopyText(path, QString::fromUtf8(e.what())));
        }
        m_stores.append(rel);
    }
}

void MirrorSnapshot::restore() const
{
    if (m_root.isEmpty())
        return;
    const QDir base(m_root);
    QDirIterator it(
        m_root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    QStringList newFolders;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = base.relativeFilePath(path);
        const auto was = m_sizes.constFind(rel);
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            if (was == m_sizes.constEnd())
                newFolders.append(path);
        } else if (was == m_sizes.constEnd()) {
            QFile::remove(path); // a link goes as a link
        } else if (was.value() == 0) {
            // Emptied where it stands, never through a link, never waiting on a FIFO.
            QFile f;
            QString why;
            const OutsideOpen opened = g_openOutsideFile(f, path, &why, false, -1, QIODevice::WriteOnly);
            if (opened == OutsideOpen::Opened) {
                if (f.size() != 0 && !f.resize(0))
                    qWarning("MirrorSnapshot: could not empty %s: %s", qUtf8Printable(path),
                        qUtf8Printable(f.errorString()));
            } else {
                qWarning("MirrorSnapshot: left %s as it is: %s", qUtf8Printable(path),
                    qUtf8Printable(opened == OutsideOpen::Failed ? why : g_notRegularFileText(path)));
            }
        }
    }
    for (int i = 0; i < m_stores.size(); ++i) {
        const QString path = base.absoluteFilePath(m_stores.at(i));
        const QString tmp = path + QStringLiteral(".restoring");
        QFile::remove(tmp);
        // The copy is made beside the store and renamed over whatever stands
        // there (a link is replaced, not followed).
        try {
            g_copyOutsideFileThrow(m_copies->filePath(QString::number(i)), tmp);
        } catch (const std::runtime_error& e) {
            qWarning("MirrorSnapshot: could not put back %s: %s", qUtf8Printable(path), e.what());
            continue;
        }
        QString error;
        if (!g_renameOver(tmp, path, &error)) {
            qWarning("MirrorSnapshot: could not put back %s: %s", qUtf8Printable(path), qUtf8Printable(error));
            QFile::remove(tmp);
        }
    }
    // Deepest first: a new folder's new subfolders go before it.
    std::sort(
        newFolders.begin(), newFolders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& folder : newFolders)
        QDir().rmdir(folder);
}
