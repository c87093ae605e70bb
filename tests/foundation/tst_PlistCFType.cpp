/*
 * Checks a value wrapper over libplist nodes: its type tests and getters, its text form, its
 * containers, parsing and writing in both list formats, and who frees a node. Most tests build
 * values through the create functions and compare what the getters or toString give back; a failed
 * parse shows up as a null node or the text NULL. Lists that the writing code cannot produce, such
 * as deep, cyclic or widely shared ones, are assembled byte by byte, and python3 serves as a
 * second implementation to exchange lists with. The ownership tests depend on the order of their
 * steps, because handles are meant to outlive the trees they point into. Double frees and leaks
 * become visible there under a sanitizer build.
 */
#include "foundation/PlistCFType.h"

#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/TestTools.h"

#include <plist/plist.h>

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Prints what plistlib read, in a form that is easy to compare.
const char* const kPyDump = R"PY(
import sys, plistlib, datetime, base64
def c(v):
    if isinstance(v, bool): return 'bool:%d' % v
    if isinstance(v, int): return 'int:%d' % v
    if isinstance(v, float): return 'real:%r' % v
    if isinstance(v, str): return 'str:' + v
    if isinstance(v, bytes): return 'data:' + base64.b64encode(v).decode()
    if isinstance(v, datetime.datetime): return 'date:' + v.strftime('%Y-%m-%dT%H:%M:%S.%f')
    if isinstance(v, plistlib.UID): return 'uid:%d' % v.data
    if isinstance(v, list): return '[' + ','.join(c(x) for x in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(k + '=' + c(v[k]) for k in v) + '}'
    return 'other:' + repr(v)
sys.stdout.write(c(plistlib.loads(sys.stdin.buffer.read())))
)PY";

// Writes a list with plistlib: binary or XML.
const char* const kPyWrite = R"PY(
import sys, plistlib, datetime
fmt = plistlib.FMT_BINARY if sys.argv[1] == 'bin' else plistlib.FMT_XML
d = {
    'neg': -5, 'min': -2**63, 'max': 2**63 - 1, 'huge': 2**64 - 1, 'small': 7,
    'real': -0.125, 'pi': 3.14159265358979,
    'date': datetime.datetime(2020, 5, 6, 7, 8, 9, 250000 if fmt == plistlib.FMT_BINARY else 0),
    'old': datetime.datetime(1900, 1, 1, 0, 0, 0),
    'before': datetime.datetime(2000, 12, 31, 23, 59, 58, 500000 if fmt == plistlib.FMT_BINARY else 0),
    'data': b'\x00\xffab', 'str': 'h\u00e9llo \u2714', 'yes': True,
    'nested': {'a': [1, {'b': []}, 'x']},
}
if fmt == plistlib.FMT_BINARY:
    d['uid'] = plistlib.UID(42)
sys.stdout.buffer.write(plistlib.dumps(d, fmt=fmt, sort_keys=False))
)PY";

// The tests that exchange lists with plistlib skip themselves when this is false, so a run without
// python3 says nothing about agreement with another implementation.
bool havePython() { return TestTools::haveProgram(QStringLiteral("python3")); }

// A binary list whose arrays nest `depth` deep, written by hand.
QByteArray deepBinaryArrays(int depth)
{
    // Objects 0..depth-1 are arrays holding the next one; the last is empty.
    QByteArray out("bplist00");
    // Start of each object, counted from the first byte of the header. The parser finds objects
    // through this table alone, so an entry has to be noted before its object is written.
    QList<quint32> offsets;
    for (int i = 0; i < depth; ++i) {
        offsets.append(quint32(out.size()));
        if (i + 1 < depth) {
            // The high half of the marker means array and the low half is the element count, here
            // 1. The reference after it is four bytes, big-endian, to match the reference size set
            // in the trailer. A level therefore takes five bytes and object i starts at 8 + 5 * i.
            out.append(char(0xA1));
            const quint32 ref = quint32(i + 1);
            out.append(char(ref >> 24)).append(char(ref >> 16)).append(char(ref >> 8)).append(char(ref));
        } else {
            // An array of zero elements ends the chain without needing a reference.
            out.append(char(0xA0));
        }
    }
    const quint32 table = quint32(out.size());
    // The offset table holds one four-byte big-endian entry for each object, in object order.
    for (quint32 o : offsets)
        out.append(char(o >> 24)).append(char(o >> 16)).append(char(o >> 8)).append(char(o));
    QByteArray trailer(32, '\0');
    // Bytes 6 and 7 give the width of a table entry and of a reference. Two bytes would end at
    // 65535, too few for the 200000 objects one test asks for.
    trailer[6] = 4;
    trailer[7] = 4;
    // Bytes 8 to 15 take the object count and 24 to 31 the position of the table, both as 64-bit
    // big-endian numbers. Bytes 16 to 23 stay zero and make object 0 the root. With depth 2 the
    // objects start at 8 and 13, the table at 14, so trailer[15] is 2 and trailer[31] is 14.
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = char(quint64(depth) >> (56 - 8 * i));
        trailer[24 + i] = char(quint64(table) >> (56 - 8 * i));
    }
    return out + trailer;
}

} // namespace

// Qt Test runs the private slots as tests. They share no member state, so each builds the values
// it needs; the one process-wide setting that is touched, TZ, is put back at the end of its test.
class tst_PlistCFType : public QObject
{
    Q_OBJECT

private slots:
    // A slot ending in _data fills a table, and the slot of the same name without the ending then
    // runs once for each row. The pairing goes by name, so both have to be renamed together.
    void typeIdAndTests_data();
    void typeIdAndTests();
    void toStringForms_data();
    void toStringForms();
    void gettersFallBack_data();
    void gettersFallBack();
    void signedNumbersKeepTheirSign_data();
    void signedNumbersKeepTheirSign();
    void emptyValueAcceptsEverything();
    void containerAccess();
    void factoriesFromLists();
    void ownershipHandOver();
    void ownershipOddInsertions();
    void copiesShareOneHolder();
    void parsingDetectsFormat_data();
    void parsingDetectsFormat();
    void parseFromFile();
    void serialiseBothFormats();
    void dates();
    void datesInAnotherTimeZone();
    void pythonReadsOurLists_data();
    void pythonReadsOurLists();
    void weReadPythonLists_data();
    void weReadPythonLists();
    void stringsWithNulAreCut();
    void hostileNestingIsRefused();
    void depthCountsContainersOnly_data();
    void depthCountsContainersOnly();
    void sharingIsBoundByTheBytes();
    void byteOrderMarkIsKept_data();
    void byteOrderMarkIsKept();
    void damagedInputNeverCrashes();
};

// Each row names the expected type number and the type tests that must hold. A letter left out is
// a claim as well: that test must answer false.
void tst_PlistCFType::typeIdAndTests_data()
{
    QTest::addColumn<PlistCFType>("value");
    QTest::addColumn<qint64>("type");
    QTest::addColumn<QString>("tests"); // letters of the tests that hold
    QTest::newRow("empty") << PlistCFType() << qint64(16) << QString();
    // A handle that claims to own a null node has to behave just like a default-made one,
    // including when it is destroyed.
    QTest::newRow("null node") << PlistCFType(nullptr, true) << qint64(16) << QString();
    // A boolean has its own type number and does not pass as a number, although CFNumberBool is
    // the getter that reads it.
    QTest::newRow("bool") << PlistCFType::createCFBoolean(true) << qint64(21) << QStringLiteral("b");
    // Integers and reals share type 22 and the same test, so neither typeId nor isCFNumber tells a
    // caller which of the two a value holds.
    QTest::newRow("uint") << PlistCFType::createCFNumberInt32(3) << qint64(22) << QStringLiteral("n");
    QTest::newRow("real") << PlistCFType::createCFNumberDouble(2.5) << qint64(22) << QStringLiteral("n");
    QTest::newRow("string") << PlistCFType::createCFString(QStringLiteral("x")) << qint64(7) << QStringLiteral("s");
    QTest::newRow("array") << PlistCFType::createCFArray() << qint64(19) << QStringLiteral("a");
    QTest::newRow("dict") << PlistCFType::createCFDictionary() << qint64(18) << QStringLiteral("d");
    QTest::newRow("date") << PlistCFType::createCFDate(QDateTime::currentDateTimeUtc()) << qint64(37)
                          << QStringLiteral("t");
    QTest::newRow("data") << PlistCFType::createCFData("ab") << qint64(20) << QStringLiteral("x");
    QTest::newRow("uid") << PlistCFType::createCFKeyedArchiverUID(4) << qint64(35) << QStringLiteral("u");
}

// All eight type tests run on each row, so a value that passes a second test besides its own makes
// the row fail.
void tst_PlistCFType::typeIdAndTests()
{
    QFETCH(PlistCFType, value);
    QFETCH(qint64, type);
    QFETCH(QString, tests);
    QCOMPARE(value.typeId(), type);
    QCOMPARE(value.isCFBoolean(), tests.contains(QLatin1Char('b')));
    QCOMPARE(value.isCFNumber(), tests.contains(QLatin1Char('n')));
    QCOMPARE(value.isCFString(), tests.contains(QLatin1Char('s')));
    QCOMPARE(value.isCFArray(), tests.contains(QLatin1Char('a')));
    QCOMPARE(value.isCFDictionary(), tests.contains(QLatin1Char('d')));
    QCOMPARE(value.isCFDate(), tests.contains(QLatin1Char('t')));
    QCOMPARE(value.isCFData(), tests.contains(QLatin1Char('x')));
    QCOMPARE(value.isCFKeyedArchiverUID(), tests.contains(QLatin1Char('u')));
}

void tst_PlistCFType::toStringForms_data()
{
    QTest::addColumn<PlistCFType>("value");
    QTest::addColumn<QString>("text");

    // Covers the separators, the key order and the recursion in one value. The boolean inside the
    // array prints as 1, just as it does on its own.
    PlistCFType nested = PlistCFType::createCFDictionary();
    nested.put(QStringLiteral("a"), PlistCFType::createCFNumberInt32(1));
    nested.put(QStringLiteral("b"),
        PlistCFType::createCFArray()
            .append(PlistCFType::createCFBoolean(true))
            .append(PlistCFType::createCFString(QStringLiteral("x"))));

    QTest::newRow("empty") << PlistCFType() << QStringLiteral("NULL");
    QTest::newRow("true") << PlistCFType::createCFBoolean(true) << QStringLiteral("1");
    QTest::newRow("false") << PlistCFType::createCFBoolean(false) << QStringLiteral("0");
    QTest::newRow("minus one") << PlistCFType::createCFNumberInt32(-1) << QStringLiteral("-1");
    // The node is made with libplist directly because the value does not fit a signed 64-bit
    // number. Its bits are printed as signed: only the top bit is set, which reads as -2^63.
    QTest::newRow("above 2^63 prints negative")
        << PlistCFType(plist_new_uint(1ull << 63), true) << QStringLiteral("-9223372036854775808");
    QTest::newRow("real") << PlistCFType::createCFNumberDouble(2.5) << QStringLiteral("2.5");
    // Reals print with six significant digits and switch to an exponent for very small or large
    // values: 1234567 becomes 1.23457e+06. The text is thus no way to carry a real without loss.
    QTest::newRow("real 6 digits") << PlistCFType::createCFNumberDouble(3.14159265) << QStringLiteral("3.14159");
    QTest::newRow("real small") << PlistCFType::createCFNumberDouble(0.00001234) << QStringLiteral("1.234e-05");
    QTest::newRow("real large") << PlistCFType::createCFNumberDouble(1234567.0) << QStringLiteral("1.23457e+06");
    QTest::newRow("string") << PlistCFType::createCFString(QStringLiteral("h\u00e9")) << QStringLiteral("h\u00e9");
    // Data prints as base64. The bit groups of 00 FF 10 are 0, 15, 60 and 16, which gives AP8Q;
    // three bytes fill four letters, so no padding follows. The explicit length is needed because
    // the leading NUL would otherwise end the literal at once.
    QTest::newRow("data") << PlistCFType::createCFData(QByteArray("\x00\xff\x10", 3)) << QStringLiteral("AP8Q");
    QTest::newRow("data padded") << PlistCFType::createCFData("ab") << QStringLiteral("YWI=");
    // Only the low 32 bits of the identifier show up: 0x100000005 is 2^32 + 5 and prints as 5.
    QTest::newRow("uid") << PlistCFType::createCFKeyedArchiverUID(0x100000005L) << QStringLiteral("5");
    QTest::newRow("nested") << nested << QStringLiteral("{a : 1, b : [1, x]}");
    QTest::newRow("empty array") << PlistCFType::createCFArray() << QStringLiteral("[]");
    QTest::newRow("empty dict") << PlistCFType::createCFDictionary() << QStringLiteral("{}");
    // The text repeats the clock reading of the UTC input, names no zone, and writes the day of
    // the month without a leading zero.
    QTest::newRow("date") << PlistCFType::createCFDate(QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9), Qt::UTC))
                          << QStringLiteral("Wed May 6 07:08:09 2020");
}

void tst_PlistCFType::toStringForms()
{
    QFETCH(PlistCFType, value);
    QFETCH(QString, text);
    QCOMPARE(value.toString(), text);
}

// The expected columns hold either the stored value or the default that the test passes to that
// getter. The defaults 7, 1.5 and true differ from the stored numbers, so a fallback cannot be
// mistaken for a real read.
void tst_PlistCFType::gettersFallBack_data()
{
    QTest::addColumn<PlistCFType>("value");
    QTest::addColumn<int>("asInt"); // CFNumberInt(7)
    QTest::addColumn<double>("asDouble"); // CFNumberDouble(1.5)
    QTest::addColumn<bool>("asBool"); // CFNumberBool(true)
    QTest::addColumn<QString>("asString");
    QTest::addColumn<QByteArray>("asData");

    QTest::newRow("empty") << PlistCFType() << 7 << 1.5 << true << QString() << QByteArray();
    // The number getters do not convert between kinds: asking a real for an int gives the default
    // 7 and not 2, and the integer 3 asked for a double gives 1.5 and not 3.
    QTest::newRow("real 2.5") << PlistCFType::createCFNumberDouble(2.5) << 7 << 2.5 << true << QString()
                              << QByteArray();
    QTest::newRow("uint 3") << PlistCFType::createCFNumberInt32(3) << 3 << 1.5 << true << QString() << QByteArray();
    QTest::newRow("string") << PlistCFType::createCFString(QStringLiteral("s")) << 7 << 1.5 << true
                            << QStringLiteral("s") << QByteArray();
    // The one row where the boolean getter must differ from its default. With true as the default,
    // a getter that ignored the node would still pass the other rows.
    QTest::newRow("false") << PlistCFType::createCFBoolean(false) << 7 << 1.5 << false << QString() << QByteArray();
    QTest::newRow("data") << PlistCFType::createCFData("xy") << 7 << 1.5 << true << QString() << QByteArray("xy");
    QTest::newRow("uid") << PlistCFType::createCFKeyedArchiverUID(9) << 7 << 1.5 << true << QString() << QByteArray();
}

void tst_PlistCFType::gettersFallBack()
{
    QFETCH(PlistCFType, value);
    QFETCH(int, asInt);
    QFETCH(double, asDouble);
    QFETCH(bool, asBool);
    QFETCH(QString, asString);
    QFETCH(QByteArray, asData);
    QCOMPARE(value.CFNumberInt(7), asInt);
    QCOMPARE(value.CFNumberDouble(1.5), asDouble);
    // 1.5 and 2.5 are exact in a float as well as in a double, so the narrowed value can be
    // compared for equality.
    QCOMPARE(value.CFNumberFloat(1.5f), float(asDouble));
    QCOMPARE(value.CFNumberBool(true), asBool);
    QCOMPARE(value.CFStringQString(), asString);
    // QCOMPARE treats a null QString and an empty one as equal, so this asks separately that a
    // failed read gives an empty string that is not null.
    QVERIFY(!value.CFStringQString().isNull());
    QCOMPARE(value.CFStringLength(), int(asString.size()));
    QCOMPARE(value.CFDataBytes(), asData);
    QCOMPARE(value.CFDataLength(), int(asData.size()));
    if (!value.isCFDate())
        QVERIFY(value.CFDateToDateTime(0).isNull());
    // Zero is the answer for a value that is no UID. The UID row holds 9 and is left out here.
    if (!value.isCFKeyedArchiverUID())
        QCOMPARE(value.CFKeyedArchiverUIDGetValue(), 0);
}

// The narrower columns hold what remains when the stored 64-bit number is cut to its low bits and
// the top remaining bit is read as the sign. Nothing is clamped to the range of the smaller type.
void tst_PlistCFType::signedNumbersKeepTheirSign_data()
{
    QTest::addColumn<PlistCFType>("value");
    QTest::addColumn<qlonglong>("i64");
    QTest::addColumn<int>("i32");
    QTest::addColumn<int>("i16");
    QTest::addColumn<int>("i8");

    QTest::newRow("int32 -1") << PlistCFType::createCFNumberInt32(-1) << -1LL << -1 << -1 << -1;
    QTest::newRow("int8 -128") << PlistCFType::createCFNumberInt8(char(-128)) << -128LL << -128 << -128 << -128;
    // As 16 bits, -300 is 0xFED4. Its low byte 0xD4 is 212, and 212 - 256 gives -44.
    QTest::newRow("int16 -300") << PlistCFType::createCFNumberInt16(-300) << -300LL << -300 << -300 << -44;
    // 511 is 0x1FF; the low byte 0xFF reads as -1, while 16 bits still hold the whole number.
    QTest::newRow("511") << PlistCFType::createCFNumberInt32(511) << 511LL << 511 << 511 << -1;
    // The lowest 64-bit number has only its top bit set, so each narrower read gives 0. The
    // highest has all lower bits set, so each narrower read of the next row gives -1.
    QTest::newRow("int64 min") << PlistCFType::createCFNumberInt64(LLONG_MIN) << LLONG_MIN << 0 << 0 << 0;
    QTest::newRow("int64 max") << PlistCFType::createCFNumberInt64(LLONG_MAX) << LLONG_MAX << -1 << -1 << -1;
    QTest::newRow("CFIndex -6") << PlistCFType::createCFNumberCFIndex(-6) << -6LL << -6 << -6 << -6;
    QTest::newRow("2^32+5") << PlistCFType::createCFNumberInt64((1LL << 32) + 5) << (1LL << 32) + 5 << 5 << 5 << 5;
}

void tst_PlistCFType::signedNumbersKeepTheirSign()
{
    QFETCH(PlistCFType, value);
    QFETCH(qlonglong, i64);
    QFETCH(int, i32);
    QFETCH(int, i16);
    QFETCH(int, i8);

    // Read back directly and after a round trip through each format.
    const QList<PlistCFType> forms = {
        value,
        PlistCFType::createCFPropertyList(value.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0)),
        PlistCFType::createCFPropertyList(value.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0)),
    };
    // The same expectations hold for all three forms, so neither writing nor parsing may turn a
    // negative number into a large unsigned one or change its type.
    for (const PlistCFType& v : forms) {
        QVERIFY(v.isCFNumber());
        QCOMPARE(v.CFNumberInt64(0), i64);
        QCOMPARE(v.CFNumberInt(0), i32);
        QCOMPARE(int(v.CFNumberInt16(0)), i16);
        // Plain char is unsigned on some platforms, where -1 would widen to 255. The cast fixes
        // the sign before the value becomes an int.
        QCOMPARE(int(static_cast<signed char>(v.CFNumberInt8(0))), i8);
        QCOMPARE(v.toString(), QString::number(i64));
    }
}

// An empty value has no node. Reads on it give zero, an empty result or another empty value, and
// writes do nothing, so callers can chain lookups without testing each step.
void tst_PlistCFType::emptyValueAcceptsEverything()
{
    PlistCFType empty;
    QCOMPARE(empty.ref(), nullptr);
    QCOMPARE(empty.dict_size(), 0);
    QCOMPARE(empty.array_size(), 0);
    QVERIFY(empty.dict_keys().isEmpty());
    QCOMPARE(empty.get(QStringLiteral("a")).toString(), QStringLiteral("NULL"));
    QCOMPARE(empty.at(0).ref(), nullptr);
    QVERIFY(empty.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0).isEmpty());
    QVERIFY(empty.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0).isEmpty());
    QCOMPARE(empty.CFPropertyListToData(kCFPropertyListBinaryFormat_v1_0).CFDataLength(), 0);
    // The put does not turn the empty value into a dictionary, and what it returns can still be
    // chained; the ref stays null after both calls.
    empty.put(QStringLiteral("a"), PlistCFType::createCFBoolean(true)).append(PlistCFType::createCFBoolean(true));
    QCOMPARE(empty.ref(), nullptr);
    QCOMPARE(PlistCFType::clone(empty).ref(), nullptr);
    // Unlike clone, which keeps an empty value empty, the mutable copy gives a usable dictionary
    // for an empty value and an empty dictionary for an array.
    QVERIFY(PlistCFType::createCFDictionaryCreateMutableCopy(empty).isCFDictionary());
    QCOMPARE(PlistCFType::createCFDictionaryCreateMutableCopy(PlistCFType::createCFArray()).dict_size(), 0);

    // A lookup on something that is no dictionary gives an empty value.
    PlistCFType array = PlistCFType::createCFArray().append(PlistCFType::createCFNumberInt32(1));
    // The failed lookup gives a value whose getters return the caller's default, here 5.
    const PlistCFType missing = array.get(QStringLiteral("a"));
    QVERIFY(!missing.isCFDictionary());
    QCOMPARE(missing.toString(), QStringLiteral("NULL"));
    QCOMPARE(missing.CFNumberInt(5), 5);
    QVERIFY(array.dict_keys().isEmpty());
    QCOMPARE(PlistCFType::createCFDictionary().dict_keys().size(), 0);
}

void tst_PlistCFType::containerAccess()
{
    PlistCFType dict = PlistCFType::createCFDictionary();
    dict.put(QStringLiteral("z"), PlistCFType::createCFNumberInt32(1));
    dict.put(QStringLiteral("\u00e4"), PlistCFType::createCFString(QStringLiteral("umlaut")));
    dict.put(PlistCFType::createCFNumberInt32(12), PlistCFType::createCFBoolean(true)); // key "12"
    dict.put(PlistCFType(), PlistCFType::createCFBoolean(true)); // no key: nothing
    dict.put(QStringLiteral("empty"), PlistCFType()); // no value: nothing
    // Five puts have run, but the one without a key and the one without a value left no trace.
    QCOMPARE(dict.dict_size(), 3);
    QCOMPARE(dict.toString(), QStringLiteral("{z : 1, \u00e4 : umlaut, 12 : 1}"));
    QCOMPARE(
        dict.get(PlistCFType::createCFString(QStringLiteral("\u00e4"))).CFStringQString(), QStringLiteral("umlaut"));

    // Replacing a key keeps the size and the new value wins.
    dict.put(QStringLiteral("z"), PlistCFType::createCFNumberInt32(2));
    // The entry was stored under the number 12 and is found here under the string 12: a number
    // used as a key becomes its decimal text.
    dict.dict_replace(PlistCFType::createCFString(QStringLiteral("12")), PlistCFType::createCFNumberInt32(3));
    QCOMPARE(dict.dict_size(), 3);
    QCOMPARE(dict.get(QStringLiteral("z")).CFNumberInt(0), 2);
    QCOMPARE(dict.get(QStringLiteral("12")).CFNumberInt(0), 3);

    // Keys come back as string values in the order of their first insertion. Replacing the value
    // of z did not move it from the front.
    const QList<PlistCFType> keys = dict.dict_keys();
    QCOMPARE(keys.size(), 3);
    QVERIFY(keys[0].isCFString());
    QCOMPARE(keys[0].CFStringQString(), QStringLiteral("z"));

    PlistCFType array = PlistCFType::createCFArray();
    array.append(PlistCFType::createCFNumberInt32(10)).append(PlistCFType::createCFNumberInt32(11));
    // An empty value is not stored as a gap, so the size stays at 2 and later indexes do not
    // shift.
    array.append(PlistCFType());
    QCOMPARE(array.array_size(), 2);
    // Both ends are checked: -1 and the size itself are outside and give an empty value.
    QCOMPARE(array.at(-1).ref(), nullptr);
    QCOMPARE(array.at(array.array_size()).ref(), nullptr);
    array.array_replace(1, PlistCFType::createCFString(QStringLiteral("y")));
    // Index 2 equals the size. Replacing there does not append, -1 does not wrap to the last
    // element, and an empty value does not erase element 0, so only the replacement at 1 shows in
    // the text.
    array.array_replace(2, PlistCFType::createCFString(QStringLiteral("past")));
    array.array_replace(-1, PlistCFType::createCFString(QStringLiteral("before")));
    array.array_replace(0, PlistCFType());
    QCOMPARE(array.toString(), QStringLiteral("[10, y]"));

    // An index outside the array leaves the value with its node.
    PlistCFType kept = PlistCFType::createCFString(QStringLiteral("kept"));
    array.array_replace(5, kept);
    // No container took the node, so the handle must still own it. Had the flag been cleared,
    // nobody would free the string.
    QVERIFY(kept.holder->owned);
    QCOMPARE(kept.toString(), QStringLiteral("kept"));
}

void tst_PlistCFType::factoriesFromLists()
{
    const QList<PlistCFType> keys = { PlistCFType::createCFString(QStringLiteral("a")),
        PlistCFType::createCFString(QStringLiteral("b")), PlistCFType::createCFString(QStringLiteral("c")) };
    const QList<PlistCFType> values = { PlistCFType::createCFNumberInt32(1), PlistCFType::createCFNumberInt32(2) };
    // Three keys meet two values: pairs are made up to the end of the shorter list, and c is
    // dropped.
    const PlistCFType dict = PlistCFType::createCFDictionary(keys, values);
    QCOMPARE(dict.dict_size(), 2);
    QCOMPARE(dict.toString(), QStringLiteral("{a : 1, b : 2}"));
    // The factory moves ownership although the list is const, because the flag sits in the holder
    // that the handles share. The handles can still read their nodes while the dictionary lives.
    QVERIFY(!values[0].holder->owned); // handed over
    QCOMPARE(values[1].CFNumberInt(0), 2);

    // Joining the lists copies handles, not nodes, so the two numbers arrive here still marked as
    // belonging to the dictionary.
    const PlistCFType array = PlistCFType::createCFArray(values + keys);
    // The two numbers already belong to the dictionary: they go in as copies.
    QCOMPARE(array.toString(), QStringLiteral("[1, 2, a, b, c]"));
    QCOMPARE(dict.toString(), QStringLiteral("{a : 1, b : 2}"));

    // The copy is a tree of its own: the added key raises its size to 3 and leaves the source at
    // 2.
    PlistCFType copy = PlistCFType::createCFDictionaryCreateMutableCopy(dict);
    copy.put(QStringLiteral("x"), PlistCFType::createCFBoolean(false));
    QCOMPARE(dict.dict_size(), 2);
    QCOMPARE(copy.dict_size(), 3);
}

void tst_PlistCFType::ownershipHandOver()
{
    // Put, copy, drop: the dictionary owns the item, a kept copy still reads it.
    PlistCFType keptItem;
    // Both handles are declared outside the block so that they are destroyed after the dictionary.
    // By then their nodes are gone, and a handle that still believed it owned one would free it
    // twice.
    PlistCFType keptArray;
    {
        PlistCFType dict = PlistCFType::createCFDictionary();
        {
            PlistCFType item = PlistCFType::createCFString(QStringLiteral("value"));
            PlistCFType copy1 = item;
            dict.put(QStringLiteral("k"), item);
            QVERIFY(!copy1.holder->owned); // shared holder: every copy is now borrowed
            keptItem = copy1;
        } // dropping the value and its copies frees nothing
        QCOMPARE(keptItem.CFStringQString(), QStringLiteral("value"));
        // Equal pointers show that the put stored the node itself and made no copy.
        QCOMPARE(dict.get(QStringLiteral("k")).ref(), keptItem.ref());

        // Appending after the put extends the dictionary's item: same node.
        PlistCFType array = PlistCFType::createCFArray();
        // The array is put while still empty and filled afterwards through the old handle. This
        // works only because the first put of an owned value stores that node; a copy would stay
        // empty.
        dict.put(QStringLiteral("a"), array);
        array.append(PlistCFType::createCFNumberInt32(1));
        array.append(PlistCFType::createCFNumberInt32(2));
        QCOMPARE(dict.get(QStringLiteral("a")).array_size(), 2);
        keptArray = array;

        // Replacing under the same key frees the earlier item (inside libplist).
        dict.put(QStringLiteral("k"), PlistCFType::createCFNumberInt32(9));
        // The key count stays at 2. From here on the node behind keptItem is freed, so nothing
        // reads its string again, only the flag in its holder.
        QCOMPARE(dict.dict_size(), 2);
        // Putting an item back under its own key changes nothing.
        dict.put(QStringLiteral("a"), dict.get(QStringLiteral("a")));
        // The old item and the new one are the same node here. Freeing the old one before storing
        // the new one would destroy the array, and its two elements show that this did not happen.
        QCOMPARE(dict.get(QStringLiteral("a")).array_size(), 2);

        // A borrowed item put elsewhere goes in as a copy, so both trees stay whole.
        PlistCFType other = PlistCFType::createCFDictionary();
        other.put(QStringLiteral("copy"), dict.get(QStringLiteral("a")));
        // The copy is taken before the entry exists, so the inner dictionary holds just the key
        // copy. That is why its size is 1 below, and why the tree has no loop.
        other.put(QStringLiteral("self"), other);
        dict.get(QStringLiteral("a")).append(dict); // an ancestor: copied, no cycle
        // The copied array keeps its 2 elements while the array it came from has grown to 3, so
        // the two share no list.
        QCOMPARE(other.get(QStringLiteral("copy")).array_size(), 2);
        QCOMPARE(other.get(QStringLiteral("self")).dict_size(), 1);
        QCOMPARE(dict.get(QStringLiteral("a")).array_size(), 3);
        QVERIFY(other.get(QStringLiteral("copy")).ref() != dict.get(QStringLiteral("a")).ref());

        // Assignment over the last owning copy frees the old tree.
        PlistCFType again = PlistCFType::createCFDictionary();
        // Gives the tree a child, so that the assignment below has more than a bare root to free.
        again.put(QStringLiteral("x"), PlistCFType::createCFData("x"));
        again = PlistCFType::createCFArray();
        // Assigning a value to itself must not let go of the only owner first, or the array would
        // be freed while still in use.
        again = again;
        QVERIFY(again.isCFArray());
    } // the dictionary's last owning copy goes: its items are freed with it
    // keptItem and keptArray must not be used now; the sanitizer build checks
    // that nothing was freed twice and nothing leaked.
    QVERIFY(!keptItem.holder->owned);
    // Only the holder is read. It is kept alive by the handle itself, whereas the node it names
    // went with the dictionary.
    QVERIFY(!keptArray.holder->owned);
}

void tst_PlistCFType::ownershipOddInsertions()
{
    // Values taken out of a container outlive their handle while the root lives.
    PlistCFType root = PlistCFType::createCFPropertyList(
        PlistCFType::createCFArray()
            .append(PlistCFType::createCFDictionary().put(QStringLiteral("n"), PlistCFType::createCFNumberInt32(4)))
            .CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0));
    // Parsing the list gives one tree with a single owner, the root. Inner and number merely point
    // into it, so dropping inner frees nothing and number stays readable for as long as root
    // lives.
    PlistCFType inner = root.at(0);
    PlistCFType number = inner.get(QStringLiteral("n"));
    inner = PlistCFType();
    QCOMPARE(number.CFNumberInt(0), 4);

    // A borrowed root (owned false) is never freed by us, and goes in as a copy.
    plist_t foreign = plist_new_string("foreign");
    {
        // False means that someone else frees the node. A container frees its items, so it must
        // not take this one; the differing pointers below confirm the copy.
        PlistCFType borrowed(foreign, false);
        PlistCFType dict = PlistCFType::createCFDictionary();
        dict.put(QStringLiteral("f"), borrowed);
        QCOMPARE(dict.get(QStringLiteral("f")).CFStringQString(), QStringLiteral("foreign"));
        QVERIFY(dict.get(QStringLiteral("f")).ref() != foreign);
    }
    // The borrowed handle and the dictionary are both gone, yet the node can still be read, so
    // neither freed it. The test made it and frees it once itself.
    QCOMPARE(PlistCFType(foreign, false).CFStringQString(), QStringLiteral("foreign"));
    plist_free(foreign);

    // A value inserted twice: the second container gets a copy.
    PlistCFType a = PlistCFType::createCFArray();
    PlistCFType b = PlistCFType::createCFArray();
    PlistCFType s = PlistCFType::createCFString(QStringLiteral("s"));
    // The first append hands the node to a and marks the shared holder as borrowed. The second
    // append sees that mark and stores a copy in b.
    a.append(s);
    b.append(s);
    // Frees a's tree together with the node s points to. The list b still prints its string
    // because it has its own; s must not be read after this.
    a = PlistCFType();
    QCOMPARE(b.toString(), QStringLiteral("[s]"));

    // The registry keeps the inserted values' holders alive with the handle.
    PlistCFType arr = PlistCFType::createCFArray();
    arr.append(PlistCFType::createCFNumberInt32(1));
    PlistCFType copy(arr);
    // The copied handle sees the child that was registered before the copy was made, and that
    // child's holder names the same node that at(0) finds.
    QCOMPARE(copy.children.size(), 1);
    QCOMPARE(copy.children.begin().value()->node, arr.at(0).ref());
}

void tst_PlistCFType::copiesShareOneHolder()
{
    PlistCFType a = PlistCFType::createCFData("abc");
    PlistCFType b(a);
    PlistCFType c;
    c = b;
    // The copy constructor and the assignment both share the holder. A second holder for the same
    // node would mean two owners and a double free.
    QCOMPARE(a.holder.data(), c.holder.data());
    QCOMPARE(a.ref(), c.ref());
    QVERIFY(a.holder->owned);
    // Many copies dropped on other threads: the count is atomic.
    QList<PlistCFType> copies(100, a);
    // The closure takes its own handle on the list. Once the list here is cleared, the thread lets
    // go of the last one and lowers the holder's count a hundred times there, while a keeps the
    // node alive.
    QThread* t = QThread::create([copies]() mutable { copies.clear(); });
    copies.clear();
    t->start();
    // The thread has to end before it is deleted, since Qt aborts when a running QThread is
    // destroyed.
    t->wait();
    delete t;
    QCOMPARE(a.CFDataBytes(), QByteArray("abc"));
}

void tst_PlistCFType::parsingDetectsFormat_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    const PlistCFType dict
        = PlistCFType::createCFDictionary().put(QStringLiteral("a"), PlistCFType::createCFNumberInt32(-2));
    const QByteArray bin = dict.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
    QByteArray badMagic = bin;
    // With its second byte changed the data no longer starts as a binary list, and it is no XML
    // either, so the result is empty.
    badMagic[1] = 'X';

    QTest::newRow("empty") << QByteArray() << QStringLiteral("NULL");
    QTest::newRow("bplist alone") << QByteArray("bplist") << QStringLiteral("NULL");
    QTest::newRow("bplist00 alone") << QByteArray("bplist00") << QStringLiteral("NULL");
    QTest::newRow("binary") << bin << QStringLiteral("{a : -2}");
    QTest::newRow("binary, magic damaged") << badMagic << QStringLiteral("NULL");
    QTest::newRow("xml") << dict.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0) << QStringLiteral("{a : -2}");
    QTest::newRow("xml without header") << QByteArray("<plist><array><string>x</string><true/></array></plist>")
                                        << QStringLiteral("[x, 1]");
    // Sixty bytes end before the dictionary begins, so there is nothing to recover and no partial
    // result is given.
    QTest::newRow("xml cut") << dict.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0).left(60)
                             << QStringLiteral("NULL");
    // A NUL inside a string or key: read as a C string reads it, up to the NUL.
    PlistCFType withNul = PlistCFType::createCFDictionary();
    // The letter Q holds the place of a NUL. It is patched in the finished bytes below, one byte
    // for one byte, so lengths and offsets in the list remain right.
    withNul.put(QStringLiteral("kQy"), PlistCFType::createCFString(QStringLiteral("aQb")));
    withNul.put(QStringLiteral("w"), PlistCFType::createCFString(QStringLiteral("\u00e9Qz")));
    QByteArray nulBin = withNul.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
    nulBin.replace("kQy", QByteArray("k\0y", 3)).replace("aQb", QByteArray("a\0b", 3));
    // Text beyond ASCII is stored in two-byte units, so Q is the pair 00 51 here. Zeroing its
    // second byte makes a whole zero unit, which ends the string after the first letter.
    nulBin.replace(QByteArray("\0Q\0z", 4), QByteArray("\0\0\0z", 4)); // UTF-16
    QTest::newRow("binary, NUL in strings") << nulBin << QStringLiteral("{k : a, w : \u00e9}");
    // A NUL within the XML text spoils the whole list, in contrast to the binary case, while the
    // next row shows that one after the closing tag is accepted. The explicit lengths are needed
    // to get the NUL into the byte array.
    QTest::newRow("xml, NUL inside") << QByteArray("<plist><string>a\0b</string></plist>", 36)
                                     << QStringLiteral("NULL");
    QTest::newRow("xml, NUL after the end")
        << QByteArray("<plist><string>ab</string></plist>\0", 35) << QStringLiteral("ab");
    QTest::newRow("garbage") << QByteArray("hello world") << QStringLiteral("NULL");
}

void tst_PlistCFType::parsingDetectsFormat()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    // A failed parse prints as NULL, so one text comparison covers both accepted and refused
    // input.
    QCOMPARE(PlistCFType::createCFPropertyList(bytes).toString(), text);
}

void tst_PlistCFType::parseFromFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("x.plist"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(PlistCFType::createCFArray()
                .append(PlistCFType::createCFString(QStringLiteral("f")))
                .CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0));
    f.close();
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(path).toString(), QStringLiteral("[f]"));
    // A path that does not exist and a path that is a directory both give an empty value.
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(dir.filePath(QStringLiteral("missing"))).ref(), nullptr);
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(dir.path()).ref(), nullptr);
    // A FIFO nobody writes to gives nothing at once; a link to the file is read.
    const QString fifo = dir.filePath(QStringLiteral("fifo.plist"));
    // An ordinary open of a FIFO for reading waits until someone opens it for writing. No one does
    // so here, so a reader that did not guard against that would hang the test.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(fifo).ref(), nullptr);
    const QString link = dir.filePath(QStringLiteral("link.plist"));
    QVERIFY(QFile::link(path, link));
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(link).toString(), QStringLiteral("[f]"));
    // A list of outside data holds a few KB: one over 16 MiB is not read,
    // however readable (an XML list followed by a hole of NUL bytes).
    const QString xml = dir.filePath(QStringLiteral("big.plist"));
    QFile big(xml);
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(PlistCFType::createCFArray()
                  .append(PlistCFType::createCFString(QStringLiteral("x")))
                  .CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0));
    // Growing the file fills it with NUL bytes up to exactly 16777216 bytes. That size is still
    // accepted, and the NUL tail after the closing tag does not disturb the parser.
    QVERIFY(big.resize(16 * 1024 * 1024));
    big.close();
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(xml).toString(), QStringLiteral("[x]"));
    // One byte more crosses the limit. The readable list at the front is unchanged, so size alone
    // decides.
    QVERIFY(big.resize(16 * 1024 * 1024 + 1));
    // This has to stand before the call that warns. Qt Test also fails the test if the message
    // never comes, so the warning itself is checked.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("big.plist is larger than 16 MiB")));
    QCOMPARE(PlistCFType::createCFPropertyListFromFile(xml).ref(), nullptr);
}

void tst_PlistCFType::serialiseBothFormats()
{
    PlistCFType dict = PlistCFType::createCFDictionary();
    dict.put(QStringLiteral("s"), PlistCFType::createCFString(QStringLiteral("x")));
    QVERIFY(dict.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0).startsWith("bplist00"));
    // The bare value 300 is expected to give binary output too, so that form is not tied to the
    // named constant.
    QVERIFY(dict.CFPropertyListToBytes(300).startsWith("bplist00"));
    const QByteArray xml = dict.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0);
    QVERIFY(xml.startsWith("<?xml"));
    QVERIFY(xml.contains("<key>s</key>"));
    // Wraps the same bytes in a data value, so a list can be stored inside another one.
    const PlistCFType data = dict.CFPropertyListToData(kCFPropertyListXMLFormat_v1_0);
    QVERIFY(data.isCFData());
    QCOMPARE(data.CFDataBytes(), xml);
    // A borrowed item serialises its own subtree.
    QCOMPARE(PlistCFType::createCFPropertyList(
                 dict.get(QStringLiteral("s")).CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0))
                 .toString(),
        QStringLiteral("x"));
}

void tst_PlistCFType::dates()
{
    // 0 seconds and 500000 microseconds.
    const PlistCFType half(plist_new_date(0, 500000), true);
    // libplist counts from the start of 2001 in UTC, so zero seconds and 500000 microseconds are
    // half a second into that year. Comparing in UTC keeps the check independent of the machine's
    // zone.
    QCOMPARE(half.CFDateToDateTime(0).toUTC(), QDateTime(QDate(2001, 1, 1), QTime(0, 0, 0, 500), Qt::UTC));
    QCOMPARE(half.CFDateToDateTime(0).timeSpec(), Qt::LocalTime);
    // The argument is a number of seconds added to the stored time: 60 moves the result on by one
    // minute and keeps the fraction.
    QCOMPARE(half.CFDateToDateTime(60).toUTC(), QDateTime(QDate(2001, 1, 1), QTime(0, 1, 0, 500), Qt::UTC));

    const PlistCFType d = PlistCFType::createCFDate(QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 250), Qt::UTC));
    int32_t sec = 0, usec = 0;
    // Reads the raw pair from the node, which shows that 1.250 seconds is split into 1 and 250000
    // and not merely restored by the matching getter.
    plist_get_date_val(static_cast<plist_t>(d.ref()), &sec, &usec);
    QCOMPARE(sec, 1);
    QCOMPARE(usec, 250000);

    // Every millisecond survives a round trip, before and after 2001 and far
    // outside the 32-bit second range.
    const QList<QDateTime> samples = {
        QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9, 2), Qt::UTC),
        QDateTime(QDate(2000, 12, 31), QTime(23, 59, 58, 500), Qt::UTC),
        QDateTime(QDate(1900, 1, 1), QTime(0, 0, 0, 1), Qt::UTC),
        QDateTime(QDate(2200, 7, 1), QTime(12, 0, 0, 999), Qt::UTC),
    };
    // The 1900 sample lies 36890 days before 2001, about -3187 million seconds, while 32 bits end
    // near 2147 million. A fraction such as 0.002 has no exact binary form, so cutting instead of
    // rounding could lose a millisecond.
    for (const QDateTime& t : samples) {
        const PlistCFType v = PlistCFType::createCFDate(t);
        // Checked first on the node as created and then after a trip through binary bytes, which
        // tells an error in the conversion from one in the stored form.
        QCOMPARE(v.CFDateToDateTime(0).toUTC(), t);
        const PlistCFType back
            = PlistCFType::createCFPropertyList(v.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0));
        QCOMPARE(back.CFDateToDateTime(0).toUTC(), t);
    }
}

void tst_PlistCFType::datesInAnotherTimeZone()
{
    // TZ belongs to the whole process, so the old value is kept and set again at the end for the
    // tests that follow.
    const QByteArray oldTz = qgetenv("TZ");
    // In a POSIX rule the number is what must be added to local time to reach UTC, so -9 means
    // nine hours ahead of UTC.
    qputenv("TZ", "JST-9"); // a POSIX rule: needs no zone files
    // Makes the C library take over the changed variable.
    tzset();
    // The clock reading is taken as UTC, not converted from local time.
    const PlistCFType d = PlistCFType::createCFDate(QDateTime(QDate(2001, 1, 1), QTime(9, 0, 0)));
    int32_t sec = 0, usec = 0;
    plist_get_date_val(static_cast<plist_t>(d.ref()), &sec, &usec);
    // The input is 09:00 local time, which is 00:00 UTC. A conversion would give 0; 32400 shows
    // that the reading was kept as it stands.
    QCOMPARE(sec, 9 * 3600);
    // Reading does convert to local time. The two directions are therefore not inverse for local
    // input: under this zone, 09:00 local is stored as 09:00 UTC and would read back as 18:00.
    const QDateTime read = PlistCFType(plist_new_date(0, 0), true).CFDateToDateTime(0);
    QCOMPARE(read.timeSpec(), Qt::LocalTime);
    QCOMPARE(read.time(), QTime(9, 0, 0)); // 00:00 UTC is 09:00 in Tokyo
    QCOMPARE(read.toUTC(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    qputenv("TZ", oldTz);
    tzset();
}

void tst_PlistCFType::pythonReadsOurLists_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("binary") << int(kCFPropertyListBinaryFormat_v1_0);
    QTest::newRow("xml") << int(kCFPropertyListXMLFormat_v1_0);
}

void tst_PlistCFType::pythonReadsOurLists()
{
    QFETCH(int, format);
    if (!havePython())
        QSKIP("python3 is not installed");
    // The two formats do not carry the same things in this test: the XML row goes without
    // milliseconds and without the UID, and the expected text below follows the same switch.
    const bool binary = format == kCFPropertyListBinaryFormat_v1_0;
    PlistCFType dict = PlistCFType::createCFDictionary();
    dict.put(QStringLiteral("neg"), PlistCFType::createCFNumberInt32(-1));
    dict.put(QStringLiteral("min"), PlistCFType::createCFNumberInt64(LLONG_MIN));
    dict.put(QStringLiteral("max"), PlistCFType::createCFNumberInt64(LLONG_MAX));
    dict.put(QStringLiteral("i8"), PlistCFType::createCFNumberInt8(char(-128)));
    dict.put(QStringLiteral("real"), PlistCFType::createCFNumberDouble(-2.5));
    dict.put(QStringLiteral("str"), PlistCFType::createCFString(QStringLiteral("h\u00e9llo \u2714")));
    dict.put(QStringLiteral("data"), PlistCFType::createCFData(QByteArray("\x00\xff", 2)));
    // libplist writes XML dates in whole seconds.
    dict.put(QStringLiteral("date"),
        PlistCFType::createCFDate(QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9, binary ? 250 : 0), Qt::UTC)));
    dict.put(QStringLiteral("old"), PlistCFType::createCFDate(QDateTime(QDate(1900, 1, 1), QTime(0, 0), Qt::UTC)));
    dict.put(QStringLiteral("arr"),
        PlistCFType::createCFArray()
            .append(PlistCFType::createCFBoolean(true))
            .append(PlistCFType::createCFBoolean(false))
            .append(PlistCFType::createCFDictionary()));
    if (binary)
        dict.put(QStringLiteral("uid"), PlistCFType::createCFKeyedArchiverUID(7));

    // The list goes to the script on standard input, and the script prints each value with its
    // type, so a number that arrived as another kind would show.
    const auto r = TestTools::run(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(kPyDump) },
        dict.CFPropertyListToBytes(CFPropertyListFormat(format)));
    QVERIFY2(r.started && r.exitCode == 0, r.err.constData());
    // The entries stand in the order of the puts above. Both the writer and Python's dict keep
    // that order, so a new entry has to be added at the same place in both.
    QString expected = QStringLiteral(
        "{neg=int:-1,min=int:-9223372036854775808,max=int:9223372036854775807,i8=int:-128,real=real:-2.5,"
        "str=str:h\u00e9llo \u2714,data=data:AP8=,date=date:2020-05-06T07:08:09.%1,"
        "old=date:1900-01-01T00:00:00.000000,arr=[bool:1,bool:0,{}]%2}")
                           .arg(binary ? QStringLiteral("250000") : QStringLiteral("000000"),
                               binary ? QStringLiteral(",uid=uid:7") : QString());
    QCOMPARE(QString::fromUtf8(r.out), expected);
}

void tst_PlistCFType::weReadPythonLists_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("binary") << QStringLiteral("bin");
    QTest::newRow("xml") << QStringLiteral("xml");
}

void tst_PlistCFType::weReadPythonLists()
{
    QFETCH(QString, format);
    if (!havePython())
        QSKIP("python3 is not installed");
    const bool binary = format == QLatin1String("bin");
    // The format word reaches the script as sys.argv[1] and decides between a binary and an XML
    // list.
    const auto r
        = TestTools::run(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(kPyWrite), format });
    QVERIFY2(r.started && r.exitCode == 0, r.err.constData());
    // Confirms that the row really feeds the parser the format it is named after.
    QCOMPARE(r.out.startsWith("bplist"), binary);
    const PlistCFType d = PlistCFType::createCFPropertyList(r.out);
    QVERIFY(d.isCFDictionary());

    QVERIFY(d.get(QStringLiteral("neg")).isCFNumber());
    QCOMPARE(d.get(QStringLiteral("neg")).CFNumberInt64(0), -5LL);
    QCOMPARE(d.get(QStringLiteral("neg")).CFNumberInt(0), -5);
    QCOMPARE(d.get(QStringLiteral("min")).CFNumberInt64(0), LLONG_MIN);
    QCOMPARE(d.get(QStringLiteral("max")).CFNumberInt64(0), LLONG_MAX);
    QCOMPARE(d.get(QStringLiteral("huge")).toString(), QStringLiteral("-1")); // 2^64-1 as 64 signed bits
    QCOMPARE(d.get(QStringLiteral("small")).CFNumberInt(0), 7);
    // -0.125 is a power of two and exact in binary, so it can be compared for equality; pi is
    // compared through its six-digit text instead.
    QCOMPARE(d.get(QStringLiteral("real")).CFNumberDouble(0), -0.125);
    QCOMPARE(d.get(QStringLiteral("pi")).toString(), QStringLiteral("3.14159"));
    // Python wrote 250000 microseconds, which is 250 milliseconds here. The XML row was written
    // with whole seconds.
    QCOMPARE(d.get(QStringLiteral("date")).CFDateToDateTime(0).toUTC(),
        QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9, binary ? 250 : 0), Qt::UTC));
    QCOMPARE(
        d.get(QStringLiteral("old")).CFDateToDateTime(0).toUTC(), QDateTime(QDate(1900, 1, 1), QTime(0, 0), Qt::UTC));
    QCOMPARE(d.get(QStringLiteral("before")).CFDateToDateTime(0).toUTC(),
        QDateTime(QDate(2000, 12, 31), QTime(23, 59, 58, binary ? 500 : 0), Qt::UTC));
    // The literal is split because a hex escape takes in every hex digit that follows, and a and b
    // are such digits. The length is given since the data starts with a NUL.
    QCOMPARE(d.get(QStringLiteral("data")).CFDataBytes(),
        QByteArray("\x00\xff"
                   "ab",
            4));
    QCOMPARE(d.get(QStringLiteral("str")).CFStringQString(), QStringLiteral("h\u00e9llo \u2714"));
    QCOMPARE(d.get(QStringLiteral("yes")).CFNumberBool(false), true);
    QCOMPARE(d.get(QStringLiteral("nested")).toString(), QStringLiteral("{a : [1, {b : []}, x]}"));
    QCOMPARE(d.get(QStringLiteral("nested")).get(QStringLiteral("a")).at(1).typeId(), qint64(18));
    if (binary) {
        QVERIFY(d.get(QStringLiteral("uid")).isCFKeyedArchiverUID());
        QCOMPARE(d.get(QStringLiteral("uid")).CFKeyedArchiverUIDGetValue(), 42);
    }
}

void tst_PlistCFType::stringsWithNulAreCut()
{
    if (!havePython())
        QSKIP("python3 is not installed");
    // A binary list may hold strings with a NUL; they read as C strings would, with
    // the length written in the marker (short) or in an integer after it (long).
    const char* script = "import plistlib, sys\n"
                         "d = {'short': 'a\\x00b', 'long': 'x' * 20 + '\\x00' + 'y' * 20, 'wide': '\\u00e9\\x00z',\n"
                         "     'widelong': '\\u00e9' * 16 + '\\x00z'}\n"
                         "sys.stdout.buffer.write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))\n";
    // The four strings cover both ways of storing text and both ways of storing a length: short
    // and wide have 3 units, long has 41 and widelong 18, and a marker can hold a length of at
    // most 14.
    const auto r = TestTools::run(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(script) });
    QVERIFY2(r.started && r.exitCode == 0, r.err.constData());
    const PlistCFType d = PlistCFType::createCFPropertyList(r.out);
    QVERIFY(d.isCFDictionary());
    QCOMPARE(d.get(QStringLiteral("short")).CFStringQString(), QStringLiteral("a"));
    QCOMPARE(d.get(QStringLiteral("long")).CFStringQString(), QString(20, QLatin1Char('x')));
    // Each unit of this string has a zero high byte, as é is 00 E9. Only a unit that is zero as a
    // whole may end it, or nothing would be left.
    QCOMPARE(d.get(QStringLiteral("wide")).CFStringQString(), QStringLiteral("\u00e9"));
    QCOMPARE(d.get(QStringLiteral("widelong")).CFStringQString(), QString(16, QChar(0xE9)));
    // The copy holds the cut strings too.
    QCOMPARE(PlistCFType::clone(d).get(QStringLiteral("long")).toString(), QString(20, QLatin1Char('x')));
}

void tst_PlistCFType::hostileNestingIsRefused()
{
    // Shallow enough: accepted in both forms.
    const PlistCFType ok = PlistCFType::createCFPropertyList(deepBinaryArrays(100));
    QVERIFY(ok.isCFArray());
    // The accepted tree is written out again to get the same 100 levels as XML.
    QVERIFY(PlistCFType::createCFPropertyList(ok.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0)).isCFArray());

    // Deep enough to exhaust libplist's recursive parser: refused.
    QCOMPARE(PlistCFType::createCFPropertyList(deepBinaryArrays(200000)).ref(), nullptr);
    QByteArray xml("<plist>");
    // The tags are balanced and the text is well formed, so depth is the one reason to refuse it.
    xml += QByteArray("<array>").repeated(200000) + QByteArray("</array>").repeated(200000) + "</plist>";
    QCOMPARE(PlistCFType::createCFPropertyList(xml).ref(), nullptr);
    // Self-closing and commented-out containers do not count as nesting.
    QByteArray flat("<plist><array>");
    // The real depth never passes 2. A check that added one for each opening tag would count past
    // 4000 here and wrongly refuse the list.
    flat += QByteArray("<array/><!--<array>-->").repeated(2000) + "</array></plist>";
    QCOMPARE(PlistCFType::createCFPropertyList(flat).array_size(), 2000);

    // An array referring to itself, and 40 levels of arrays that each hold
    // the next one twice (2^40 nodes once expanded).
    QByteArray cycle = deepBinaryArrays(2);
    // Object 0 starts at byte 8 with its marker and has its reference in bytes 9 to 12. Byte 12 is
    // the lowest one and held 1; setting it to 0 makes the array its own element.
    cycle[8 + 4] = 0; // object 0 holds a reference to object 0
    QCOMPARE(PlistCFType::createCFPropertyList(cycle).ref(), nullptr);
    QByteArray bomb("bplist00");
    QList<quint32> offsets;
    const int levels = 40;
    for (int i = 0; i < levels; ++i) {
        offsets.append(quint32(bomb.size()));
        // Markers here announce two elements, and both references name the next object. One-byte
        // references suffice for 40 objects, so a level takes three bytes.
        if (i + 1 < levels)
            bomb.append(char(0xA2)).append(char(i + 1)).append(char(i + 1));
        else
            bomb.append(char(0xA0));
    }
    const quint32 table = quint32(bomb.size());
    // One byte for each offset is enough: the last object starts at 8 + 39 * 3 = 125.
    for (quint32 o : offsets)
        bomb.append(char(o));
    QByteArray trailer(32, '\0');
    // One-byte table entries and references this time. The counts are 64-bit numbers, but 40
    // objects and a table at 126 fit their lowest bytes, 15 and 31.
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = char(levels);
    trailer[31] = char(table);
    QCOMPARE(PlistCFType::createCFPropertyList(bomb + trailer).ref(), nullptr);
}

// The rows stand on both sides of the limit: 256 nested arrays are still accepted and one more is
// refused.
void tst_PlistCFType::depthCountsContainersOnly_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("256 arrays") << 256 << true;
    QTest::newRow("257 arrays") << 257 << false;
}

void tst_PlistCFType::depthCountsContainersOnly()
{
    // The same nesting around an integer, in both formats: the integer is no level.
    QFETCH(int, depth);
    QFETCH(bool, accepted);
    BinaryPlistWriter w;
    // The writer gets the integer as the innermost element, so the tree has one level more than it
    // has containers.
    const QByteArray binary = w.bytes(w.nestedArrays(depth, w.integer(7)));
    const QByteArray xml = "<plist>" + QByteArray("<array>").repeated(depth) + "<integer>7</integer>"
        + QByteArray("</array>").repeated(depth) + "</plist>";
    // Both formats must draw the line at the same depth, or a list could be read in one form and
    // not in the other.
    for (const QByteArray& bytes : { binary, xml }) {
        const PlistCFType root = PlistCFType::createCFPropertyList(bytes);
        QCOMPARE(root.isCFArray(), accepted);
        if (!accepted)
            continue;
        PlistCFType v = root;
        // The root is the first array already, so depth - 1 steps reach the innermost one. The
        // variable root stays in scope throughout because the handles taken on the way do not own
        // their nodes.
        for (int i = 1; i < depth; ++i)
            v = v.at(0);
        QCOMPARE(v.at(0).CFNumberInt(0), 7);
    }
}

void tst_PlistCFType::sharingIsBoundByTheBytes()
{
    // 21 levels of arrays that each hold the next one twice: some 300 bytes that
    // expand to 2^21 - 1 nodes, within the absolute cap but far beyond what
    // the bytes encode.
    BinaryPlistWriter bomb;
    const int name = bomb.ascii("name");
    const int junk = bomb.ascii("junk");
    const int value = bomb.ascii("x");
    const int levels = bomb.doublingArrays(21);
    // The doubling arrays sit beside an ordinary entry. The list is refused as a whole; the
    // readable entry is not handed out without the rest.
    const QByteArray hostile = bomb.bytes(bomb.dict({ name, junk }, { value, levels }));
    // Guards the premise of the test: the refusal is about the ratio of nodes to bytes, so the
    // input has to stay small.
    QVERIFY(hostile.size() < 400);
    QCOMPARE(PlistCFType::createCFPropertyList(hostile).ref(), nullptr);

    // Writers share equal strings and numbers, and now and then a container:
    // 5000 records with the same keys and values, each with the one empty
    // array, and a few with one shared array holding the same zero 200 times.
    BinaryPlistWriter shared;
    // Each key is written once, and its object number is used again by 5000 records.
    const int k1 = shared.ascii("enabled"), k2 = shared.ascii("count"), k3 = shared.ascii("tags");
    const int zero = shared.integer(0);
    const int empty = shared.array({});
    const int flags = shared.array(QList<int>(200, zero));
    QList<int> records;
    // Records 0, 1000, 2000, 3000 and 4000 get the array of 200 zeros, the rest the empty one.
    // Such sharing expands too, but stays in proportion to the bytes that hold the records.
    for (int i = 0; i < 5000; ++i)
        records.append(shared.dict({ k1, k2, k3 }, { zero, zero, i % 1000 ? empty : flags }));
    const PlistCFType list = PlistCFType::createCFPropertyList(shared.bytes(shared.array(records)));
    QCOMPARE(list.array_size(), 5000);
    // A record with the long array and its neighbour with the empty one show that shared objects
    // were expanded at the right places.
    QCOMPARE(list.at(4000).get(QStringLiteral("tags")).array_size(), 200);
    QCOMPARE(list.at(4001).get(QStringLiteral("tags")).array_size(), 0);

    // A caller's smaller budget holds for the same list; the full one for the tree.
    QVERIFY(PlistCFType::createCFPropertyList(shared.bytes(flags), 201).isCFArray());
    // The array itself counts as a node: with its 200 elements that makes 201, so a budget of 200
    // is one short.
    QCOMPARE(PlistCFType::createCFPropertyList(shared.bytes(flags), 200).ref(), nullptr);
}

void tst_PlistCFType::byteOrderMarkIsKept_data()
{
    QTest::addColumn<CFPropertyListFormat>("format");
    QTest::newRow("binary") << kCFPropertyListBinaryFormat_v1_0;
    QTest::newRow("xml") << kCFPropertyListXMLFormat_v1_0;
}

void tst_PlistCFType::byteOrderMarkIsKept()
{
    QFETCH(CFPropertyListFormat, format);
    // A decoder may take a leading U+FEFF for a byte order mark and drop it. The key would then
    // change, and a lookup with the original text would fail.
    const QString key = QStringLiteral("\uFEFFkey");
    const QString text = QStringLiteral("\uFEFFtext \u00e9");
    PlistCFType dict = PlistCFType::createCFDictionary();
    dict.put(key, PlistCFType::createCFString(text));
    // A string made of the mark alone would turn out empty if the mark were dropped.
    dict.put(QStringLiteral("plain"), PlistCFType::createCFString(QStringLiteral("\uFEFF")));
    const PlistCFType read = PlistCFType::createCFPropertyList(dict.CFPropertyListToBytes(format));
    QCOMPARE(read.dict_size(), 2);
    const QList<PlistCFType> keys = read.dict_keys();
    QCOMPARE(keys.at(0).CFStringQString(), key);
    // The listed key finds its value again.
    QCOMPARE(read.get(keys.at(0)).CFStringQString(), text);
    // The length counts UTF-16 units: the mark, five ASCII characters and é make 7, where UTF-8
    // would need 10 bytes.
    QCOMPARE(read.get(key).CFStringLength(), text.size());
    QCOMPARE(read.get(QStringLiteral("plain")).CFStringQString(), QStringLiteral("\uFEFF"));
    QCOMPARE(read.toString(), QStringLiteral("{%1 : %2, plain : \uFEFF}").arg(key, text));
}

void tst_PlistCFType::damagedInputNeverCrashes()
{
    // Holds several kinds of value, nested and not, so that damage can hit many different markers,
    // lengths and references.
    PlistCFType dict = PlistCFType::createCFDictionary();
    dict.put(QStringLiteral("n"), PlistCFType::createCFNumberInt64(-77));
    dict.put(QStringLiteral("s"), PlistCFType::createCFString(QStringLiteral("text \u00e9")));
    dict.put(QStringLiteral("d"), PlistCFType::createCFData(QByteArray(40, 'x')));
    dict.put(QStringLiteral("t"), PlistCFType::createCFDate(QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC)));
    dict.put(QStringLiteral("a"),
        PlistCFType::createCFArray()
            .append(PlistCFType::createCFNumberDouble(1.5))
            .append(PlistCFType::createCFKeyedArchiverUID(3))
            .append(PlistCFType::createCFDictionary().put(QStringLiteral("x"), PlistCFType::createCFBoolean(true))));
    const QList<QByteArray> inputs = { dict.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0),
        dict.CFPropertyListToBytes(kCFPropertyListXMLFormat_v1_0) };
    // Counts results whose text is longer than the four letters of NULL, as a sign that a list
    // came out.
    int parsed = 0;
    for (const QByteArray& input : inputs) {
        // Tries each proper prefix, starting with no bytes at all. The full length is left out
        // because that input is undamaged.
        for (int len = 0; len < input.size(); ++len) {
            // A copy of exactly len bytes, so the sanitizer sees any read past it.
            const QByteArray cut(input.constData(), len);
            parsed += PlistCFType::createCFPropertyList(cut).toString().size() > 4;
        }
        // The seed is the loop counter, so each run damages the same bits and a failing case can
        // be repeated.
        for (quint32 seed = 1; seed <= 2000; ++seed) {
            QRandomGenerator rng(seed);
            QByteArray b = input;
            // One to four flips, since bounded(4) gives 0 to 3. A few flips leave most of the list
            // intact, so damage also gets past the first header checks.
            const int flips = 1 + int(rng.bounded(4));
            for (int i = 0; i < flips; ++i) {
                const int at = int(rng.bounded(b.size()));
                b[at] = char(b[at] ^ (1 << rng.bounded(8)));
            }
            const PlistCFType v = PlistCFType::createCFPropertyList(b);
            // Whatever came out can be walked, printed and written again.
            parsed += v.toString().size() > 4;
            // The result is not compared with anything. The call only has to come through for
            // whatever tree the damaged bytes gave, including an empty value.
            PlistCFType::createCFPropertyList(v.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0));
            v.NSKeyedArchiver();
        }
    }
    // Had each damaged list been refused, the walking and printing above would have met nothing
    // but empty values; this makes sure that some were read.
    QVERIFY(parsed > 0);
}

// Starts a core application without a GUI, so the tests need no display. The moc output is
// included after it because the class with Q_OBJECT is declared in a source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_PlistCFType)
#include "tst_PlistCFType.moc"
