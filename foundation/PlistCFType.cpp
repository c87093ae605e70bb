/*
 * Puts a Qt-style value interface over libplist nodes: factories and parsing turn Qt values or
 * bytes into nodes, and getters and serialisers turn nodes back. A handle reaches its node through
 * a shared holder, whose owned flag decides who frees it. Lookups return borrowed handles, while
 * insertions go through one ownership step that either moves the node into the container or copies
 * it, and the container's children registry keeps the moved holders. Outside bytes pass a bounds
 * check before libplist parses them. A wrong type or an empty handle ends in a default, an empty
 * result or no change.
 */
#include "foundation/PlistCFType.h"

#include "foundation/FileUtils.h"
#include "foundation/PlistBounds.h"

#include <plist/plist.h>

#include <QFile>
#include <QStringDecoder>
#include <QStringList>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr qint64 kRefEpochSecs = 978307200;

// Null maps to PLIST_NONE, so the type tests below are false for an empty handle and need no null
// check of their own.
plist_type nodeType(void* node) { return node ? plist_get_node_type(static_cast<plist_t>(node)) : PLIST_NONE; }

// UTF-8 to text, every character kept: QString::fromUtf8 drops a leading
// byte-order mark, which would change a key or a value read back.
QString utf8Text(const char* p, qsizetype len)
{
    // The length test comes first, so memcmp does not read past a text shorter than the three mark
    // bytes.
    if (len < 3 || std::memcmp(p, "\xEF\xBB\xBF", 3) != 0)
        return QString::fromUtf8(p, len);
    // ConvertInitialBom makes the decoder deliver the mark as the character U+FEFF instead of
    // swallowing it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(p, len));
}

QString nodeText(plist_t node)
{
    const plist_type t = plist_get_node_type(node);
    if (t == PLIST_STRING) {
        // Read through the pointer: plist_get_string_val asserts when the
        // stored length disagrees with the C string (a NUL inside).
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        if (!p)
            return QString();
        // Cuts at the first NUL and does not read beyond the stored length: five stored bytes
        // "ab", NUL, "cd" give "ab".
        return utf8Text(p, qsizetype(strnlen(p, size_t(len))));
    }
    // A key is handed out as an allocated copy, which is freed below once decoded. Any type other
    // than string or key leaves the pointer null and gives an empty text.
    char* text = nullptr;
    if (t == PLIST_KEY)
        plist_get_key_val(node, &text);
    if (!text)
        return QString();
    const QString s = utf8Text(text, qsizetype(std::strlen(text)));
    free(text);
    return s;
}

// Returns the raw 64-bit pattern. A stored -1 comes back as 0xFFFFFFFFFFFFFFFF, and the callers
// cast it to the signed width they need.
quint64 uintValue(plist_t node)
{
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
}

double realValue(plist_t node)
{
    double v = 0;
    plist_get_real_val(node, &v);
    return v;
}

// n may be at most 4, because the result has 32 bits and further bytes would push the first ones
// out. The bytes 01 02 give 0x0102.
quint32 readBE(const unsigned char* p, int n)
{
    quint32 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// libplist 2.2 keeps a date as a double but hands it out truncated to whole
// microseconds with the sign of the fraction dropped (-1.5 reads as -1 and
// +0.5). The binary writer stores the double as it is, so the exact value is
// read from a one-object binary list: "bplist00", 0x33 and 8 bytes big-endian.
double dateSeconds(plist_t node)
{
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(node, &bin, &len);
    double secs = 0;
    bool exact = false;
    // 17 is the 8-byte header, the marker byte and the 8 bytes of the double. Anything shorter or
    // with another marker takes the fallback below.
    if (bin && len >= 17 && static_cast<unsigned char>(bin[8]) == 0x33) {
        const auto* p = reinterpret_cast<const unsigned char*>(bin) + 9;
        // Read as two halves because readBE returns 32 bits. The upper half is widened before the
        // shift, since shifting a 32-bit value by 32 is undefined.
        const quint64 bits = (quint64(readBE(p, 4)) << 32) | readBE(p + 4, 4);
        std::memcpy(&secs, &bits, sizeof secs);
        exact = std::isfinite(secs);
    }
    if (bin)
        free(bin);
    // Also reached for a NaN or an infinity. This path has microsecond precision and the sign
    // limit described above.
    if (!exact) {
        int32_t s = 0, us = 0;
        plist_get_date_val(node, &s, &us);
        secs = s + us / 1e6;
    }
    return secs;
}

// plist_new_date takes 32-bit seconds; a date outside 1933..2069 would wrap.
// A one-object binary list carries the double without that limit.
plist_t newDate(qint64 secs, qint64 usecs)
{
    // The two parts may differ in sign, as only their sum counts: -978307199 s and 500000 us give
    // -978307198.5.
    const double value = double(secs) + double(usecs) / 1e6;
    // Header, date object, one-byte offset table and 32-byte trailer, 50 bytes in all. Bytes not
    // set here or below stay zero, which also makes the top object index 0.
    unsigned char bin[8 + 9 + 1 + 32] = { 'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33 };
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Most significant byte first: i = 0 takes bits 56 to 63, i = 7 the lowest eight. dateSeconds
    // reads them back in the same order.
    for (int i = 0; i < 8; ++i)
        bin[9 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    bin[17] = 8; // offset table: object 0 at offset 8
    unsigned char* trailer = bin + 18;
    trailer[6] = 1; // offset size
    trailer[7] = 1; // object reference size
    trailer[15] = 1; // one object; top object 0
    // 17 is where the table starts, after 8 header and 9 object bytes. Like the object count, it
    // is the last byte of a big-endian 8-byte field.
    trailer[31] = 17; // offset table offset
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bin), sizeof bin, &node);
    // If the list is not accepted as a date, whatever was parsed is freed first and the 32-bit
    // constructor is used, with its narrower range.
    if (!node || plist_get_node_type(node) != PLIST_DATE) {
        if (node)
            plist_free(node);
        node = plist_new_date(int32_t(secs), int32_t(usecs));
    }
    return node;
}

// Climbs the parent links from node to the root, so the cost grows with the depth. A null node
// gives false.
bool isAncestorOrSelf(plist_t candidate, plist_t node)
{
    for (plist_t n = node; n; n = plist_get_parent(n)) {
        if (n == candidate)
            return true;
    }
    return false;
}

} // namespace

PlistCFTypePrivacy::PlistCFTypePrivacy(void* node, bool owned)
    : node(node)
    , owned(owned)
{
}

// The flag is read here and not fixed at construction: adoptForInsert clears it when a container
// takes the node over, and from then on the container's tree frees it.
PlistCFTypePrivacy::~PlistCFTypePrivacy()
{
    if (node && owned)
        plist_free(static_cast<plist_t>(node));
}

PlistCFType::PlistCFType() = default;

// A null node gets a holder too. ref() then returns null just as for a default-made handle, so
// both count as empty.
PlistCFType::PlistCFType(void* node, bool owned)
    : holder(QSharedPointer<PlistCFTypePrivacy>::create(node, owned))
{
}

PlistCFType::PlistCFType(const PlistCFType& other) = default;

PlistCFType& PlistCFType::operator=(const PlistCFType& other)
{
    if (this != &other) {
        // Keep the new shares before the old ones go: the old registry may
        // hold the only reference to other's holder.
        QSharedPointer<PlistCFTypePrivacy> h = other.holder;
        QHash<void*, QSharedPointer<PlistCFTypePrivacy>> c = other.children;
        // After the swaps c and h carry the old shares and drop them at the end of the block,
        // children before holder as in the destructor.
        children.swap(c);
        holder.swap(h);
    }
    return *this;
}

// Holders recorded by adoptForInsert no longer own their nodes, so dropping them frees nothing.
// The tree itself goes with the last share of an owning holder.
PlistCFType::~PlistCFType()
{
    children.clear();
    holder.reset();
}

void* PlistCFType::ref() const { return holder ? holder->node : nullptr; }

// Integers and reals share one id, and so do strings and dictionary keys, in line with isCFNumber
// and isCFString. An empty handle gets the default id.
qint64 PlistCFType::typeId() const
{
    switch (nodeType(ref())) {
    case PLIST_BOOLEAN:
        return 21;
    case PLIST_UINT:
    case PLIST_REAL:
        return 22;
    case PLIST_STRING:
    case PLIST_KEY:
        return 7;
    case PLIST_ARRAY:
        return 19;
    case PLIST_DICT:
        return 18;
    case PLIST_DATE:
        return 37;
    case PLIST_DATA:
        return 20;
    case PLIST_UID:
        return 35;
    default:
        return 16;
    }
}

bool PlistCFType::isCFNumber() const
{
    const plist_type t = nodeType(ref());
    return t == PLIST_UINT || t == PLIST_REAL;
}

bool PlistCFType::isCFBoolean() const { return nodeType(ref()) == PLIST_BOOLEAN; }

bool PlistCFType::isCFString() const
{
    const plist_type t = nodeType(ref());
    return t == PLIST_STRING || t == PLIST_KEY;
}

bool PlistCFType::isCFData() const { return nodeType(ref()) == PLIST_DATA; }
bool PlistCFType::isCFDate() const { return nodeType(ref()) == PLIST_DATE; }
bool PlistCFType::isCFDictionary() const { return nodeType(ref()) == PLIST_DICT; }
bool PlistCFType::isCFArray() const { return nodeType(ref()) == PLIST_ARRAY; }
bool PlistCFType::isCFKeyedArchiverUID() const { return nodeType(ref()) == PLIST_UID; }

// ---- factories

PlistCFType PlistCFType::createCFBoolean(bool value) { return PlistCFType(plist_new_bool(value ? 1 : 0), true); }

// Signed numbers are kept as their 64-bit two's-complement pattern; libplist
// writes such a node as a signed 8-byte integer in both formats.
PlistCFType PlistCFType::createCFNumberInt8(char value) { return createCFNumberInt64(static_cast<signed char>(value)); }

// Widening to long long extends the sign: -2 is stored as 0xFFFFFFFFFFFFFFFE, and CFNumberInt16
// gets -2 back from the low 16 bits.
PlistCFType PlistCFType::createCFNumberInt16(short value) { return createCFNumberInt64(value); }
PlistCFType PlistCFType::createCFNumberInt32(int value) { return createCFNumberInt64(value); }

PlistCFType PlistCFType::createCFNumberInt64(long long value)
{
    return PlistCFType(plist_new_uint(static_cast<uint64_t>(value)), true);
}

PlistCFType PlistCFType::createCFNumberCFIndex(long value) { return createCFNumberInt64(value); }
// Every float fits a double exactly, so CFNumberFloat returns the same number that was put in.
PlistCFType PlistCFType::createCFNumberFloat(float value) { return createCFNumberDouble(double(value)); }
PlistCFType PlistCFType::createCFNumberDouble(double value) { return PlistCFType(plist_new_real(value), true); }

PlistCFType PlistCFType::createCFString(const QString& value)
{
    // Passed as a C string, so the stored text ends at the first NUL character. createCFData
    // passes a length instead and keeps zero bytes.
    return PlistCFType(plist_new_string(value.toUtf8().constData()), true);
}

PlistCFType PlistCFType::createCFData(const QByteArray& value)
{
    return PlistCFType(plist_new_data(value.constData(), uint64_t(value.size())), true);
}

PlistCFType PlistCFType::createCFDate(QDateTime value)
{
    // The clock reading is taken as UTC as it stands, without conversion.
    value.setTimeSpec(Qt::UTC);
    const qint64 ms = value.toMSecsSinceEpoch();
    // The split truncates towards zero and the remainder keeps the sign of ms. For ms = 1500 this
    // gives 1 - 978307200 = -978307199 seconds and 500000 microseconds.
    const qint64 secs = ms / 1000 - kRefEpochSecs;
    const qint64 usecs = (ms % 1000) * 1000;
    return PlistCFType(newDate(secs, usecs), true);
}

PlistCFType PlistCFType::createCFKeyedArchiverUID(long value)
{
    return PlistCFType(plist_new_uid(static_cast<uint64_t>(value)), true);
}

PlistCFType PlistCFType::createCFDictionary() { return PlistCFType(plist_new_dict(), true); }
PlistCFType PlistCFType::createCFArray() { return PlistCFType(plist_new_array(), true); }

// The new array takes over free-standing nodes, so the handles in the list become views into it. A
// handle listed twice goes in as a copy the second time, and an empty one is skipped, which moves
// later items forward.
PlistCFType PlistCFType::createCFArray(const QList<PlistCFType>& values)
{
    PlistCFType array = createCFArray();
    for (const PlistCFType& v : values)
        array.append(v);
    return array;
}

PlistCFType PlistCFType::createCFDictionary(const QList<PlistCFType>& keys, const QList<PlistCFType>& values)
{
    PlistCFType dict = createCFDictionary();
    // Surplus keys or values are ignored. Keys are stored by their text, so the number 5 becomes
    // "5", and of two equal keys the later value stays.
    const qsizetype n = qMin(keys.size(), values.size());
    for (qsizetype i = 0; i < n; ++i)
        dict.put(keys[i].toString(), values[i]);
    return dict;
}

PlistCFType PlistCFType::createCFDictionaryCreateMutableCopy(const PlistCFType& dict)
{
    if (dict.isCFDictionary())
        return clone(dict);
    // Anything but a dictionary gives a new empty one, so that the caller can put() into the
    // result.
    return createCFDictionary();
}

PlistCFType PlistCFType::clone(PlistCFType value)
{
    if (!value.ref())
        return PlistCFType();
    // The copy is deep, has no parent and owns its node, so it can later be handed over to a
    // container without being copied again.
    return PlistCFType(plist_copy(static_cast<plist_t>(value.ref())), true);
}

PlistCFType PlistCFType::createCFPropertyList(QByteArray bytes)
{
    return createCFPropertyList(std::move(bytes), PlistBounds::kMaxExpandedNodes);
}

PlistCFType PlistCFType::createCFPropertyList(QByteArray bytes, quint64 maxNodes)
{
    // libplist takes 32-bit lengths; a larger size would be cut down by the cast below.
    if (bytes.size() > qsizetype(std::numeric_limits<uint32_t>::max()))
        return PlistCFType();
    plist_t node = nullptr;
    const auto len = static_cast<uint32_t>(bytes.size());
    if (bytes.size() > 6 && bytes.startsWith("bplist")) {
        QByteArray cleaned;
        if (PlistBounds::binaryWithinBounds(bytes, &cleaned, maxNodes)) {
            // A null cleaned means that the check supplied no replacement and the input is parsed
            // as it came. len was taken from bytes and is used for both, so a replacement must not
            // be shorter than the input.
            const QByteArray& in = cleaned.isNull() ? bytes : cleaned;
            plist_from_bin(in.constData(), len, &node);
        }
    } else {
        // Text after a NUL would reach libplist's strings as hidden bytes.
        const qsizetype nul = bytes.indexOf('\0');
        if (nul >= 0)
            bytes.truncate(nul);
        // The size is read again here because the truncation above may have made len too large.
        if (PlistBounds::xmlWithinBounds(bytes))
            plist_from_xml(bytes.constData(), static_cast<uint32_t>(bytes.size()), &node);
    }
    if (!node)
        return PlistCFType();
    return PlistCFType(node, true);
}

PlistCFType PlistCFType::createCFPropertyListFromFile(QString path)
{
    // A FIFO or a device in a folder from outside (a backup's Manifest.plist)
    // would hold the open or the read for ever. Our own resources are no files.
    // Nor is one far larger than a property list of outside data can be read.
    QFile file(path);
    // Paths starting with a colon are Qt resources, read whole and without the size limit that
    // applies to files on disk.
    if (path.startsWith(QLatin1Char(':'))) {
        if (!file.open(QIODevice::ReadOnly))
            return PlistCFType();
        return createCFPropertyList(file.readAll());
    }
    switch (g_openOutsideFile(file, path, nullptr, true, PlistBounds::kMaxFileBytes)) {
    case OutsideOpen::Opened:
        break;
    case OutsideOpen::TooLarge:
        // The text goes through "%s" because a path may contain percent signs, which would
        // otherwise be taken as format directives.
        qWarning("%s", qUtf8Printable(g_fileTooLargeText(path, PlistBounds::kMaxFileBytes)));
        return PlistCFType();
    default:
        return PlistCFType();
    }
    // Bounded also when the file grew after it was judged.
    const QByteArray bytes = file.read(qMin(file.size(), PlistBounds::kMaxFileBytes) + 1);
    // The read asks for one byte more than the smaller of size and limit. A file judged exactly at
    // the limit that has since grown yields limit + 1 bytes and is refused here instead of being
    // parsed cut short.
    if (bytes.size() > PlistBounds::kMaxFileBytes)
        return PlistCFType();
    return createCFPropertyList(bytes);
}

// ---- getters

bool PlistCFType::CFNumberBool(bool defaultValue) const
{
    // Strict about the type: an integer node holding 1 gives the default, not true.
    if (nodeType(ref()) != PLIST_BOOLEAN)
        return defaultValue;
    uint8_t b = 0;
    plist_get_bool_val(static_cast<plist_t>(ref()), &b);
    return b != 0;
}

char PlistCFType::CFNumberInt8(char defaultValue) const
{
    if (nodeType(ref()) != PLIST_UINT)
        return defaultValue;
    // Keeps the low 8 bits without a range check: 300 (0x12C) reads as 44, and 255 as -1.
    return static_cast<char>(static_cast<qint8>(uintValue(static_cast<plist_t>(ref())) & 0xff));
}

short PlistCFType::CFNumberInt16(short defaultValue) const
{
    if (nodeType(ref()) != PLIST_UINT)
        return defaultValue;
    // Cut to 16 bits in the same way: 70000 reads as 4464.
    return static_cast<short>(static_cast<qint16>(uintValue(static_cast<plist_t>(ref())) & 0xffff));
}

int PlistCFType::CFNumberInt(int defaultValue) const
{
    if (nodeType(ref()) != PLIST_UINT)
        return defaultValue;
    return static_cast<int>(static_cast<qint32>(uintValue(static_cast<plist_t>(ref())) & 0xffffffffu));
}

long long PlistCFType::CFNumberInt64(long long defaultValue) const
{
    if (nodeType(ref()) != PLIST_UINT)
        return defaultValue;
    // Values from 2^63 upwards come out negative, since the pattern is taken as signed.
    return static_cast<long long>(uintValue(static_cast<plist_t>(ref())));
}

double PlistCFType::CFNumberDouble(double defaultValue) const
{
    // Integer nodes are not converted: a 3 stored as an integer gives the default here, just as a
    // real gives the default in the integer getters.
    if (nodeType(ref()) != PLIST_REAL)
        return defaultValue;
    return realValue(static_cast<plist_t>(ref()));
}

float PlistCFType::CFNumberFloat(float defaultValue) const
{
    if (nodeType(ref()) != PLIST_REAL)
        return defaultValue;
    return static_cast<float>(realValue(static_cast<plist_t>(ref())));
}

QString PlistCFType::CFStringQString() const
{
    if (!isCFString())
        return QString(QLatin1String(""));
    return nodeText(static_cast<plist_t>(ref()));
}

// Counts UTF-16 units, not characters, so a character outside the basic plane counts as two.
int PlistCFType::CFStringLength() const { return int(CFStringQString().size()); }

QByteArray PlistCFType::CFDataBytes() const
{
    if (!isCFData())
        return QByteArray();
    uint64_t len = 0;
    const char* p = plist_get_data_ptr(static_cast<plist_t>(ref()), &len);
    // The upper bound keeps the int cast in CFDataLength in range. Oversized data therefore reads
    // as empty, like data of length zero or a node of another type.
    if (!p || len == 0 || len > uint64_t(std::numeric_limits<int>::max()))
        return QByteArray();
    return QByteArray(p, qsizetype(len));
}

int PlistCFType::CFDataLength() const { return int(CFDataBytes().size()); }

// The stored instant is shown in local time, while createCFDate stored the clock reading as UTC.
// At UTC+2 a stored 12:00 reads as 14:00 with offset 0 and as 12:00 with offset -7200.
QDateTime PlistCFType::CFDateToDateTime(int offsetSecs) const
{
    if (!isCFDate())
        return QDateTime();
    const double value = dateSeconds(static_cast<plist_t>(ref()));
    // Written as a negated "less than" so that a NaN, which fails every comparison, is turned away
    // too.
    if (!(std::fabs(value) < 1e14)) // far outside any date QDateTime can hold
        return QDateTime();
    const double whole = std::trunc(value);
    const auto secs = static_cast<qint64>(whole);
    // The fraction keeps the sign of the value: -1.5 gives -1 s and -500000 us. Rounding comes
    // before the division below, so a fraction of .123 held as .12299995 still gives 123 ms.
    const auto usecs = static_cast<qint64>(std::llround((value - whole) * 1e6));
    const qint64 ms = (kRefEpochSecs + secs + offsetSecs) * 1000 + usecs / 1000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

int PlistCFType::CFKeyedArchiverUIDGetValue() const
{
    // 0 is also a valid reference, so a caller that must tell the two apart tests
    // isCFKeyedArchiverUID first.
    if (!isCFKeyedArchiverUID())
        return 0;
    uint64_t v = 0;
    plist_get_uid_val(static_cast<plist_t>(ref()), &v);
    return static_cast<int>(static_cast<qint32>(v & 0xffffffffu));
}

// ---- containers

PlistCFType PlistCFType::get(QString key) const
{
    if (!isCFDictionary())
        return PlistCFType();
    plist_t item = plist_dict_get_item(static_cast<plist_t>(ref()), key.toUtf8().constData());
    if (!item)
        return PlistCFType();
    // Each lookup makes a new holder, so two handles on the same item share a node but not a
    // holder. Compare them by ref().
    return PlistCFType(item, false);
}

PlistCFType PlistCFType::get(PlistCFType key) const
{
    if (!isCFDictionary())
        return PlistCFType();
    return get(key.toString());
}

PlistCFType PlistCFType::at(int index) const
{
    // Valid positions run from 0 to size - 1. A negative index is caught before the cast to
    // unsigned.
    if (!isCFArray() || index < 0 || uint32_t(index) >= plist_array_get_size(static_cast<plist_t>(ref())))
        return PlistCFType();
    plist_t item = plist_array_get_item(static_cast<plist_t>(ref()), uint32_t(index));
    if (!item)
        return PlistCFType();
    return PlistCFType(item, false);
}

// The keys are new string nodes independent of the dictionary, so they remain valid while the
// caller changes or drops it.
QList<PlistCFType> PlistCFType::dict_keys() const
{
    QList<PlistCFType> keys;
    if (!isCFDictionary())
        return keys;
    plist_t dict = static_cast<plist_t>(ref());
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it)
        return keys;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // A null key marks the end of the iteration, which is why the pointer is reset at the
        // start of each round.
        if (!key)
            break;
        keys.append(PlistCFType(plist_new_string(key), true));
        free(key);
        if (!value)
            break;
    }
    free(it);
    return keys;
}

int PlistCFType::dict_size() const
{
    if (!isCFDictionary())
        return 0;
    return int(plist_dict_get_size(static_cast<plist_t>(ref())));
}

int PlistCFType::array_size() const
{
    if (!isCFArray())
        return 0;
    return int(plist_array_get_size(static_cast<plist_t>(ref())));
}

// The caller must link the returned node at once: on the hand-over path no holder frees it any
// more, and a copy has no holder at all.
void* PlistCFType::adoptForInsert(const PlistCFType& value)
{
    plist_t node = static_cast<plist_t>(value.ref());
    if (!node)
        return nullptr;
    // Only a free-standing node that this value owns can be handed over as it
    // is. Anything else (a borrowed item, a value inserted before, the
    // container itself or one of its ancestors) goes in as a deep copy, so that
    // no node ever has two owners or becomes its own descendant.
    const bool handOver
        = value.holder->owned && !plist_get_parent(node) && !isAncestorOrSelf(node, static_cast<plist_t>(ref()));
    // After a copy the value handle still views its old node, so later changes through it do not
    // reach this container.
    if (!handOver)
        return plist_copy(node);
    children.insert(node, value.holder);
    // All copies of the handle share this holder and lose ownership together. Inserting any of
    // them again therefore makes a copy.
    value.holder->owned = false;
    return node;
}

// An empty value is ignored and does not remove the key.
PlistCFType& PlistCFType::put(QString key, PlistCFType value)
{
    if (!isCFDictionary() || !value.ref())
        return *this;
    const QByteArray k = key.toUtf8();
    plist_t dict = static_cast<plist_t>(ref());
    plist_t old = plist_dict_get_item(dict, k.constData());
    // Putting the item that already stands under the key changes nothing.
    if (old && old == value.ref())
        return *this;
    // Must come before the replacement, which frees the old item: the new value may lie inside it,
    // as in d.put("a", d.get("a").get("b")). Handles into the old item end with it.
    void* node = adoptForInsert(value);
    if (node)
        plist_dict_set_item(dict, k.constData(), static_cast<plist_t>(node));
    return *this;
}

PlistCFType& PlistCFType::put(PlistCFType key, PlistCFType value)
{
    // toString() gives "NULL" for an empty handle, so without this test the value would be stored
    // under that text.
    if (!key.ref())
        return *this;
    return put(key.toString(), value);
}

PlistCFType& PlistCFType::dict_replace(const PlistCFType& key, const PlistCFType& value) { return put(key, value); }

// An array may be appended to itself: adoptForInsert copies it first, so [1] becomes [1, [1]].
PlistCFType& PlistCFType::append(PlistCFType value)
{
    if (!isCFArray() || !value.ref())
        return *this;
    void* node = adoptForInsert(value);
    if (node)
        plist_array_append_item(static_cast<plist_t>(ref()), static_cast<plist_t>(node));
    return *this;
}

PlistCFType& PlistCFType::array_replace(int index, const PlistCFType& value)
{
    // An empty value replaces nothing (the item stays).
    if (!isCFArray() || !value.ref() || index < 0 || index >= array_size())
        return *this;
    plist_t array = static_cast<plist_t>(ref());
    // As in put(): replacing an item by itself would free the node that the caller's handle views.
    if (plist_array_get_item(array, uint32_t(index)) == value.ref())
        return *this;
    void* node = adoptForInsert(value);
    if (node)
        plist_array_set_item(array, static_cast<plist_t>(node), uint32_t(index));
    return *this;
}

// ---- text and serialisation

QString PlistCFType::toString() const
{
    // Containers recurse, so {a: [1, 2]} reads "{a : [1, 2]}". Nothing is escaped and the text
    // cannot be parsed back. The handle overloads of put() and get() use it as the key, so a
    // change of format here changes which keys they find.
    plist_t node = static_cast<plist_t>(ref());
    switch (nodeType(node)) {
    case PLIST_BOOLEAN:
        return CFNumberBool(false) ? QStringLiteral("1") : QStringLiteral("0");
    case PLIST_UINT:
        // Shown as signed, matching how createCFNumberInt64 stores negatives.
        return QString::number(static_cast<qint64>(uintValue(node)));
    case PLIST_REAL:
        // Six significant digits: 1234567.0 becomes "1.23457e+06".
        return QString::number(realValue(node), 'g', 6);
    case PLIST_STRING:
    case PLIST_KEY:
        return CFStringQString();
    case PLIST_ARRAY: {
        QStringList items;
        const int n = array_size();
        for (int i = 0; i < n; ++i)
            items.append(at(i).toString());
        return QLatin1Char('[') + items.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    case PLIST_DICT: {
        QStringList items;
        const QList<PlistCFType> keys = dict_keys();
        for (const PlistCFType& key : keys) {
            const QString k = key.toString();
            // Both texts go into one arg() call, so a "%2" inside a key is not taken for a
            // placeholder.
            items.append(QStringLiteral("%1 : %2").arg(k, get(k).toString()));
        }
        return QLatin1Char('{') + items.join(QLatin1String(", ")) + QLatin1Char('}');
    }
    case PLIST_DATE:
        return CFDateToDateTime(0).toString(Qt::TextDate);
    case PLIST_DATA:
        return QString::fromLatin1(CFDataBytes().toBase64());
    case PLIST_UID:
        return QString::number(CFKeyedArchiverUIDGetValue());
    default:
        return QStringLiteral("NULL");
    }
}

QByteArray PlistCFType::CFPropertyListToBytes(CFPropertyListFormat format) const
{
    plist_t node = static_cast<plist_t>(ref());
    if (!node)
        return QByteArray();
    char* out = nullptr;
    uint32_t len = 0;
    if (format == kCFPropertyListXMLFormat_v1_0)
        plist_to_xml(node, &out, &len);
    else
        plist_to_bin(node, &out, &len);
    if (!out)
        return QByteArray();
    // Copies the bytes, because the buffer belongs to libplist's allocation and is freed next.
    QByteArray bytes(out, qsizetype(len));
    free(out);
    return bytes;
}

PlistCFType PlistCFType::CFPropertyListToData(CFPropertyListFormat format) const
{
    // An empty handle still gives a data node here, one without bytes.
    return createCFData(CFPropertyListToBytes(format));
}
