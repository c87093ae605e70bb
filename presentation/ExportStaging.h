#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// A file opened for reading to be copied: one open and one fstat tell whether
// it is a regular file and how large, and the copy reads from the same open.
class CopySource
{
public:
    CopySource() = default;
    ~CopySource();
    CopySource(const CopySource&) = delete;
    CopySource& operator=(const CopySource&) = delete;

    // Opens path without blocking (a pipe there cannot hold the run up).
    // False when it is no regular file there (missing, a folder, a pipe), and
    // when the open failed for another reason: error() then holds errno.
    bool open(const QString& path);
    int fd() const { return m_fd; }
    qint64 size() const { return m_size; }
    mode_t mode() const { return m_mode; }
    // The errno of an open that failed for a reason other than a missing
    // file (EACCES, EMFILE, ...); 0 otherwise.
    int error() const { return m_error; }

private:
    int m_fd = -1;
    qint64 m_size = 0;
    mode_t m_mode = 0;
    int m_error = 0;
};

// What one export run writes, kept out of sight until the run succeeds. Every
// file is written under a temporary name beside its final name (a file inside
// a folder the run made goes straight to its final name); commit() renames
// them into place, rollback() removes them and every folder the run made, so a
// cancelled or failed run leaves the output path as it was.
// Used on the export job's thread only.
class ExportStaging
{
public:
    ExportStaging() = default;
    ~ExportStaging();
    ExportStaging(const ExportStaging&) = delete;
    ExportStaging& operator=(const ExportStaging&) = delete;

    // The path to write for finalPath, which commit() puts into place:
    // a new temporary path beside it, or finalPath itself inside a folder
    // this run made (nothing of the user's is there, and rollback() removes
    // the folder). finalPath is taken for the rest of the run.
    QString stage(const QString& finalPath);
    // Takes finalPath for the rest of the run without staging a file yet: a
    // name planned before it is written.
    void take(const QString& finalPath);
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
    // (the run commits by renaming). Returns false, staging nothing, when
    // source is no regular file (missing, a folder); throws
    // std::runtime_error when it cannot be read or the copy cannot be written.
    bool stageCopyThrow(const QString& source, const QString& finalPath);
    // The same from a source already opened (source.open() was true).
    void stageCopyThrow(const CopySource& source, const QString& finalPath);

    // Creates the folder with its missing parents and remembers those it made.
    // False when one could not be made: *err (when given) then holds the
    // system's errno, *failedIn (when given) the folder it was to be made in.
    bool makePath(const QString& dir, int* err = nullptr, QString* failedIn = nullptr);
    bool madeFolder(const QString& dir) const;

    // Renames every staged file into place, each one that replaces a file
    // once its bytes are on the disk; throws std::runtime_error naming the
    // file and the reason when that cannot be made sure of or a rename fails
    // (the files not yet renamed are removed).
    void commit();
    // Removes the temporary files, then the folders this run made.
    void rollback();

private:
    // Whether the folder of path is one this run made; the last folder asked
    // about is remembered (a run asks about the same few folders).
    bool inMadeFolder(const QString& path) const;

    struct Staged
    {
        QString temp; // the final path itself when it is written in place
        QString final;
    };
    QList<Staged> m_files;
    QSet<QString> m_taken; // final paths, lower case
    QStringList m_madeDirs; // outermost first
    mutable QString m_lastFolder;
    mutable bool m_lastFolderMade = false;
};

// Copies an opened source to dest, which must not exist yet, with the
// source's permissions and no sync; what was written is removed on a failure.
// Throws std::runtime_error naming dest and the system's reason.
void copyToNewFileThrow(const CopySource& source, const QString& dest);
