#pragma once

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>

class QWidget;

namespace TestTools {

struct ProcessResult
{
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a command (no shell) to its end with the given standard input. Used to
// let tools made by others (sqlite3, openssl, python3) judge our files.
ProcessResult run(
    const QString& program, const QStringList& args, const QByteArray& input = QByteArray(), int timeoutMs = 120000);

// The lines the sqlite3 shell prints for one statement (or dot command) on a
// database file, trailing empty lines dropped; a failure is logged.
QStringList sqlite3Lines(const QString& dbPath, const QString& sql);

// The same for a database of a plain backup folder (data files in the two-level "xx/<file id>" layout): its data
// file and those of its "-wal" and "-shm" side files that the folder holds are copied out under their own names,
// so that the shell reads the database as the phone holds it. "<missing>" when the folder lacks the database.
QStringList sqlite3LinesOfBackup(
    const QString& backupFolder, const QString& domain, const QString& relativePath, const QString& sql);

// The texts of the date lines (<div class="dt">) of a bubble page or an HTML
// export, in their order.
QStringList dateLinesOf(const QString& html);

// A file's bytes, or "<missing>" when it cannot be read (so that a comparison
// of contents also tells a missing file apart).
QByteArray readFile(const QString& path);
// Writes the bytes, making the file's folder first where it is missing; false
// when not all of them were written.
bool writeFile(const QString& path, const QByteArray& bytes);
// Every entry under dir (hidden ones too), relative path to its bytes or
// "<dir>", for checking that a run left a folder exactly as it was.
QMap<QString, QByteArray> snapshot(const QString& dir);

// The disk space taken by everything below path (the path itself included),
// in bytes: a sparse file counts what it holds, not its size.
qint64 diskBytesBelow(const QString& path);

// True when the program is found on PATH.
bool haveProgram(const QString& program);

// The source folder of the project (for test data that lives in the tree).
QString sourceDir();

// Processes events until the widget draws the same picture twice running and
// that picture is not one flat colour: a web view has drawn its page and stopped
// moving (after a load or a scroll), so a screenshot or a click can follow.
bool waitForSteadyFrame(QWidget* widget, int timeoutMs = 20000);
// The loop of the waits for a steady picture: processes events until grab()
// gives the same picture twice running (and, with refuseFlat, not one flat
// colour). False when it never settled.
bool waitForSteadyPicture(const std::function<QImage()>& grab, int timeoutMs, bool refuseFlat);

// Keeps the calling thread (and the threads it starts) on one of the cores
// it may run on while it lives, so that the code under test sees a single
// core; the cores it had come back when it goes. pinned() is false where the
// system cannot do that: say so with QSKIP.
class OneCore
{
public:
    OneCore();
    ~OneCore();
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    bool pinned() const { return m_pinned; }

private:
    QByteArray m_before; // the affinity it had, as the system stores it
    bool m_pinned = false;
};

// A list of texts from literals (the build forbids implicit casts from char*).
inline QStringList sl(std::initializer_list<const char*> texts)
{
    QStringList out;
    for (const char* t : texts)
        out << QString::fromUtf8(t);
    return out;
}

} // namespace TestTools
