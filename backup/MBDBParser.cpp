#include "backup/MBDBParser.h"

#include "foundation/FileUtils.h"
#include "foundation/UserError.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace {

[[noreturn]] void throwShortRead(const QFile& file)
{
    // A read that simply meets the end of the file leaves no error on the
    // file; its error text would then say "Unknown error".
    const QString text = file.error() != QFileDevice::NoError
        ? file.errorString()
        : QStringLiteral("%1: the file ends too early.").arg(file.fileName());
    vm::fail(text);
}

void readExactly(QFile& file, char* buf, qint64 n)
{
    if (file.read(buf, n) != n)
        throwShortRead(file);
}

} // namespace

bool MBDBParser::_MBDBBinary::isValid() const { return length != 0 && length != 0xFFFF; }

QString MBDBParser::_MBDBBinary::toString() const
{
    if (!isValid())
        return QString();
    const qsizetype nul = data.indexOf('\0');
    return QString::fromUtf8(data.constData(), nul < 0 ? data.size() : nul);
}

void MBDBParser::_MBDBBinary::setVal(const QByteArray& bytes)
{
    data = bytes;
    length = quint16(bytes.size());
}

namespace {

// Appends the bytes of a stored text up to its first NUL when they are all
// ASCII, whose trip through UTF-16 and back changes nothing; false otherwise.
bool appendAscii(const MBDBParser::_MBDBBinary& b, QByteArray& text)
{
    if (!b.isValid())
        return true;
    const char* d = b.data.constData();
    const qsizetype n = b.data.size();
    qsizetype end = 0;
    for (; end < n && d[end] != '\0'; ++end) {
        if (static_cast<unsigned char>(d[end]) >= 0x80)
            return false;
    }
    text.append(d, end);
    return true;
}

} // namespace

QString MBDBParser::_MBDBItem::backupFileName() const
{
    // Computed once per copied file: the usual ASCII names are hashed from
    // their bytes at once, the others as their texts.
    QByteArray text;
    text.reserve(domain.data.size() + relativePath.data.size() + 1);
    if (appendAscii(domain, text)) {
        text += '-';
        if (appendAscii(relativePath, text))
            return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
    }
    return getFileHashName(domain.toString(), relativePath.toString());
}

bool MBDBParser::_MBDBItem::isFolder() const { return (mode & 0x4000) != 0; }

bool MBDBParser::isIos10Mbdb(const QDir& folder)
{
    return !QFileInfo(folder.filePath(QStringLiteral("Manifest.mbdb"))).isFile()
        && QFileInfo(folder.filePath(QStringLiteral("Manifest.db"))).isFile();
}

QString MBDBParser::getFileHashName(const QString& domain, const QString& relativePath)
{
    const QByteArray text = (domain + QLatin1Char('-') + relativePath).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
}

QString MBDBParser::getBKFilePath(const QDir& folder, const QString& fileID, bool createFolder)
{
    const QString base = folder.absolutePath();
    if (!isIos10Mbdb(folder))
        return base + QLatin1Char('/') + fileID;
    const QString sub = base + QLatin1Char('/') + fileID.left(2);
    if (createFolder)
        QDir().mkpath(sub);
    return sub + QLatin1Char('/') + fileID;
}

namespace {

bool plainName(QStringView name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

bool MBDBParser::isPlainDataPath(const QDir& folder, const QString& path)
{
    // The usual case, the folder's own "name" or "sub/name" with plain names,
    // costs an lstat or two: a subfolder that is a real folder of the backup
    // folder resolves inside it whatever the folder's own path resolves to.
    const QString folderPath = folder.absolutePath();
    if (path.size() > folderPath.size() + 1 && path.startsWith(folderPath)
        && path.at(folderPath.size()) == QLatin1Char('/') && !folderPath.endsWith(QLatin1Char('/'))) {
        const QStringView rest = QStringView(path).mid(folderPath.size() + 1);
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        const QStringView sub = slash < 0 ? QStringView() : rest.left(slash);
        const QStringView name = slash < 0 ? rest : rest.mid(slash + 1);
        if (plainName(name) && !name.contains(QLatin1Char('/')) && (slash < 0 || plainName(sub))) {
            struct stat st;
            // A link, or a FIFO, a device or a socket (reading one can block), is no data file.
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
                return false;
            if (slash >= 0) {
                const QString subPath = folderPath + QLatin1Char('/') + sub.toString();
                if (::lstat(QFile::encodeName(subPath).constData(), &st) == 0)
                    return !S_ISLNK(st.st_mode);
            }
            // No subfolder yet (made inside the backup folder when written):
            // the backup folder must be there.
            return ::stat(QFile::encodeName(folderPath).constData(), &st) == 0;
        }
    }

    const QFileInfo file(path);
    if (file.isSymLink())
        return false;
    // A FIFO, a device or a socket is no data file: reading one can block.
    if (file.exists() && !file.isFile() && !file.isDir())
        return false;
    const QString base = folder.canonicalPath();
    const QFileInfo sub(file.absolutePath());
    if (base.isEmpty() || (sub.absoluteFilePath() != folder.absolutePath() && sub.isSymLink()))
        return false;
    if (!sub.exists())
        return true; // made inside the backup folder when written
    const QString resolved = sub.canonicalFilePath();
    return resolved == base || resolved.startsWith(base + QLatin1Char('/'));
}

QString MBDBParser::linkedDataPathText(const QString& path)
{
    return QCoreApplication::translate(
        "BackupManifest", "%1 is a symbolic link, a special file or lies outside the backup folder.")
        .arg(path);
}

QByteArray MBDBParser::readFileHash(const QString& path)
{
    QFile file;
    if (g_openOutsideFile(file, path) != OutsideOpen::Opened)
        return QByteArray();
    // Streamed, so a large file does not have to fit in memory.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        return QByteArray();
    return hash.result();
}

MBDBParser::_MBDBBinary g_readBinary(QFile& file)
{
    MBDBParser::_MBDBBinary value;
    value.length = g_readInt16(file);
    if (value.length == 0 || value.length == 0xFFFF)
        return value;
    QByteArray bytes(value.length, Qt::Uninitialized);
    readExactly(file, bytes.data(), bytes.size());
    value.data = bytes;
    return value;
}

quint16 g_readInt16(QFile& file)
{
    unsigned char b[2];
    readExactly(file, reinterpret_cast<char*>(b), 2);
    return quint16((b[0] << 8) | b[1]);
}

quint32 g_readInt32(QFile& file)
{
    unsigned char b[4];
    readExactly(file, reinterpret_cast<char*>(b), 4);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

qint8 g_readByte(QFile& file)
{
    char b = 0;
    readExactly(file, &b, 1);
    return qint8(b);
}

bool compareMBDBItemLess(const MBDBParser::_MBDBItem& a, const MBDBParser::_MBDBItem& b)
{
    const int byDomain = QString::compare(a.domain.toString(), b.domain.toString(), Qt::CaseSensitive);
    if (byDomain != 0)
        return byDomain < 0;
    return QString::compare(a.relativePath.toString(), b.relativePath.toString(), Qt::CaseSensitive) < 0;
}
