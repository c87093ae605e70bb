/*
 * Checks how IOSKikDb turns the property list kept for a content id into a message's app_id and
 * attachment hash. The tests that do so write the list into a temporary mirror with MirrorBuilder,
 * open IOSKikDb on that folder, set content_id on a blank _KikMessage and look at what
 * readAttaContentInfo left in it. Hash keys are "string:", "extra:" or "image:" followed by the
 * element's name, or plain "uri" for a list. The hash holds only a file name for a picture, whose
 * bytes go to a file in thumbsDir, so some tests look there too. One test skips the database and
 * feeds files straight to readNSStringKeyedArchiver.
 */
#include "kikapp/IOSKikDb.h"

#include "chat/KikData.h"
#include "tests/support/KikFixture.h"
#include "tests/support/TestTools.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using KikFixture::MirrorBuilder;
using namespace Qt::StringLiterals;

namespace {

// The file name expected for a picture: its MD5 in lower-case hex, cut 8-4-4-4-12 as in a UUID.
// For empty input the digest d41d8cd98f00b204e9800998ecf8427e becomes
// d41d8cd9-8f00-b204-e980-0998ecf8427e. It is worked out here on its own, so a change of naming in
// IOSKikDb shows up as a failure.
QString dashedMd5(const QByteArray& bytes)
{
    const QString h = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    return h.left(8) + QLatin1Char('-') + h.mid(8, 4) + QLatin1Char('-') + h.mid(12, 4) + QLatin1Char('-')
        + h.mid(16, 4) + QLatin1Char('-') + h.mid(20);
}

// Builds one plist dictionary. A key given twice keeps its last value, because QVariantMap::insert
// replaces.
QVariantMap dict(std::initializer_list<std::pair<QString, QVariant>> items)
{
    QVariantMap m;
    for (const auto& i : items)
        m.insert(i.first, i.second);
    return m;
}

// The element shape of the "string" and "image" lists. Elements of "extra" use "key" and "val"
// instead and are spelled out with dict().
QVariantMap named(const QString& name, const QVariant& value)
{
    return dict({ { QStringLiteral("name"), name }, { QStringLiteral("value"), value } });
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name. A new test must be declared here under "private slots" to run.
class tst_IOSKikDbAtta : public QObject
{
    Q_OBJECT

private slots:
    void descriptions_data();
    void descriptions();
    void pictures();
    void picturesBounded_data();
    void picturesBounded();
    void metadataFallback_data();
    void metadataFallback();
    void keyedArchiveByPosition();
    void contentIdOutsideMirror();
};

void tst_IOSKikDbAtta::descriptions_data()
{
    // A QVariant rather than a map, so that the last row can pass a list as the root of the plist.
    QTest::addColumn<QVariant>("plist");
    QTest::addColumn<bool>("xml");
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QVariantHash>("attachment");

    const QString cid = QStringLiteral("cid");
    // A dictionary without "app-id" gives the text "NULL", not an empty string. The empty lists
    // add no keys to the hash.
    QTest::newRow("no app-id") << QVariant(
        dict({ { u"id"_s, cid }, { u"image"_s, QVariantList() }, { u"string"_s, QVariantList() } }))
                               << false << u"NULL"_s << QVariantHash();
    QTest::newRow("strings, xml") << QVariant(dict({ { u"app-id"_s, u"com.kik.cards"_s },
        { u"string"_s, QVariantList { named(u"app-name"_s, u"Stickers"_s), named(u"title"_s, u"Hi"_s) } } }))
                                  << true << u"com.kik.cards"_s
                                  << QVariantHash { { u"string:app-name"_s, u"Stickers"_s },
                                         { u"string:title"_s, u"Hi"_s } };
    // A missing half of a pair is replaced by the text "NULL", whether it is the name or the
    // value: { val: v } becomes "extra:NULL" = "v", and { key: k } becomes "extra:k" = "NULL".
    QTest::newRow("NULL texts") << QVariant(dict({ { u"app-id"_s, u"x"_s },
        { u"extra"_s, QVariantList { dict({ { u"val"_s, u"v"_s } }), dict({ { u"key"_s, u"k"_s } }) } },
        { u"string"_s, QVariantList { dict({ { u"value"_s, u"no name"_s } }) } } }))
                                << false << u"x"_s
                                << QVariantHash { { u"extra:NULL"_s, u"v"_s }, { u"extra:k"_s, u"NULL"_s },
                                       { u"string:NULL"_s, u"no name"_s } };
    // Unlike a missing name, a name that is present but empty drops the whole element. Elements
    // that are not dictionaries are dropped as well, and so is an image whose value is text
    // instead of bytes.
    QTest::newRow("skipped elements") << QVariant(dict({ { u"app-id"_s, u"x"_s },
        { u"extra"_s, QVariantList { u"not a dict"_s, dict({ { u"key"_s, u""_s }, { u"val"_s, u"v"_s } }) } },
        { u"string"_s, QVariantList { 7, named(u""_s, u"empty name"_s) } },
        { u"image"_s,
            QVariantList {
                u"not a dict"_s, named(u""_s, QByteArray("bytes")), named(u"icon"_s, QStringLiteral("not data")) } } }))
                                      << false << u"x"_s << QVariantHash();
    // Both "file-size" elements map to the key "string:file-size", so 2048 replaces "1". It
    // arrives as a number and is stored as the text "2048", just as app-id 12 becomes "12". For
    // pictures the rule is the opposite: there the first element of a name is kept.
    QTest::newRow("later entries win, numbers as text")
        << QVariant(dict({ { u"app-id"_s, 12 },
               { u"string"_s, QVariantList { named(u"file-size"_s, u"1"_s), named(u"file-size"_s, 2048) } },
               { u"extra"_s,
                   QVariantList { dict({ { u"key"_s, u"jsonData"_s }, { u"val"_s, u"{}"_s } }),
                       dict({ { u"key"_s, u"jsonData"_s }, { u"val"_s, u"{\"a\":1}"_s } }) } } }))
        << false << u"12"_s
        << QVariantHash { { u"string:file-size"_s, u"2048"_s }, { u"extra:jsonData"_s, u"{\"a\":1}"_s } };
    // An empty "uri" array still makes an entry holding an empty list, while a "uri" of another
    // type, as in the next row, makes none.
    QTest::newRow("empty uri") << QVariant(dict({ { u"app-id"_s, u"x"_s }, { u"uri"_s, QVariantList() } })) << false
                               << u"x"_s << QVariantHash { { u"uri"_s, QVariantList() } };
    QTest::newRow("uri not an array") << QVariant(dict({ { u"app-id"_s, u"x"_s }, { u"uri"_s, u"http://a"_s } }))
                                      << false << u"x"_s << QVariantHash();
    // Three elements go in and two come out: the text is dropped, but the empty dictionary stays
    // as an empty hash. Inside the first one the entry with the empty key is lost.
    QTest::newRow("uri entries") << QVariant(dict({ { u"app-id"_s, u"x"_s },
        { u"uri"_s,
            QVariantList { dict({ { u"value"_s, u"http://a/b.jpg"_s }, { u"file-content-type"_s, u"image/jpeg"_s },
                               { u""_s, u"dropped"_s } }),
                u"not a dict"_s, QVariantMap() } } }))
                                 << false << u"x"_s
                                 << QVariantHash { { u"uri"_s,
                                        QVariantList { QVariantHash { { u"value"_s, u"http://a/b.jpg"_s },
                                                           { u"file-content-type"_s, u"image/jpeg"_s } },
                                            QVariantHash() } } };
    // With a root that is no dictionary app_id stays empty. It does not become "NULL", which
    // stands for a dictionary that lacks the key.
    QTest::newRow("not a dictionary") << QVariant(QVariantList { u"app-id"_s }) << false << u""_s << QVariantHash();
}

void tst_IOSKikDbAtta::descriptions()
{
    QFETCH(QVariant, plist);
    QFETCH(bool, xml);
    QFETCH(QString, appId);
    QFETCH(QVariantHash, attachment);

    // Declared before db, so it is destroyed after it and the folder outlives the object that
    // works in it.
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    b.writeDescriptionThrow(QStringLiteral("cid"), plist, xml);
    IOSKikDb db { QDir(dir.path()) };
    _KikMessage m;
    m.content_id = QStringLiteral("cid");
    db.readAttaContentInfo(&m);
    QCOMPARE(m.app_id, appId);
    // The whole hash is compared, so a key that should not be there fails the row just as a
    // missing one does.
    QCOMPARE(m.attachment, attachment);
}

// Four names with three different contents must end as three files. Which of them are written
// depends on what already lies in the thumbs folder under the same name.
void tst_IOSKikDbAtta::pictures()
{
    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    const QByteArray same("same picture bytes");
    const QByteArray kept("kept picture");
    const QByteArray empty("was left empty");
    KikFixture::Description d;
    d.images = { { QStringLiteral("preview"), same }, { QStringLiteral("png-preview"), same },
        { QStringLiteral("icon"), kept }, { QStringLiteral("extra-pic"), empty } };
    b.writeDescriptionThrow(QStringLiteral("cid"), d.toPlist(QStringLiteral("cid")));

    // Opened before the two files below are made, because their paths come from its thumbsDir.
    // Opening them for writing also needs that folder to exist by now.
    IOSKikDb db { QDir(dir.path()) };
    // One picture present with other content stays as it is; one of size 0
    // (an earlier failed write) is written again.
    QFile keep(db.thumbsDir.absoluteFilePath(dashedMd5(kept)));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("older content");
    keep.close();
    QFile zero(db.thumbsDir.absoluteFilePath(dashedMd5(empty)));
    QVERIFY(zero.open(QIODevice::WriteOnly));
    zero.close();

    _KikMessage m;
    m.content_id = QStringLiteral("cid");
    db.readAttaContentInfo(&m);
    QCOMPARE(m.attachment.value(QStringLiteral("image:preview")).toString(), dashedMd5(same));
    QCOMPARE(m.attachment.value(QStringLiteral("image:png-preview")).toString(), dashedMd5(same));
    QCOMPARE(m.attachment.value(QStringLiteral("image:icon")).toString(), dashedMd5(kept));
    QCOMPARE(m.attachment.value(QStringLiteral("image:extra-pic")).toString(), dashedMd5(empty));
    QCOMPARE(TestTools::readFile(db.thumbsDir.absoluteFilePath(dashedMd5(same))), same);
    // The name is the MD5 of "kept picture" while the content is something else: a file that is
    // not empty is taken as present, without comparing its bytes to its name.
    QCOMPARE(TestTools::readFile(db.thumbsDir.absoluteFilePath(dashedMd5(kept))), QByteArray("older content"));
    QCOMPARE(TestTools::readFile(db.thumbsDir.absoluteFilePath(dashedMd5(empty))), empty);
    QCOMPARE(db.thumbsDir.entryList(QDir::Files).size(), 3);
}

// In each row the expected number of files is the smaller of distinct and 16. Repeats never raise
// it: 20 names with 200 repeats give 16, and one name with 5000 repeats gives 1.
void tst_IOSKikDbAtta::picturesBounded_data()
{
    QTest::addColumn<int>("distinct"); // names of the description, each with its own bytes
    QTest::addColumn<int>("repeats"); // further elements that reuse the first name
    QTest::addColumn<int>("written"); // picture files expected in thumbs

    QTest::newRow("Kik's three") << 3 << 0 << 3;
    QTest::newRow("at the bound") << 16 << 0 << 16;
    QTest::newRow("past the bound") << 40 << 0 << 16;
    QTest::newRow("one name repeated") << 1 << 5000 << 1;
    QTest::newRow("both") << 20 << 200 << 16;
}

void tst_IOSKikDbAtta::picturesBounded()
{
    QFETCH(int, distinct);
    QFETCH(int, repeats);
    QFETCH(int, written);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    KikFixture::Description d;
    // Each picture needs its own bytes, since equal ones would share a file and spoil the count.
    for (int i = 0; i < distinct; ++i)
        d.images.append({ QStringLiteral("pic%1").arg(i), QByteArray("picture ") + QByteArray::number(i) });
    // The repeats carry other bytes than the first "pic0", so writing one of them by mistake would
    // show as an extra file or as a changed hash.
    for (int i = 0; i < repeats; ++i)
        d.images.append({ QStringLiteral("pic0"), QByteArray("again ") + QByteArray::number(i) });
    b.writeDescriptionThrow(QStringLiteral("cid"), d.toPlist(QStringLiteral("cid")));

    IOSKikDb db { QDir(dir.path()) };
    _KikMessage m;
    m.content_id = QStringLiteral("cid");
    const QRegularExpression warning(QStringLiteral("^IOSKikDb: ignored the pictures of "));
    // A warning is due only if some element was left out: 16 < 40 warns, while 3 < 3 and 16 < 16
    // do not.
    if (written < distinct + repeats)
        QTest::ignoreMessage(QtWarningMsg, warning); // once, not per element
    // ignoreMessage covers a single matching message and fails the test if none comes. With
    // failOnWarning on top, a second warning, or one in a row that expects none, fails it too.
    QTest::failOnWarning(warning);
    db.readAttaContentInfo(&m);

    QCOMPARE(db.thumbsDir.entryList(QDir::Files).size(), written);
    int images = 0;
    for (auto it = m.attachment.cbegin(); it != m.attachment.cend(); ++it)
        images += it.key().startsWith(QLatin1String("image:"));
    QCOMPARE(images, written);
    // The first element of a name is the one kept, and the first names.
    QCOMPARE(m.attachment.value(QStringLiteral("image:pic0")).toString(), dashedMd5("picture 0"));
    QCOMPARE(TestTools::readFile(db.thumbsDir.absoluteFilePath(dashedMd5("picture 0"))), QByteArray("picture 0"));
    // With 40 names "pic15" must be there and "pic16" must not, so the bound keeps the first
    // sixteen in list order.
    QCOMPARE(m.attachment.contains(QStringLiteral("image:pic%1").arg(written - 1)), true);
    QVERIFY(!m.attachment.contains(QStringLiteral("image:pic%1").arg(written)));
}

// The URL of a file can come from the description's own "file-url" string or, for some app ids,
// from a separate metadata archive. The rows settle which app ids use the archive and which source
// wins.
void tst_IOSKikDbAtta::metadataFallback_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("descriptionUrl"); // empty: no "file-url" string
    QTest::addColumn<bool>("archive");
    QTest::addColumn<QString>("fileUrl"); // expected; empty: no entry

    const QString meta = QStringLiteral("http://cdn.example.test/meta.mp4");
    QTest::newRow("camera") << "com.kik.ext.camera"
                            << "" << true << meta;
    // The app id is matched without regard to case.
    QTest::newRow("camera in capitals") << "COM.KIK.EXT.CAMERA"
                                        << "" << true << meta;
    QTest::newRow("gallery") << "com.kik.ext.gallery"
                             << "" << true << meta;
    QTest::newRow("video-gallery") << "com.kik.ext.video-gallery"
                                   << "" << true << meta;
    // The archive is written for this row too and does hold a URL, so an empty result means that
    // it was not consulted, not that it was absent.
    QTest::newRow("card: never looked up") << "com.kik.cards"
                                           << "" << true << "";
    QTest::newRow("own file-url wins") << "com.kik.ext.camera"
                                       << "http://own.example.test/a.jpg" << true << "http://own.example.test/a.jpg";
    QTest::newRow("no archive") << "com.kik.ext.video"
                                << "" << false << "";
}

void tst_IOSKikDbAtta::metadataFallback()
{
    QFETCH(QString, appId);
    QFETCH(QString, descriptionUrl);
    QFETCH(bool, archive);
    QFETCH(QString, fileUrl);

    QTemporaryDir dir;
    MirrorBuilder b(dir.path());
    // Must be set before writeThrow, since the mirror is laid out under the core's name.
    b.core = QStringLiteral("core");
    b.writeThrow();
    KikFixture::Description d;
    d.appId = appId;
    if (!descriptionUrl.isEmpty())
        d.strings = { { QStringLiteral("file-url"), descriptionUrl } };
    b.writeDescriptionThrow(QStringLiteral("cid"), d.toPlist(QStringLiteral("cid")));
    if (archive)
        b.writeMetadataArchiveThrow(QStringLiteral("cid"), appId, QStringLiteral("http://cdn.example.test/meta.mp4"));

    IOSKikDb db { QDir(dir.path()) };
    // Checked before the look-up: with a wrong prefix the rows that expect no URL could pass
    // merely because nothing was found.
    QCOMPARE(db.dataPrefix, QStringLiteral("cores/private/core/"));
    _KikMessage m;
    m.content_id = QStringLiteral("cid");
    db.readAttaContentInfo(&m);
    // Tells a missing key from one with an empty value, which the comparison of fileUrl() alone
    // could not do.
    QCOMPARE(m.attachment.contains(QStringLiteral("string:file-url")), !fileUrl.isEmpty());
    QCOMPARE(m.fileUrl(), fileUrl);
}

// Reads the fixture's archive back as a flat hash of texts. The size is fixed at six, so an entry
// lost or added by pairing keys and values wrongly is noticed, even for the two that are not
// compared by value.
void tst_IOSKikDbAtta::keyedArchiveByPosition()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("meta"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(KikFixture::metadataArchive(QStringLiteral("0a1b2c3d-0000-1111-2222-333344445555"),
        QStringLiteral("com.kik.ext.gallery"), QStringLiteral("http://x/y")));
    f.close();
    const QHash<QString, QString> m = readNSStringKeyedArchiver(path);
    QCOMPARE(m.size(), 6);
    QCOMPARE(m.value(QStringLiteral("contentID")), QStringLiteral("0a1b2c3d-0000-1111-2222-333344445555"));
    QCOMPARE(m.value(QStringLiteral("appID")), QStringLiteral("com.kik.ext.gallery"));
    QCOMPARE(m.value(QStringLiteral("fileURL")), QStringLiteral("http://x/y"));
    QCOMPARE(m.value(QStringLiteral("state")), QStringLiteral("1"));

    // A file that does not exist and an empty path both give an empty hash and no exception.
    QVERIFY(readNSStringKeyedArchiver(dir.filePath(QStringLiteral("missing"))).isEmpty());
    QVERIFY(readNSStringKeyedArchiver(QString()).isEmpty());
    // Another layout: no NS.keys at $objects[1].
    QFile g(dir.filePath(QStringLiteral("other")));
    QVERIFY(g.open(QIODevice::WriteOnly));
    // Here $objects[1] is the text "x" where the reader expects a dictionary.
    g.write(KikFixture::plistBytes(dict({ { u"$objects"_s, QVariantList { u"$null"_s, u"x"_s, u"y"_s } } }), false));
    g.close();
    QVERIFY(readNSStringKeyedArchiver(g.fileName()).isEmpty());
}

// A content id is used as a file name below the mirror, so one that leads elsewhere must be
// refused with a warning and leave the message untouched.
void tst_IOSKikDbAtta::contentIdOutsideMirror()
{
    QTemporaryDir dir;
    // The mirror is a subfolder, which leaves room beside it, still inside the temporary folder,
    // for the file that must not be read.
    const QString root = dir.filePath(QStringLiteral("mirror"));
    MirrorBuilder b(root);
    KikFixture::Description d;
    d.appId = QStringLiteral("com.kik.ext.gallery");
    d.images = { { QStringLiteral("preview"), QByteArray("outside picture") } };
    // Descriptions where "../" would lead: beside the mirror and beside attachments/.
    QFile outside(dir.filePath(QStringLiteral("evil")));
    // This is a complete description with an app id and a picture. If it were read, app_id, the
    // hash and the thumbs folder would all show it.
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.write(KikFixture::plistBytes(d.toPlist(QStringLiteral("evil")), false));
    outside.close();
    b.writeDataFileThrow(QStringLiteral("evil"), KikFixture::plistBytes(d.toPlist(QStringLiteral("evil")), false));

    IOSKikDb db { QDir(root) };
    // The ids cover going up by several levels or one, going down first and then up, an absolute
    // path, and the folder itself. ignoreMessage is set again in each round because one call
    // covers one message.
    for (const char* cid : { "../../../evil", "../evil", "sub/../../evil", "/etc/passwd", "." }) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^IOSKikDb: refused the name")));
        _KikMessage m;
        m.content_id = QString::fromLatin1(cid);
        db.readAttaContentInfo(&m);
        QVERIFY2(m.app_id.isEmpty() && m.attachment.isEmpty(), cid);
    }
    // No picture may have been written on the way to a refusal either.
    QVERIFY(db.thumbsDir.entryList(QDir::Files).isEmpty());
}

// Runs on a QCoreApplication, so no display is needed. The .moc include that follows is required
// because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(tst_IOSKikDbAtta)
#include "tst_IOSKikDbAtta.moc"
