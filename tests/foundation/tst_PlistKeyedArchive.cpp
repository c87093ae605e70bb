/*
 * Tests a keyed-archive decoder, NSKeyedArchiver(), and a pair that writes a string-keyed hash as
 * an archive and reads it back, createNSDictionaryStringCFType() and
 * parseNSDictionaryStringCFType(). Small helpers assemble archives by hand, so decoding can be
 * checked without the writer and with references the writer would not produce. The decoder hands
 * out views into the archive, which must therefore stay alive while they are used; the reader
 * hands out owned copies, which may outlive it. Each test builds its own input and shares no state
 * with the others, so their order is free.
 */
#include "foundation/PlistCFType.h"

#include "tests/support/TestTools.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

PlistCFType str(const char* s) { return PlistCFType::createCFString(QString::fromUtf8(s)); }

// A reference is a UID holding a position in "$objects", not a plain number: the reader takes a
// reference of another type as position 0.
PlistCFType uid(long v) { return PlistCFType::createCFKeyedArchiverUID(v); }

// An archive with the given objects and "$top" (root omitted when rootUid < 0).
PlistCFType archiveOf(const QList<PlistCFType>& objects, long rootUid)
{
    PlistCFType top = PlistCFType::createCFDictionary();
    // A negative root still leaves an empty "$top" in the archive, so what gets tested is a
    // missing "root" and not a missing "$top".
    if (rootUid >= 0)
        top.put(QStringLiteral("root"), uid(rootUid));
    PlistCFType a = PlistCFType::createCFDictionary();
    a.put(QStringLiteral("$archiver"), str("NSKeyedArchiver"));
    // The list index is the UID: the first object passed in answers to uid(0), the second to
    // uid(1).
    a.put(QStringLiteral("$objects"), PlistCFType::createCFArray(objects));
    a.put(QStringLiteral("$top"), top);
    a.put(QStringLiteral("$version"), PlistCFType::createCFNumberInt64(100000));
    return a;
}

// The record of a file in a backup manifest, as the phone writes it.
PlistCFType fileRecord(long relativePathUid)
{
    PlistCFType record = PlistCFType::createCFDictionary();
    record.put(QStringLiteral("$class"), uid(3));
    // Stored in place rather than as a reference, so decoding has to pass plain values through as
    // well as resolve UIDs.
    record.put(QStringLiteral("Size"), PlistCFType::createCFNumberInt64(42));
    record.put(QStringLiteral("RelativePath"), uid(relativePathUid));
    PlistCFType classRecord = PlistCFType::createCFDictionary();
    classRecord.put(QStringLiteral("$classes"), PlistCFType::createCFArray({ str("MBFile"), str("NSObject") }));
    classRecord.put(QStringLiteral("$classname"), str("MBFile"));
    // The order is fixed by the UIDs above: 0 is "$null", 1 the record and root, 2 the path, 3 the
    // class. A relativePathUid of 2 therefore gives "a/b.txt", while 99 lies past the four
    // objects.
    return archiveOf({ str("$null"), record, str("a/b.txt"), classRecord }, 1);
}

} // namespace

// Qt Test runs the private slots as test functions, in the order they are declared.
class tst_PlistKeyedArchive : public QObject
{
    Q_OBJECT

private slots:
    void decodesRootObject();
    void decodeEdgeCases();
    // The "_data" suffix ties this slot to buildsDictionaryArchive(), which then runs once for
    // each row added here.
    void buildsDictionaryArchive_data();
    void buildsDictionaryArchive();
    void callersValuesOutliveTheArchive();
    void buildsEmptyArchive();
    void readsBackBuiltArchive();
    void pythonReadsBuiltArchive();
    void parseEdgeCases();
    void damagedArchivesNeverCrash();
};

void tst_PlistKeyedArchive::decodesRootObject()
{
    const PlistCFType archive = fileRecord(2);
    const QHash<QString, PlistCFType> fields = archive.NSKeyedArchiver();
    // "$class" counts as a field like the other two and is resolved to its class record, not
    // dropped.
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields.value(QStringLiteral("Size")).CFNumberInt64(0), 42LL);
    QCOMPARE(fields.value(QStringLiteral("RelativePath")).CFStringQString(), QStringLiteral("a/b.txt"));
    QCOMPARE(fields.value(QStringLiteral("$class")).get(QStringLiteral("$classname")).CFStringQString(),
        QStringLiteral("MBFile"));
    // Borrowed views of the archive's own nodes.
    QCOMPARE(fields.value(QStringLiteral("RelativePath")).ref(), archive.get(QStringLiteral("$objects")).at(2).ref());

    // The same after a trip through the binary form, as records are stored.
    const PlistCFType parsed
        = PlistCFType::createCFPropertyList(archive.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0));
    QCOMPARE(parsed.NSKeyedArchiver().value(QStringLiteral("RelativePath")).toString(), QStringLiteral("a/b.txt"));
}

void tst_PlistKeyedArchive::decodeEdgeCases()
{
    // No "root": position 0, the string "$null", gives nothing.
    QVERIFY(archiveOf({ str("$null"), PlistCFType::createCFDictionary().put(QStringLiteral("x"), str("y")) }, -1)
                .NSKeyedArchiver()
                .isEmpty());
    // A reference past the end keeps its key with an empty value.
    const PlistCFType pastArchive = fileRecord(99); // the decoded values borrow from it
    const QHash<QString, PlistCFType> past = pastArchive.NSKeyedArchiver();
    // value() answers a missing key with a default-constructed value, so contains() is needed to
    // show that the key itself was kept.
    QVERIFY(past.contains(QStringLiteral("RelativePath")));
    QCOMPARE(past.value(QStringLiteral("RelativePath")).ref(), nullptr);
    QCOMPARE(past.value(QStringLiteral("Size")).CFNumberInt(0), 42);
    // A root past the end, no "$objects", no dictionary: empty.
    QVERIFY(archiveOf({ str("$null") }, 5).NSKeyedArchiver().isEmpty());
    QVERIFY(PlistCFType::createCFDictionary().NSKeyedArchiver().isEmpty());
    QVERIFY(PlistCFType::createCFArray().NSKeyedArchiver().isEmpty());
    QVERIFY(PlistCFType().NSKeyedArchiver().isEmpty());

    // A value that refers to a data object yields that object; its bytes are under "NS.data".
    PlistCFType record = PlistCFType::createCFDictionary();
    // Position 2 is dataObject in the list passed to archiveOf() below.
    record.put(QStringLiteral("Blob"), uid(2));
    PlistCFType dataObject = PlistCFType::createCFDictionary();
    dataObject.put(QStringLiteral("NS.data"), PlistCFType::createCFData("bytes"));
    // The class reference leads to "$null", so the bytes are reached here without any class
    // record.
    dataObject.put(QStringLiteral("$class"), uid(0));
    const PlistCFType dataArchive = archiveOf({ str("$null"), record, dataObject }, 1);
    const QHash<QString, PlistCFType> withData = dataArchive.NSKeyedArchiver();
    QCOMPARE(withData.value(QStringLiteral("Blob")).get(QStringLiteral("NS.data")).CFDataBytes(), QByteArray("bytes"));
}

void tst_PlistKeyedArchive::buildsDictionaryArchive_data()
{
    // Column names and types must match the QFETCH calls in the test, which look them up by name
    // at run time.
    QTest::addColumn<bool>("isMutable");
    QTest::addColumn<QString>("classes");
    // The chain runs from the object's own class up to NSObject, in the form toString() prints an
    // array.
    QTest::newRow("mutable") << true << QStringLiteral("[NSMutableDictionary, NSDictionary, NSObject]");
    QTest::newRow("immutable") << false << QStringLiteral("[NSDictionary, NSObject]");
}

void tst_PlistKeyedArchive::buildsDictionaryArchive()
{
    QFETCH(bool, isMutable);
    QFETCH(QString, classes);
    QHash<QString, PlistCFType> entries;
    entries.insert(QStringLiteral("a"), str("x"));
    entries.insert(QStringLiteral("b"), PlistCFType::createCFNumberInt32(5));
    const PlistCFType archive = PlistCFType::createNSDictionaryStringCFType(entries, isMutable);

    QCOMPARE(archive.dict_size(), 4);
    const QList<PlistCFType> keys = archive.dict_keys();
    QCOMPARE(keys[0].toString(), QStringLiteral("$archiver"));
    QCOMPARE(keys[1].toString(), QStringLiteral("$objects"));
    QCOMPARE(keys[2].toString(), QStringLiteral("$top"));
    QCOMPARE(keys[3].toString(), QStringLiteral("$version"));
    QCOMPARE(archive.get(QStringLiteral("$archiver")).toString(), QStringLiteral("NSKeyedArchiver"));
    QCOMPARE(archive.get(QStringLiteral("$version")).CFNumberInt(0), 100000);
    QCOMPARE(archive.get(QStringLiteral("$top")).toString(), QStringLiteral("{root : 1}"));
    // toString() prints a UID and a number alike, so the text "{root : 1}" would also match a
    // plain integer; the type needs its own check.
    QVERIFY(archive.get(QStringLiteral("$top")).get(QStringLiteral("root")).isCFKeyedArchiverUID());

    // The hash decides the order of the keys; keys and values stay paired.
    const PlistCFType objects = archive.get(QStringLiteral("$objects"));
    // With n entries the layout is "$null" at 0, the root at 1, keys from 2, values from 2 + n and
    // the class record last, at 2 + 2n. Two entries give keys at 2 and 3, values at 4 and 5, the
    // class at 6: seven objects.
    QCOMPARE(objects.array_size(), 7);
    const QString first = objects.at(2).toString();
    const QString second = objects.at(3).toString();
    QVERIFY((first == QLatin1String("a") && second == QLatin1String("b"))
        || (first == QLatin1String("b") && second == QLatin1String("a")));
    // A value sits n places after its key. If "a" is at 2, its "x" is at 4 and the 5 of "b"
    // follows, which joins to "x5"; the other hash order gives "5x".
    const QString expectedValues = first == QLatin1String("a") ? QStringLiteral("x5") : QStringLiteral("5x");
    QCOMPARE(objects.at(4).toString() + objects.at(5).toString(), expectedValues);
    QCOMPARE(objects.at(0).toString(), QStringLiteral("$null"));
    QCOMPARE(objects.at(1).toString(), QStringLiteral("{NS.keys : [2, 3], NS.objects : [4, 5], $class : 6}"));
    QCOMPARE(objects.at(6).toString(),
        QStringLiteral("{$classes : %1, $classname : %2}")
            .arg(classes, isMutable ? QStringLiteral("NSMutableDictionary") : QStringLiteral("NSDictionary")));
    // As with the root, the printed 6 can't tell a UID from a number.
    QVERIFY(objects.at(1).get(QStringLiteral("$class")).isCFKeyedArchiverUID());

    // The archive holds copies: the caller's values stay their own.
    QVERIFY(entries.value(QStringLiteral("a")).holder->owned);
    // The same text under a different node address shows a copy was stored, not the caller's node.
    QVERIFY(entries.value(QStringLiteral("a")).ref() != objects.at(first == QLatin1String("a") ? 4 : 5).ref());
}

void tst_PlistKeyedArchive::callersValuesOutliveTheArchive()
{
    // Read after the archive is gone (the sanitizer build sees any use of a freed node).
    QHash<QString, PlistCFType> entries;
    entries.insert(QStringLiteral("s"), str("text"));
    entries.insert(
        QStringLiteral("list"), PlistCFType::createCFArray({ str("p"), PlistCFType::createCFNumberInt32(2) }));
    {
        // The inner block ends the archive's life before the checks below read the caller's
        // values.
        PlistCFType archive = PlistCFType::createNSDictionaryStringCFType(entries, true);
        QCOMPARE(PlistCFType::parseNSDictionaryStringCFType(archive).value(QStringLiteral("list")).toString(),
            QStringLiteral("[p, 2]"));
        // Changing the archive's copy leaves the caller's value alone, and the other way round.
        const PlistCFType objects = archive.get(QStringLiteral("$objects"));
        // The two values are at positions 4 and 5 in hash order, so the list is found by its type.
        PlistCFType copy = objects.at(4).isCFArray() ? objects.at(4) : objects.at(5);
        copy.append(str("archive"));
        entries[QStringLiteral("list")].append(str("caller"));
    }
    QCOMPARE(entries.value(QStringLiteral("s")).toString(), QStringLiteral("text"));
    // "caller" is present and "archive" is not: the change made to the archive's list did not
    // reach this one.
    QCOMPARE(entries.value(QStringLiteral("list")).toString(), QStringLiteral("[p, 2, caller]"));
    QVERIFY(entries.value(QStringLiteral("list")).holder->owned);
}

void tst_PlistKeyedArchive::buildsEmptyArchive()
{
    // With no entries the class record moves up to position 2, directly behind the root, and both
    // reference arrays are present but empty.
    const PlistCFType archive = PlistCFType::createNSDictionaryStringCFType({}, true);
    QCOMPARE(archive.get(QStringLiteral("$objects")).toString(),
        QStringLiteral("[$null, {NS.keys : [], NS.objects : [], $class : 2}, "
                       "{$classes : [NSMutableDictionary, NSDictionary, NSObject], "
                       "$classname : NSMutableDictionary}]"));
    QVERIFY(PlistCFType::parseNSDictionaryStringCFType(archive).isEmpty());
}

void tst_PlistKeyedArchive::readsBackBuiltArchive()
{
    QHash<QString, PlistCFType> entries;
    entries.insert(QStringLiteral("name"), str("Ann"));
    entries.insert(QStringLiteral("count"), PlistCFType::createCFNumberInt32(-3));
    entries.insert(QStringLiteral("blob"), PlistCFType::createCFData("\x01\x02"));
    entries.insert(QStringLiteral("list"), PlistCFType::createCFArray({ str("p"), str("q") }));
    // An empty value must still take up a place in the archive: if it were skipped, its key would
    // go too and four entries would come back instead of five.
    entries.insert(QStringLiteral("none"), PlistCFType());
    const PlistCFType archive = PlistCFType::createNSDictionaryStringCFType(entries, false);
    const PlistCFType stored
        = PlistCFType::createCFPropertyList(archive.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0));

    QHash<QString, PlistCFType> read = PlistCFType::parseNSDictionaryStringCFType(stored);
    QCOMPARE(read.size(), 5);
    QCOMPARE(read.value(QStringLiteral("name")).CFStringQString(), QStringLiteral("Ann"));
    QCOMPARE(read.value(QStringLiteral("count")).CFNumberInt(0), -3);
    QCOMPARE(read.value(QStringLiteral("blob")).CFDataBytes(), QByteArray("\x01\x02"));
    QCOMPARE(read.value(QStringLiteral("list")).toString(), QStringLiteral("[p, q]"));
    QVERIFY(read.value(QStringLiteral("list")).holder->owned);

    // Deep copies: changing one leaves the archive unchanged, and they outlive it.
    const QByteArray before = stored.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
    // Taken out of the hash so that it can be changed here and still be read after the hash is
    // replaced below.
    PlistCFType list = read.value(QStringLiteral("list"));
    list.append(str("r"));
    QCOMPARE(stored.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0), before);
    // The source is now a temporary that is gone when this statement ends, so the next check reads
    // a value whose archive no longer exists. The assignment also drops the earlier hash, leaving
    // the list to keep its own node alive.
    read = PlistCFType::parseNSDictionaryStringCFType(
        PlistCFType::createCFPropertyList(archive.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0)));
    QCOMPARE(read.value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
    QCOMPARE(list.toString(), QStringLiteral("[p, q, r]"));
}

void tst_PlistKeyedArchive::pythonReadsBuiltArchive()
{
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is not installed");
    QHash<QString, PlistCFType> entries;
    // A single entry keeps the printed dict independent of hash order. The script finds "k" at
    // position 2, "v" at 3 and the class at 4.
    entries.insert(QStringLiteral("k"), str("v"));
    const QByteArray bytes = PlistCFType::createNSDictionaryStringCFType(entries, true)
                                 .CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
    // plistlib resolves the archive by hand here: an independent reading of its references.
    const char* script = R"PY(
import sys, plistlib
a = plistlib.loads(sys.stdin.buffer.read())
o = a['$objects']; root = o[a['$top']['root'].data]
keys = [o[u.data] for u in root['NS.keys']]; vals = [o[u.data] for u in root['NS.objects']]
print(a['$archiver'], a['$version'], o[root['$class'].data]['$classname'], dict(zip(keys, vals)))
)PY";
    // The archive goes in through standard input. The script's ".data" exists on plistlib's UID
    // objects but not on integers, so a reference written as a number would fail the run.
    const auto r
        = TestTools::run(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(script) }, bytes);
    // Python's error output becomes the failure message, so a traceback shows up in the test log.
    QVERIFY2(r.started && r.exitCode == 0, r.err.constData());
    QCOMPARE(r.out.trimmed(), QByteArray("NSKeyedArchiver 100000 NSMutableDictionary {'k': 'v'}"));
}

void tst_PlistKeyedArchive::parseEdgeCases()
{
    // Root UID 0: the reader refuses it while the decoder looks at position 0.
    PlistCFType rootAtZero = PlistCFType::createCFDictionary();
    // Keys and values both refer to "k", a pair that would be readable if the root were accepted.
    rootAtZero.put(QStringLiteral("NS.keys"), PlistCFType::createCFArray({ uid(1) }));
    rootAtZero.put(QStringLiteral("NS.objects"), PlistCFType::createCFArray({ uid(1) }));
    const PlistCFType zero = archiveOf({ rootAtZero, str("k") }, 0);
    QVERIFY(PlistCFType::parseNSDictionaryStringCFType(zero).isEmpty());
    // The decoder doesn't pair keys with values; it returns the root's own two fields, "NS.keys"
    // and "NS.objects".
    QCOMPARE(zero.NSKeyedArchiver().size(), 2);

    // Unequal arrays: the shorter wins; a non-UID reference means position 0;
    // a reference past the end gives an empty value; a later equal key replaces.
    PlistCFType root = PlistCFType::createCFDictionary();
    // Four keys meet three values, so three pairs are read. First "key" gets "val"; then the
    // non-UID key becomes position 0, "$null", and gets "key"; last, "key" comes again with
    // position 50 and its empty value replaces "val". The fourth key, uid(3), has no partner and
    // is dropped, which leaves two entries.
    root.put(QStringLiteral("NS.keys"), PlistCFType::createCFArray({ uid(2), str("not a uid"), uid(2), uid(3) }));
    root.put(QStringLiteral("NS.objects"), PlistCFType::createCFArray({ uid(3), uid(2), uid(50) }));
    const QHash<QString, PlistCFType> read
        = PlistCFType::parseNSDictionaryStringCFType(archiveOf({ str("$null"), root, str("key"), str("val") }, 1));
    QCOMPARE(read.size(), 2);
    QVERIFY(read.contains(QStringLiteral("$null")));
    QCOMPARE(read.value(QStringLiteral("$null")).toString(), QStringLiteral("key"));
    QVERIFY(read.contains(QStringLiteral("key")));
    QCOMPARE(read.value(QStringLiteral("key")).ref(), nullptr);

    // Input that is null or not a dictionary gives an empty hash, so callers need no type check
    // first.
    QVERIFY(PlistCFType::parseNSDictionaryStringCFType(PlistCFType()).isEmpty());
    QVERIFY(PlistCFType::parseNSDictionaryStringCFType(str("x")).isEmpty());
}

void tst_PlistKeyedArchive::damagedArchivesNeverCrash()
{
    QHash<QString, PlistCFType> entries;
    entries.insert(QStringLiteral("one"), str("1"));
    // The nested UID points back at the root in position 1, so a reader that followed references
    // inside values would go round in a circle.
    entries.insert(QStringLiteral("two"), PlistCFType::createCFArray({ uid(1), PlistCFType::createCFNumberInt32(2) }));
    const QList<QByteArray> inputs = {
        PlistCFType::createNSDictionaryStringCFType(entries, true)
            .CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0),
        fileRecord(2).CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0),
    };
    // Adds up whatever decodes, so the final check can tell that some damaged inputs still got
    // through to the decoding code and were not all rejected by the parser.
    int decoded = 0;
    for (const QByteArray& input : inputs) {
        // Tries each shorter prefix, from no bytes at all to one byte less than the whole.
        for (int len = 0; len < input.size(); ++len) {
            // The bytes are copied up to the cut, so reading beyond it can't quietly find the rest
            // of the valid input.
            const PlistCFType v = PlistCFType::createCFPropertyList(QByteArray(input.constData(), len));
            decoded += v.NSKeyedArchiver().size() + PlistCFType::parseNSDictionaryStringCFType(v).size();
        }
        // Seeding from the loop counter makes the damage repeatable: a seed that fails fails again
        // with the same flipped bits.
        for (quint32 seed = 1; seed <= 500; ++seed) {
            QRandomGenerator rng(seed);
            QByteArray b = input;
            // bounded(3) yields 0 to 2, so one to three bits are flipped; the count is drawn once,
            // before the loop starts.
            for (int i = 0, flips = 1 + int(rng.bounded(3)); i < flips; ++i) {
                const int at = int(rng.bounded(b.size()));
                // XOR with a single set bit changes just that bit: 0x62 with bit 2 becomes 0x66.
                // Writing through b detaches it from the shared data, so input stays intact for
                // the next seed.
                b[at] = char(b[at] ^ (1 << rng.bounded(8)));
            }
            const PlistCFType v = PlistCFType::createCFPropertyList(b);
            // These values borrow from v, which has to stay in scope until the loop over them is
            // done.
            const QHash<QString, PlistCFType> fields = v.NSKeyedArchiver();
            for (const PlistCFType& f : fields)
                decoded += f.toString().size() > 0;
            // toString() is called on the copies too, so nested damaged values are visited and not
            // just counted.
            const QHash<QString, PlistCFType> read = PlistCFType::parseNSDictionaryStringCFType(v);
            for (const PlistCFType& f : read)
                decoded += f.toString().size() > 0;
        }
    }
    QVERIFY(decoded > 0);
}

// Runs without a GUI application, so no display is needed. As the Q_OBJECT class is defined in a
// .cpp file, its moc output has to be included after it.
QTEST_GUILESS_MAIN(tst_PlistKeyedArchive)
#include "tst_PlistKeyedArchive.moc"
