/*
 * Checks what `_KikMessage::attaToPlist` builds from a message's app id, content id, attachment
 * hash and picture paths. Each result is written into a temporary mirror as attachments/cid and
 * judged twice: Python's plistlib turns it into JSON that is compared as text, and `IOSKikDb`
 * reads it back into a second message. One test is driven by a table of attachments without
 * pictures, the other uses real picture files. Because the JSON keeps the stored key order, the
 * expected strings fix the order of the keys as well as their values.
 */
#include "chat/KikData.h"
#include "foundation/FileUtils.h"
#include "foundation/PlistCFType.h"
#include "kikapp/IOSKikDb.h"
#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Python's plistlib as the judge: the description as compact JSON, keys in
// their stored order, data as "data:<size>".
const QByteArray kDecode = "import plistlib, sys, json\n"
                           "def conv(v):\n"
                           "    if isinstance(v, bytes): return 'data:%d' % len(v)\n"
                           "    if isinstance(v, dict): return {k: conv(x) for k, x in v.items()}\n"
                           "    if isinstance(v, list): return [conv(x) for x in v]\n"
                           "    return v\n"
                           "with open(sys.argv[1], 'rb') as f: p = plistlib.load(f)\n"
                           "print(json.dumps(conv(p), separators=(',', ':'), ensure_ascii=False))\n";

// Runs the script on one file. A failed run only warns and returns whatever was printed, so it
// shows up as a mismatch in the caller's comparison. Trimming drops the newline that print adds.
QString decoded(const QString& path)
{
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromLatin1(kDecode), path });
    if (r.exitCode != 0)
        qWarning("python3 failed: %s", r.err.constData());
    return QString::fromUtf8(r.out).trimmed();
}

// Puts the entry that opens the string array of the media rows before `rest`. The comma is part of
// it, so `rest` must not be empty or the JSON would not match.
QString media(const QString& rest) { return QStringLiteral("{\"name\":\"app-name\",\"value\":\"Gallery\"},") + rest; }

} // namespace

class tst_KikMessageAttaToPlist : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test pairs this with `description` by the _data suffix and runs that test once for each
    // row.
    void description_data();
    void description();
    void pictures();
};

void tst_KikMessageAttaToPlist::initTestCase()
{
    // A skip in initTestCase skips the whole class, so neither test fails just because the judge
    // is absent.
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is needed as a judge (scripts/install-deps.sh installs it)");
}

void tst_KikMessageAttaToPlist::description_data()
{
    // Column names and types must match the QFETCH calls in `description`.
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QVariantHash>("attachment");
    QTest::addColumn<QString>("json");

    const QString fwd = QStringLiteral("{\"name\":\"allow-forward\",\"value\":\"true\"}");
    // File name expected when the attachment gives no usable one: the content id, which
    // `description` sets to cid.
    const QString cidName = QStringLiteral("{\"name\":\"file-name\",\"value\":\"cid\"}");
    // The camera id is written as the gallery id, and an empty hash still yields the three
    // standard strings.
    QTest::newRow("camera without pictures")
        << QStringLiteral("com.kik.ext.camera") << QVariantHash()
        << QStringLiteral("{\"app-id\":\"com.kik.ext.gallery\",\"id\":\"cid\",\"image\":[],\"string\":[")
            + media(cidName + QLatin1Char(',') + fwd) + QStringLiteral("]}");
    // For media the strings come in a fixed order, whatever the hash order: size, name,
    // allow-forward, layout, url. The title and the extra data are dropped, and no extra key is
    // written.
    QTest::newRow("video-gallery with layout and url")
        << QStringLiteral("com.kik.ext.video-gallery")
        << QVariantHash { { QStringLiteral("string:file-size"), QStringLiteral("2048") },
               { QStringLiteral("string:file-name"), QStringLiteral("clip.mp4") },
               { QStringLiteral("string:file-url"), QStringLiteral("http://cdn.example.test/v.mp4") },
               { QStringLiteral("string:title"), QStringLiteral("not written") },
               { QStringLiteral("extra:jsonData"), QStringLiteral("not written") } }
        << QStringLiteral("{\"app-id\":\"com.kik.ext.video-gallery\",\"id\":\"cid\",\"image\":[],\"string\":[")
            + media(QStringLiteral("{\"name\":\"file-size\",\"value\":\"2048\"},{\"name\":\"file-name\",\"value\":"
                                   "\"clip.mp4\"},")
                + fwd
                + QStringLiteral(",{\"name\":\"layout\",\"value\":\"video\"},{\"name\":\"file-url\",\"value\":"
                                 "\"http://cdn.example.test/v.mp4\"}"))
            + QStringLiteral("]}");
    // A size that is zero, negative or not a number leaves out the file-size entry altogether.
    for (const char* size : { "0", "-5", "abc" }) {
        QTest::newRow(qPrintable(QStringLiteral("gallery, file size %1").arg(QLatin1String(size))))
            << QStringLiteral("com.kik.ext.gallery")
            << QVariantHash { { QStringLiteral("string:file-size"), QString::fromLatin1(size) } }
            << QStringLiteral("{\"app-id\":\"com.kik.ext.gallery\",\"id\":\"cid\",\"image\":[],\"string\":[")
                + media(cidName + QLatin1Char(',') + fwd) + QStringLiteral("]}");
    }
    // A name without a dot, with nothing after the dot, or empty is replaced by the content id.
    // The layout entry is there even without a url, and the video id becomes the video-gallery id.
    for (const char* name : { "clip", "clip.", "" }) {
        QTest::newRow(qPrintable(QStringLiteral("video, file name \"%1\"").arg(QLatin1String(name))))
            << QStringLiteral("com.kik.ext.video")
            << QVariantHash { { QStringLiteral("string:file-name"), QString::fromLatin1(name) } }
            << QStringLiteral("{\"app-id\":\"com.kik.ext.video-gallery\",\"id\":\"cid\",\"image\":[],\"string\":[")
                + media(cidName + QLatin1Char(',') + fwd + QStringLiteral(",{\"name\":\"layout\",\"value\":\"video\"}"))
                + QStringLiteral("]}");
    }
    // Ids are matched by exact case, so this one is kept as it is and gets none of the media
    // strings.
    QTest::newRow("letter case: not media")
        << QStringLiteral("COM.KIK.EXT.CAMERA")
        << QVariantHash { { QStringLiteral("string:file-name"), QStringLiteral("a.jpg") } }
        << QStringLiteral("{\"app-id\":\"COM.KIK.EXT.CAMERA\",\"id\":\"cid\",\"image\":[],\"string\":[{\"name\":"
                          "\"file-name\",\"value\":\"a.jpg\"}]}");
    // Expected key order: image, extra, uri, string. Each prefix has a single entry, so the text
    // does not depend on the order of the hash.
    QTest::newRow("card, key order")
        << QStringLiteral("com.kik.cards")
        << QVariantHash { { QStringLiteral("string:app-name"), QStringLiteral("Sketch") },
               { QStringLiteral("extra:jsonData"), QStringLiteral("{\"a\":1}") },
               { QStringLiteral("image:preview"), QStringLiteral("not a text of its own") },
               { QStringLiteral("uri"),
                   QVariantList { QVariantHash { { QStringLiteral("value"), QStringLiteral("http://a") } },
                       QVariantHash { { QStringLiteral("value"), QStringLiteral("http://b") } } } } }
        << QStringLiteral("{\"app-id\":\"com.kik.cards\",\"id\":\"cid\",\"image\":[],\"extra\":[{\"key\":\"jsonData\","
                          "\"val\":\"{\\\"a\\\":1}\"}],\"uri\":[{\"value\":\"http://a\"},{\"value\":\"http://b\"}],"
                          "\"string\":[{\"name\":\"app-name\",\"value\":\"Sketch\"}]}");
    // extra and uri are left out when there is nothing for them, while image and string stay even
    // as empty arrays.
    QTest::newRow("no extra, no uri")
        << QStringLiteral("com.kik.cards") << QVariantHash { { QStringLiteral("string:title"), QStringLiteral("T") } }
        << QStringLiteral("{\"app-id\":\"com.kik.cards\",\"id\":\"cid\",\"image\":[],\"string\":[{\"name\":\"title\","
                          "\"value\":\"T\"}]}");
    // Of the four elements the text and the number are skipped; the empty hash stays as {} and the
    // last one follows it.
    QTest::newRow("uri element not a hash, empty hash kept")
        << QStringLiteral("com.kik.cards")
        << QVariantHash { { QStringLiteral("uri"),
               QVariantList { QStringLiteral("http://not-a-hash"), 5, QVariantHash(),
                   QVariantHash { { QStringLiteral("value"), QStringLiteral("http://c") } } } } }
        << QStringLiteral("{\"app-id\":\"com.kik.cards\",\"id\":\"cid\",\"image\":[],\"uri\":[{},{\"value\":"
                          "\"http://c\"}],\"string\":[]}");
    QTest::newRow("uri not a list") << QStringLiteral("x")
                                    << QVariantHash { { QStringLiteral("uri"), QStringLiteral("http://a") } }
                                    << QStringLiteral("{\"app-id\":\"x\",\"id\":\"cid\",\"image\":[],\"string\":[]}");
}

void tst_KikMessageAttaToPlist::description()
{
    QFETCH(QString, appId);
    QFETCH(QVariantHash, attachment);
    QFETCH(QString, json);

    _KikMessage m;
    m.app_id = appId;
    m.content_id = QStringLiteral("cid");
    m.attachment = attachment;
    const PlistCFType plist = m.attaToPlist();
    QVERIFY(plist.isCFDictionary());

    // Written as the transfer writes it, into a mirror, then judged and read back.
    QTemporaryDir dir;
    KikFixture::MirrorBuilder b(dir.path());
    b.writeDataFileThrow(QStringLiteral("attachments/cid"), plist.CFPropertyListToBytes(200));
    const QString path = b.dataDir() + QStringLiteral("/attachments/cid");
    QCOMPARE(decoded(path), json);

    IOSKikDb db { QDir(dir.path()) };
    _KikMessage back;
    back.content_id = QStringLiteral("cid");
    db.readAttaContentInfo(&back);
    // Compared with the written id rather than `appId`, since some ids change on the way: camera
    // comes back as gallery.
    QCOMPARE(back.app_id, plist.get(QStringLiteral("app-id")).CFStringQString());
    // Only this row is expected to return its whole attachment. The tag must equal the row's name
    // exactly, or the check is silently passed over.
    if (QByteArray(QTest::currentDataTag()) == "card, key order") {
        QVariantHash want = attachment;
        want.remove(QStringLiteral("image:preview")); // not a picture of the message's files
        QCOMPARE(back.attachment, want);
    }
    // Matches just the row with a url; the "video, file name" tags do not start this way. The
    // layout was not in the source attachment, so it can only come from the written plist.
    if (QByteArray(QTest::currentDataTag()).startsWith("video-gallery")) {
        QCOMPARE(back.fileUrl(), QStringLiteral("http://cdn.example.test/v.mp4"));
        QCOMPARE(back.attachment.value(QStringLiteral("string:layout")).toString(), QStringLiteral("video"));
    }
}

void tst_KikMessageAttaToPlist::pictures()
{
    QTemporaryDir dir;
    const QString preview = dir.filePath(QStringLiteral("preview"));
    const QString icon = dir.filePath(QStringLiteral("icon"));
    QVERIFY(TestTools::writeFile(preview, QByteArray("PNGBYTES")));
    QVERIFY(TestTools::writeFile(icon, QByteArray())); // empty: left out
    _KikMessage m;
    m.app_id = QStringLiteral("com.kik.ext.gallery");
    m.content_id = QStringLiteral("cid");
    m.preview_path = preview;
    m.icon_path = icon;
    // This path is never created, so it stands for a picture whose file is gone.
    m.png_preview_path = dir.filePath(QStringLiteral("missing"));
    const PlistCFType plist = m.attaToPlist();

    KikFixture::MirrorBuilder b(dir.filePath(QStringLiteral("mirror")));
    b.writeDataFileThrow(QStringLiteral("attachments/cid"), plist.CFPropertyListToBytes(200));
    // The array closes right after the 8 bytes of PNGBYTES, which shows that neither the empty
    // icon nor the missing file left an entry.
    QVERIFY(decoded(b.dataDir() + QStringLiteral("/attachments/cid"))
                .startsWith(QStringLiteral("{\"app-id\":\"com.kik.ext.gallery\",\"id\":\"cid\",\"image\":[{\"name\":"
                                           "\"preview\",\"value\":\"data:8\"}],")));
    IOSKikDb db { QDir(b.root()) };
    _KikMessage back;
    back.content_id = QStringLiteral("cid");
    db.readAttaContentInfo(&back);
    // After reading, the attachment holds a name made from the MD5 of the picture's bytes, not the
    // bytes themselves. The same name finds the file in `thumbsDir`.
    const QString name = back.attachment.value(QStringLiteral("image:preview")).toString();
    QCOMPARE(name, g_md5(QByteArray("PNGBYTES"), true));
    QFile f(db.thumbsDir.absoluteFilePath(name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("PNGBYTES"));
    QVERIFY(!back.attachment.contains(QStringLiteral("image:icon")));
}

// No GUI application is needed. The class with Q_OBJECT is defined in this .cpp, so its moc output
// has to be included below it.
QTEST_GUILESS_MAIN(tst_KikMessageAttaToPlist)
#include "tst_KikMessageAttaToPlist.moc"
