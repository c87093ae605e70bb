/*
 * Builds the property list that describes one message's attachment, from the message's ids, its
 * picture files on disk and its attachment map. Pictures are read whole and embedded as data, so
 * the result doesn't depend on the files afterwards. The texts then come by one of two paths:
 * gallery, camera and video messages get a fixed set of entries, while any other app id has its
 * map entries copied out by key prefix. A picture that can't be read is left out and doesn't make
 * the call fail.
 */
#include "chat/KikData.h"

#include "foundation/PlistCFType.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Both entries sit in one dictionary, the first always text and the second any plist value, so
// texts and picture data can share this shape.
PlistCFType pair(const char* k1, const QString& v1, const char* k2, const PlistCFType& v2)
{
    PlistCFType d = PlistCFType::createCFDictionary();
    d.put(QLatin1String(k1), PlistCFType::createCFString(v1)).put(QLatin1String(k2), v2);
    return d;
}

PlistCFType namedText(const QString& name, const QString& value)
{
    return pair("name", name, "value", PlistCFType::createCFString(value));
}

// The whole file, or nothing when it is empty, missing or unreadable.
QByteArray pictureBytes(const QString& path)
{
    if (path.isEmpty() || QFileInfo(path).size() <= 0)
        return QByteArray();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace

PlistCFType _KikMessage::attaToPlist() const
{
    // Prefix tests here are case-sensitive, unlike the reader's.
    const bool gallery = app_id.startsWith(QLatin1String("com.kik.ext.gallery"))
        || app_id.startsWith(QLatin1String("com.kik.ext.camera"));
    // The prefix also covers longer ids such as com.kik.ext.video-camera. It can't match together
    // with the gallery test, as no id starts with both.
    const bool video = app_id.startsWith(QLatin1String("com.kik.ext.video"));
    const bool media = gallery || video;

    PlistCFType root = PlistCFType::createCFDictionary();
    // Media ids are folded into two kinds: a camera message is written as com.kik.ext.gallery, and
    // any video id as com.kik.ext.video-gallery. Other ids pass unchanged.
    const QString kind = gallery ? QStringLiteral("com.kik.ext.gallery")
        : video                  ? QStringLiteral("com.kik.ext.video-gallery")
                                 : app_id;
    root.put(QStringLiteral("app-id"), PlistCFType::createCFString(kind));
    root.put(QStringLiteral("id"), PlistCFType::createCFString(content_id));

    PlistCFType images = PlistCFType::createCFArray();
    const struct
    {
        const char* name;
        const QString* path;
    } pictures[] = { { "preview", &preview_path }, { "icon", &icon_path }, { "png-preview", &png_preview_path } };
    for (const auto& p : pictures) {
        const QByteArray bytes = pictureBytes(*p.path);
        if (!bytes.isEmpty())
            images.append(pair("name", QLatin1String(p.name), "value", PlistCFType::createCFData(bytes)));
    }
    root.put(QStringLiteral("image"), images);

    PlistCFType strings = PlistCFType::createCFArray();
    // Media messages take only the size and name from the map; their other string: and extra:
    // entries are not carried over.
    if (media) {
        strings.append(namedText(QStringLiteral("app-name"), QStringLiteral("Gallery")));
        // A missing or non-numeric size converts to 0, and the entry is then omitted.
        const qint64 size = attachment.value(QStringLiteral("string:file-size")).toLongLong();
        if (size > 0)
            strings.append(namedText(QStringLiteral("file-size"), QString::number(size)));
        const QString fileName = attachment.value(QStringLiteral("string:file-name")).toString();
        // A name without a suffix gives way to the content id: "photo.jpg" is kept, "photo" is
        // not.
        strings.append(
            namedText(QStringLiteral("file-name"), QFileInfo(fileName).suffix().isEmpty() ? content_id : fileName));
        strings.append(namedText(QStringLiteral("allow-forward"), QStringLiteral("true")));
        if (video)
            strings.append(namedText(QStringLiteral("layout"), QStringLiteral("video")));
        const QString url = fileUrl();
        if (!url.isEmpty())
            strings.append(namedText(QStringLiteral("file-url"), url));
    } else {
        PlistCFType extras = PlistCFType::createCFArray();
        for (auto it = attachment.constBegin(); it != attachment.constEnd(); ++it) {
            const QString& key = it.key();
            // The prefix is cut off by its length: "string:title" becomes the name "title" (7
            // characters), "extra:a" the key "a" (6). Keys with neither prefix are skipped here.
            if (key.startsWith(QLatin1String("string:")))
                strings.append(namedText(key.mid(7), it.value().toString()));
            else if (key.startsWith(QLatin1String("extra:")))
                extras.append(pair("key", key.mid(6), "val", PlistCFType::createCFString(it.value().toString())));
        }
        if (extras.array_size() > 0)
            root.put(QStringLiteral("extra"), extras);

        const auto uri = attachment.constFind(QStringLiteral("uri"));
        if (uri != attachment.constEnd()) {
            PlistCFType links = PlistCFType::createCFArray();
            // A value of another type counts as an empty list, so no uri entry is written.
            const QVariantList list = uri->typeId() == QMetaType::QVariantList ? uri->toList() : QVariantList();
            for (const QVariant& item : list) {
                // Only hashes of texts are links; anything else is skipped.
                if (item.typeId() != QMetaType::QVariantHash && item.typeId() != QMetaType::QVariantMap)
                    continue;
                PlistCFType link = PlistCFType::createCFDictionary();
                if (item.typeId() == QMetaType::QVariantHash) {
                    const QVariantHash h = item.toHash();
                    for (auto e = h.constBegin(); e != h.constEnd(); ++e)
                        link.put(e.key(), PlistCFType::createCFString(e.value().toString()));
                } else {
                    const QVariantMap m = item.toMap();
                    for (auto e = m.constBegin(); e != m.constEnd(); ++e)
                        link.put(e.key(), PlistCFType::createCFString(e.value().toString()));
                }
                links.append(link);
            }
            if (links.array_size() > 0)
                root.put(QStringLiteral("uri"), links);
        }
    }
    // Written even when empty, like image; extra and uri appear only with content.
    root.put(QStringLiteral("string"), strings);
    return root;
}
