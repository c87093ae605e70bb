#include "app/MirrorSnapshot.h"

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

MirrorSnapshot::MirrorSnapshot() = default;

MirrorSnapshot::~MirrorSnapshot() = default;

namespace {

bool isStoreFile(const QString& name) { return name.startsWith(QLatin1String("kik.sqlite")); }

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
        m_sizes.insert(rel, it.fileInfo().isDir() ? -1 : it.fileInfo().size());
        if (it.fileInfo().isDir())
            continue;
        if (!isStoreFile(it.fileName()))
            continue;
        const QString copy = m_copies->filePath(QString::number(n++));
        if (!QFile::copy(path, copy))
            vm::fail(QCoreApplication::translate("MainWindow", "Failed to copy %1 before the transfer.").arg(path));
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
            QFile::remove(path);
        } else if (was.value() == 0 && it.fileInfo().size() != 0) {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.close();
        }
    }
    for (int i = 0; i < m_stores.size(); ++i) {
        const QString path = base.absoluteFilePath(m_stores.at(i));
        const QString tmp = path + QStringLiteral(".restoring");
        QFile::remove(tmp);
        if (QFile::copy(m_copies->filePath(QString::number(i)), tmp))
            g_renameOver(tmp, path, nullptr);
    }
    // Deepest first: a new folder's new subfolders go before it.
    std::sort(
        newFolders.begin(), newFolders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& folder : newFolders)
        QDir().rmdir(folder);
}
