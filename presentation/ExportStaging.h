#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// What one export run writes, kept out of sight until the run succeeds. Every
// file is written under a temporary name beside its final name (a copied file
// inside a folder the run made goes straight to its final name); commit()
// renames them into place, rollback() removes them and every folder the run
// made, so a cancelled or failed run leaves the output path as it was.
// Used on the export job's thread only.
class ExportStaging
{
public:
    ExportStaging() = default;
    ~ExportStaging();
    ExportStaging(const ExportStaging&) = delete;
    ExportStaging& operator=(const ExportStaging&) = delete;

    // A new temporary path beside finalPath, to be renamed to finalPath by
    // commit(); finalPath is taken for the rest of the run.
    QString stage(const QString& finalPath);
    // Gives up a staged file (removes its temporary file, frees its name).
    void unstage(const QString& tempPath);
    // finalPath was staged in this run. Letter case does not count: on the
    // file systems the program mostly meets, "a.html" and "A.html" are one file.
    bool isTaken(const QString& finalPath) const;
    // The first of path, "base(1).suffix", ... that no staged file of this run
    // took (existing files do not count: they are replaced).
    QString freeInRun(const QString& path) const;
    // The same, where existing files count as well (they are left alone); in
    // a folder this run made only the run's own files are there.
    QString freeOnDisk(const QString& path) const;

    // Copies the regular file at source to a new staged file for finalPath
    // (as stage() does) in one pass: no temporary copy of its own and no sync
    // (the run commits by renaming). Inside a folder this run made it writes
    // finalPath itself, which rollback() removes with the folder. Returns false, staging nothing, when
    // source is no regular file (missing, a folder); throws
    // std::runtime_error when it cannot be read or the copy cannot be written.
    bool stageCopyThrow(const QString& source, const QString& finalPath);

    // Creates the folder with its missing parents and remembers those it made.
    bool makePath(const QString& dir);
    bool madeFolder(const QString& dir) const;

    // Renames every staged file into place; throws std::runtime_error when a
    // rename fails (the files not yet renamed are removed).
    void commit();
    // Removes the temporary files, then the folders this run made.
    void rollback();

private:
    struct Staged
    {
        QString temp;
        QString final;
    };
    QList<Staged> m_files;
    QSet<QString> m_taken; // final paths, lower case
    QStringList m_madeDirs; // outermost first
};
