#pragma once

#include <QFile>
#include <QString>

// Writing beside, then renaming over: a file that replaces another is written
// under a free name beside it and renamed over it in one step, so that a
// failure leaves the old file whole.

// A free name beside target for a file that is to replace it: the target's
// path, a random part and the tag. Nothing is created.
QString g_siblingTempPath(const QString& target, const QString& tag);
// Renames from over to in one step (POSIX rename: an existing `to` is
// replaced). False with the system's text in error (when given) when it fails.
bool g_renameOver(const QString& from, const QString& to, QString* error);

// A new file written under a unique name beside its destination and renamed
// over it on commit; removed when it is dropped uncommitted. Like QSaveFile,
// but unbuffered and without a sync on every commit, which would halve the
// speed of large files.
class ReplacingFile
{
public:
    explicit ReplacingFile(const QString& target);
    ~ReplacingFile();
    Q_DISABLE_COPY_MOVE(ReplacingFile)

    // Opens the new file for writing, with the target's permissions. Where the
    // target is a folder or its folder is missing, the target itself is
    // opened, so that the open fails with the system's own reason.
    bool open();
    // Closes the file and renames it over the target. False with the reason
    // in error; the new file is then removed.
    bool commit(QString* error);

    QFile file;

private:
    QString m_target;
    bool m_committed = false;
};
