#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QUrl>

#include <functional>

// Folders of the application and small file helpers. None of them throws or
// reports an error (but those whose names end in Throw): callers notice
// failures through their own later file operations.

// The user's per-user data folder ("Application Support" on macOS,
// ~/.local/share or $XDG_DATA_HOME on Linux).
QDir g_osAppDir();
// "VelloMarine" inside g_osAppDir(); nothing here creates it by itself.
QString g_defaultSaveDirPath();
// The base folder named by the link file in the default base folder, or an
// empty text when there is no usable link. The file holds the folder's path
// in UTF-8; line breaks at its end are not part of it. A link file that is
// there but names no existing folder is told in why (when given).
QString g_dataSaveDirLink(QString* why = nullptr);
// Writes the link file; it takes effect at the next start.
void g_setDataSaveDirLink(const QString& path);
// Replaces the file at path with bytes by writing a new file beside it and
// renaming it over the old one, so that a failure leaves the old file whole.
// False when the new file could not be written.
bool g_saveFileAtomic(const QString& path, const QByteArray& bytes);
// The data folder. Where it lies is decided by the first call of the run;
// every call creates it again when it is missing.
QDir g_dataSaveDir();
// Why the run's link file was not followed, when there was one that named no
// existing folder; empty otherwise. Decided with the data folder: the first
// call of g_dataSaveDir comes before the day log exists, which tells it after.
QString g_dataSaveDirLinkIgnored();
// "local_databases" in the data folder, created when missing.
QDir g_localDbDir();

// Deletes the folder with everything in it, hidden entries included. A
// symbolic link is removed as a link; what it points to is never entered.
void g_delDirCascade(const QString& dirPath);
// The one recursive delete behind g_delDirCascade. With VisibleOnly, hidden
// entries are not listed, so a folder that holds one stays, with it (the
// device's backup store and the store-app copy keep them so). A symbolic link
// is removed as a link and never entered; a path that is not a folder is left.
enum class TreeEntries { All, VisibleOnly };
void deleteFolderTree(const QString& path, TreeEntries entries);
// Whether path lies strictly inside root (root itself does not), judged on the
// cleaned absolute paths: a ".." that climbs out, a folder beside root or above
// it does not. The check is on the text: symbolic links are not resolved.
bool g_isStrictlyInside(const QString& root, const QString& path);
// g_delDirCascade for a folder whose name came from outside (a phone's
// temporary backup or mirror): deleted only when it lies strictly inside root;
// otherwise nothing is touched, a day-log line says so, and the result is false.
bool g_delDirCascadeInside(const QString& root, const QString& path);
// The path itself when nothing exists there, else the first free
// "base(n).suffix" beside it.
QString g_getValidFilePath(const QString& filePath);
// The same names, where taken(path) decides whether a name is in use.
QString g_getValidFilePath(const QString& filePath, const std::function<bool(const QString&)>& taken);
// stem + tail, with stem cut (at a character boundary, a user-perceived
// character kept whole) so that the name's UTF-8 form fits maxBytes, the file
// systems' limit for one name; tail (a number and a suffix) is kept whole.
QString g_fitFileName(const QString& stem, const QString& tail, int maxBytes = 255);
// Drops \ / : * ? " < > | and line feed, carriage return and tab, then trims.
QString g_formatFileName(const QString& text);

// base joined with a name that came from outside (a manifest's relative path,
// a file name a device asks for, a user's database name). Gives the cleaned
// absolute path, or a null QString when the name is absolute, holds a NUL or
// a "." or ".." component, or would lead outside base; an empty name gives
// base itself. The check is on the text: symbolic links are not resolved.
QString g_joinPathInside(const QString& base, const QString& name);

// Opens a file that comes from outside (a data file of a backup folder) for
// reading, without blocking (a FIFO) and without following a last link, and
// keeps it open only when what was opened is a regular file: nothing can
// change between that check and the reads. On a failure, *systemError (when
// given) holds the system's reason. followLastLink: a last link is followed
// (for files that are not refused as links, such as property lists). With
// maxBytes of 0 or more, a file larger than that is not kept open either
// (TooLarge): a file that holds a few KB by nature may be a sparse file of
// gigabytes, which costs nothing on disk. mode: ReadOnly, or WriteOnly for
// a file that is changed where it stands (never created nor truncated by
// the open).
enum class OutsideOpen { Opened, Link, NotRegular, Failed, TooLarge };
OutsideOpen g_openOutsideFile(QFile& file, const QString& path, QString* systemError = nullptr,
    bool followLastLink = false, qint64 maxBytes = -1, QIODevice::OpenMode mode = QIODevice::ReadOnly);
// Whether something other than a regular file stands at path: a folder, a
// FIFO, a device, a socket, and a symbolic link unless followLastLink. False
// when nothing is there. Judged without opening it, for files that another
// library opens by name (SQLite's side files).
bool g_isSpecialEntry(const QString& path, bool followLastLink);
// Copies a file from outside (a local database's attachment, a photo) to
// target, which must not exist yet: the source is opened as g_openOutsideFile
// opens it, a last link not followed, so that a FIFO there is refused, never
// waited on. Only what the source held at its open is copied, and its holes
// (a sparse file of gigabytes costs nothing on disk) stay holes. What was
// written is removed on a failure. Throws std::runtime_error naming the file
// and the reason.
void g_copyOutsideFileThrow(const QString& source, const QString& target);
// The copy behind g_copyOutsideFileThrow, for descriptors a caller opened:
// the first `end` bytes of the regular file `in` go to the same offsets of
// `out` (a new or emptied file), holes and runs of zeros left holes, and
// `out` ends where the copy did (sooner when `in` shrank). Reads take at most
// chunk bytes (up to 64 KiB); progress, when given, gets the offset reached
// after each. On a failure, *error (when given) holds errno.
enum class HoleCopy { Done, ReadFailed, WriteFailed };
HoleCopy g_copyKeepingHoles(int in, int out, qint64 end, int* error = nullptr, qint64 chunk = 64 * 1024,
    const std::function<void(qint64)>& progress = {});
// The refusals' texts, naming the path.
QString g_notRegularFileText(const QString& path);
QString g_fileTooLargeText(const QString& path, qint64 maxBytes);

// Open with the desktop's default application or URL handler, without a
// shell and without waiting. When the desktop cannot start one (no xdg-open),
// a warning through UserNotice names what could not be opened.
void g_openFileOrFolder(const QString& path);
void g_openLink(const QString& url);
// A test puts a recorder in the desktop's place with
// TestSwitches::Switches::desktopOpener.

// MD5 as lower-case hexadecimal digits; of a text, over its UTF-8 bytes. The
// dashed form groups the digits 8-4-4-4-12.
QString g_md5(const QString& text);
QString g_md5(const QByteArray& bytes, bool dashed = false);

// The one escaping loop of the pages we write: &, < and > always; " with
// HtmlQuote, and each line feed into "<br/>" with HtmlLineBreak.
enum HtmlEscapes : unsigned { HtmlQuote = 1, HtmlLineBreak = 2 };
QString htmlEscape(const QString& text, unsigned escapes);

// Escapes &, < and > and turns each line feed into "<br/>".
QString htmlEncode(const QString& text);
