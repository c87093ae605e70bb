#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "foundation/FileUtils.h"
#include "foundation/PlistCFType.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

// Kik names three pictures per attachment; a description from outside that
// lists thousands would otherwise write as many files into thumbs.
constexpr int kMaxPicturesPerDescription = 16;

// Media attachments whose file address Kik may keep only in the metadata cache.
bool takesMetadataFileUrl(const QString& appId)
{
    for (const char* prefix : { "com.kik.ext.camera", "com.kik.ext.gallery", "com.kik.ext.video" }) {
        if (appId.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The entries of one array of texts ("extra" or "string"): each entry's
// nameKey and valueKey, as prefix + name.
void readNamedTexts(const PlistCFType& info, QVariantHash& atta, const char* array, const char* nameKey,
    const char* valueKey, const QString& prefix)
{
    const PlistCFType entries = info.get(QString::fromLatin1(array));
    if (!entries.isCFArray())
        return;
    const QString nameOf = QString::fromLatin1(nameKey);
    const QString valueOf = QString::fromLatin1(valueKey);
    const int n = entries.array_size();
    for (int i = 0; i < n; ++i) {
        const PlistCFType e = entries.at(i);
        if (!e.isCFDictionary())
            continue;
        const QString name = e.get(nameOf).toString();
        if (!name.isEmpty())
            atta.insert(prefix + name, e.get(valueOf).toString());
    }
}

// Writes a picture into thumbs under its name. Pictures are shared by name;
// one left empty by a failed write is written again.
void writePicture(const QDir& thumbsDir, const QString& md5, const QByteArray& bytes)
{
    const QString file = thumbsDir.absoluteFilePath(md5);
    const QFileInfo fi(file);
    if (fi.exists() && fi.size() > 0)
        return;
    QFile f(file);
    if (f.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner)) {
        f.write(bytes);
        f.flush();
        f.close();
    }
}

// "image": name and picture bytes of each entry, as "image:" + name with the
// picture's dashed MD5, the picture written into thumbs.
void readPictures(const PlistCFType& info, QVariantHash& atta, const QDir& thumbsDir, const QString& path)
{
    const PlistCFType image = info.get(QStringLiteral("image"));
    if (!image.isCFArray())
        return;
    const int n = image.array_size();
    QSet<QString> names;
    bool ignored = false;
    for (int i = 0; i < n; ++i) {
        const PlistCFType e = image.at(i);
        if (!e.isCFDictionary())
            continue;
        const QString name = e.get(QStringLiteral("name")).toString();
        const PlistCFType value = e.get(QStringLiteral("value"));
        // Only picture bytes are kept; a value of another kind is skipped.
        if (name.isEmpty() || !value.isCFData())
            continue;
        // Each name once, and only so many pictures per description.
        if (names.contains(name) || names.size() >= kMaxPicturesPerDescription) {
            ignored = true;
            continue;
        }
        names.insert(name);
        const QByteArray bytes = value.CFDataBytes();
        const QString md5 = g_md5(bytes, true);
        atta.insert(QStringLiteral("image:") + name, md5);
        writePicture(thumbsDir, md5, bytes);
    }
    if (ignored) {
        qWarning("IOSKikDb: ignored the pictures of %s past the first %d names, or with a name seen before",
            qUtf8Printable(path), kMaxPicturesPerDescription);
    }
}

// "uri": each entry's keys and texts, as a hash in the list "uri".
void readUris(const PlistCFType& info, QVariantHash& atta)
{
    const PlistCFType uri = info.get(QStringLiteral("uri"));
    if (!uri.isCFArray())
        return;
    QVariantList list;
    const int n = uri.array_size();
    for (int i = 0; i < n; ++i) {
        const PlistCFType e = uri.at(i);
        if (!e.isCFDictionary())
            continue;
        QVariantHash h;
        for (const PlistCFType& k : e.dict_keys()) {
            const QString key = k.toString();
            if (!key.isEmpty())
                h.insert(key, e.get(k).toString());
        }
        list.append(h);
    }
    atta.insert(QStringLiteral("uri"), list);
}

} // namespace

void IOSKikDb::readAttaContentInfo(_KikMessage* message)
{
    if (!message)
        return;
    const QString path = dataPathInside(QStringLiteral("attachments"), message->content_id);
    if (path.isEmpty())
        return;
    const PlistCFType info = PlistCFType::createCFPropertyListFromFile(path);
    if (!info.isCFDictionary())
        return;

    QVariantHash& atta = message->attachment;
    message->app_id = info.get(QStringLiteral("app-id")).toString();
    readNamedTexts(info, atta, "extra", "key", "val", QStringLiteral("extra:"));
    readPictures(info, atta, thumbsDir, path);
    readNamedTexts(info, atta, "string", "name", "value", QStringLiteral("string:"));
    readUris(info, atta);

    if (takesMetadataFileUrl(message->app_id) && message->fileUrl().isEmpty()) {
        const QString meta = dataPathInside(QStringLiteral("content_manager/metadata_cache"), message->content_id);
        if (!meta.isEmpty()) {
            const QString url = readNSStringKeyedArchiver(meta).value(QStringLiteral("fileURL"));
            if (!url.isEmpty())
                atta.insert(QStringLiteral("string:file-url"), url);
        }
    }
}

QHash<QString, QString> readNSStringKeyedArchiver(QString const& path)
{
    QHash<QString, QString> result;
    if (path.isEmpty())
        return result;
    const PlistCFType archive = PlistCFType::createCFPropertyListFromFile(path);
    const PlistCFType objects = archive.get(QStringLiteral("$objects"));
    // Read by position, as Kik lays the archive out; the UIDs are not followed.
    const int n = objects.at(1).get(QStringLiteral("NS.keys")).array_size();
    for (int j = 0; j < n; ++j)
        result.insert(objects.at(2 + j).toString(), objects.at(2 + n + j).toString());
    return result;
}
