// The direct MBFile reader must agree with the general one (PlistCFType) on
// every archive it accepts, and leave the rest to it: checked over the
// fixture's archives and many damaged copies of them.
#include "backup/MBFileDecoder.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/BackupFixtureCrypto.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace BackupFixture;

namespace {

QString describe(const MBDBParser::_MBDBItem& i)
{
    auto bin = [](const MBDBParser::_MBDBBinary& b) {
        return QStringLiteral("%1:%2").arg(b.length).arg(QString::fromLatin1(b.data.toHex()));
    };
    return QStringLiteral("t=%1 d=%2 k=%3 m=%4 ino=%5 u=%6 g=%7 lm=%8 ls=%9 b=%10 s=%11 pc=%12")
        .arg(bin(i.linkTarget), bin(i.digest), bin(i.encryptionKey))
        .arg(i.mode)
        .arg(i.inodeNumber)
        .arg(i.userID)
        .arg(i.groupID)
        .arg(i.lastModified)
        .arg(i.lastStatusChange)
        .arg(i.birth)
        .arg(i.size)
        .arg(int(i.protectionClass));
}

QList<QByteArray> sampleArchives()
{
    QList<QByteArray> out;
    for (bool nsData : { false, true }) {
        ArchiveOptions o;
        o.digestAsNSData = nsData;
        Entry f = Entry::file(
            QStringLiteral("AppDomain-com.kik.chat"), QStringLiteral("Documents/kik.sqlite"), QByteArray(70000, 'k'));
        f.encryptionKey = BackupFixtureCrypto::bytes(44, 5);
        f.size = 0x1234567890LL;
        f.userID = -2;
        f.protectionClass = 4;
        out << mbFileArchive(f, 0x7fffffffffLL, o);
        out << mbFileArchive(
            Entry::folder(QStringLiteral("HomeDomain"), QString::fromUtf8("Library/f\xc3\xbcr")), 7, o);
        out << mbFileArchive(Entry::link(QStringLiteral("HomeDomain"), QStringLiteral("l"),
                                 QString::fromUtf8("../t\xe2\x82\xac\xf0\x9f\x98\x80")),
            8, o);
        Entry emptyDigest = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("e"), "");
        emptyDigest.digest = QByteArray();
        out << mbFileArchive(emptyDigest, 9, o);
    }
    return out;
}

} // namespace

class tst_MBFileDecoder : public QObject
{
    Q_OBJECT

private slots:
    void agreesWithTheGeneralReader();
    void damagedArchives();
};

void tst_MBFileDecoder::agreesWithTheGeneralReader()
{
    for (const QByteArray& archive : sampleArchives()) {
        MBDBParser::_MBDBItem fast;
        MBDBParser::_MBDBItem general;
        QVERIFY(MBFileDecoder::decode(archive, fast)); // the fixture's lists are plain: taken directly
        MBFileDecoder::decodeGeneral(archive, general);
        QCOMPARE(describe(fast), describe(general));
        QVERIFY(general.mode != 0);
    }
    // An XML list is always left to the general reader.
    Entry f = Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("x"), "x");
    ArchiveOptions xml;
    xml.xml = true;
    MBDBParser::_MBDBItem item;
    QVERIFY(!MBFileDecoder::decode(mbFileArchive(f, 1, xml), item));
    QCOMPARE(item.mode, quint16(0));
}

void tst_MBFileDecoder::damagedArchives()
{
    // Flipped bytes, cut and grown copies: wherever the direct reader answers,
    // it answers what the general reader gives. Under the sanitizer build this
    // also shows that neither reads outside its input.
    QRandomGenerator rng(20240301);
    const QList<QByteArray> archives = sampleArchives();
    int taken = 0;
    int left = 0;
    for (int round = 0; round < 30000; ++round) {
        QByteArray a = archives.at(round % archives.size());
        const int kind = round % 4;
        const int flips = 1 + int(rng.bounded(3));
        for (int i = 0; i < flips && kind != 3; ++i) {
            const int at = int(rng.bounded(quint32(a.size())));
            a[at] = char(kind == 2 ? a.at(at) ^ (1 << rng.bounded(8)) : char(rng.bounded(256)));
        }
        if (kind == 1)
            a.truncate(int(rng.bounded(quint32(a.size()))));
        if (kind == 3)
            a.insert(int(rng.bounded(quint32(a.size()))), char(rng.bounded(256)));

        MBDBParser::_MBDBItem fast;
        if (!MBFileDecoder::decode(a, fast)) {
            ++left;
            QCOMPARE(describe(fast), describe(MBDBParser::_MBDBItem()));
            continue;
        }
        ++taken;
        MBDBParser::_MBDBItem general;
        MBFileDecoder::decodeGeneral(a, general);
        QVERIFY2(describe(fast) == describe(general),
            qPrintable(QStringLiteral("round %1: %2 vs %3").arg(round).arg(describe(fast), describe(general))));
    }
    // Both ways were exercised.
    QVERIFY(taken > 100);
    QVERIFY(left > 100);
}

QTEST_GUILESS_MAIN(tst_MBFileDecoder)
#include "tst_MBFileDecoder.moc"
