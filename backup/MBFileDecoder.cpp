#include "backup/MBFileDecoder.h"

#include "foundation/PlistBounds.h"
#include "foundation/PlistCFType.h"

#include <QString>
#include <QVarLengthArray>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace MBFileDecoder {

namespace {

enum class Kind : quint8 { Int, Real, Date, Bool, Data, Ascii, Utf16, Uid, Array, Dict };

// Sixteen bytes, copied often: counts fit in 32 bits since lists of 2 GB and
// more are left to the general reader.
struct Object
{
    const unsigned char* payload = nullptr; // bytes, characters, references or the number
    quint32 count = 0; // bytes (data, int, uid), characters (strings) or entries (containers)
    Kind kind = Kind::Bool;
};

// The lists this reader takes are below this size.
constexpr quint64 kMaxListSize = quint64(1) << 31;

Object make(Kind kind, const unsigned char* payload, quint64 count) { return { payload, quint32(count), kind }; }

} // namespace
} // namespace MBFileDecoder

// Copied as bytes, and left unbuilt where room for the objects of a list is
// made: every one is filled before it is read.
Q_DECLARE_TYPEINFO(MBFileDecoder::Object, Q_PRIMITIVE_TYPE);

namespace MBFileDecoder {
namespace {

quint64 readBE(const unsigned char* p, int n)
{
    // Offsets and references are mostly one or two bytes wide.
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return (quint64(p[0]) << 8) | p[1];
    default: {
        quint64 v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | p[i];
        return v;
    }
    }
}

// A big-endian number of a width fixed at compile time (the usual widths of
// offsets and references), or of width n when Width is 0.
template<int Width>
quint64 readWidth(const unsigned char* p, int n)
{
    if constexpr (Width == 1)
        return p[0];
    else if constexpr (Width == 2)
        return (quint64(p[0]) << 8) | p[1];
    else
        return readBE(p, n);
}

// No NUL and nothing at or above 0x80, eight bytes at a time. The eight bytes
// before p + n must be readable (a string's bytes follow the list's header).
bool plainAscii(const unsigned char* p, quint64 n)
{
    constexpr quint64 kHigh = 0x8080808080808080ULL;
    constexpr quint64 kOnes = 0x0101010101010101ULL;
    // With no high bit set, (w - ones) & ~w has one where a byte is zero.
    const auto passes = [](quint64 w) { return !(w & kHigh) && !((w - kOnes) & ~w & kHigh); };
    if (n == 0)
        return true;
    quint64 i = 0;
    for (; i + 8 <= n; i += 8) {
        if (!passes(qFromLittleEndian<quint64>(p + i)))
            return false;
    }
    if (i == n)
        return true;
    // The tail as the word that ends with the last byte; of a string shorter
    // than a word, the bytes before it count as passing. A copy into a padded
    // word instead would stall on the load that follows the short store.
    quint64 w = qFromLittleEndian<quint64>(p + n - 8);
    if (n < 8) {
        const quint64 keep = ~quint64(0) << (8 * (8 - n));
        w = (w & keep) | (kOnes & ~keep);
    }
    return passes(w);
}

class Reader
{
public:
    bool open(const QByteArray& bytes)
    {
        const quint64 len = quint64(bytes.size());
        if (len < 8 + 32 || len >= kMaxListSize || std::memcmp(bytes.constData(), "bplist00", 8) != 0)
            return false;
        m_data = reinterpret_cast<const unsigned char*>(bytes.constData());
        const unsigned char* trailer = m_data + len - 32;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_numObjects = readBE(trailer + 8, 8);
        m_top = readBE(trailer + 16, 8);
        m_offsetTable = readBE(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return false;
        if (m_numObjects == 0 || m_numObjects > 4096 || m_top >= m_numObjects || m_offsetTable < 8
            || m_offsetTable > len - 32 || m_numObjects > (len - 32 - m_offsetTable) / quint64(m_offsetSize))
            return false;
        m_objects.resize(qsizetype(m_numObjects));
        // The loops over every object and reference, unrolled for the usual widths.
        if (m_offsetSize == 2 && m_refSize == 1)
            return readObjects<2, 1>(len);
        if (m_offsetSize == 1 && m_refSize == 1)
            return readObjects<1, 1>(len);
        if (m_offsetSize == 2 && m_refSize == 2)
            return readObjects<2, 2>(len);
        return readObjects<0, 0>(len);
    }

    quint64 top() const { return m_top; }
    // No cycle, no shared container, shallow: within PlistBounds' limits.
    bool plainTree() const { return m_plainTree; }

    // An object read and checked by open().
    bool object(quint64 index, Object& o) const
    {
        if (index >= quint64(m_objects.size()))
            return false;
        o = m_objects[qsizetype(index)];
        return true;
    }

    quint64 ref(const Object& container, quint64 i) const
    {
        if (m_refSize == 1)
            return container.payload[i];
        return readBE(container.payload + i * quint64(m_refSize), m_refSize);
    }

private:
    template<int OffsetWidth, int RefWidth>
    bool readObjects(quint64 len)
    {
        const int offsetSize = OffsetWidth ? OffsetWidth : m_offsetSize;
        const int refSize = RefWidth ? RefWidth : m_refSize;
        // Every object must be one this reader knows to be well formed, or the
        // general reader might refuse the whole list where this one would not.
        const unsigned char* table = m_data + m_offsetTable;
        for (quint64 i = 0; i < m_numObjects; ++i) {
            const quint64 offset = readWidth<OffsetWidth>(table + i * quint64(offsetSize), offsetSize);
            if (!parse(offset, m_objects[qsizetype(i)]))
                return false;
        }
        // Whether PlistBounds could refuse the list: not when every reference
        // to a container leads to a later object (a cycle runs through
        // containers only), no container is shared (no blow-up) and there are
        // too few containers to nest too deep. Strings, numbers and data may
        // be shared and stand anywhere: writers share equal strings.
        QVarLengthArray<bool, 64> referenced;
        referenced.resize(qsizetype(m_numObjects));
        std::memset(referenced.data(), 0, size_t(m_numObjects));
        int containers = 0;
        quint64 nodes = m_numObjects; // a plain tree expands to its objects and references
        for (quint64 i = 0; i < m_numObjects; ++i) {
            const Object& o = m_objects[qsizetype(i)];
            if (o.kind != Kind::Array && o.kind != Kind::Dict)
                continue;
            ++containers;
            const quint64 refs = o.kind == Kind::Dict ? 2 * quint64(o.count) : quint64(o.count);
            nodes += refs;
            for (quint64 k = 0; k < refs; ++k) {
                const quint64 target = readWidth<RefWidth>(o.payload + k * quint64(refSize), refSize);
                if (target >= m_numObjects)
                    return false;
                const Object& t = m_objects[qsizetype(target)];
                // The general reader refuses a list with a dictionary key that
                // is no string, wherever it stands.
                if (o.kind == Kind::Dict && k < o.count && t.kind != Kind::Ascii && t.kind != Kind::Utf16)
                    return false;
                if (t.kind == Kind::Array || t.kind == Kind::Dict) {
                    if (target <= i)
                        m_plainTree = false;
                    if (referenced[qsizetype(target)])
                        m_plainTree = false;
                    referenced[qsizetype(target)] = true;
                }
            }
        }
        if (containers >= 250 || len >= (quint64(1) << 22) || nodes > PlistBounds::kFileDescriptionNodes)
            m_plainTree = false;
        return true;
    }

    // Out of the loop over the objects: rare in a file description.
    Q_DECL_COLD_FUNCTION Q_NEVER_INLINE static bool validUtf16(const Object& o)
    {
        QString text;
        return utf16(o, text);
    }

    // The object at offset, with what the general reader would refuse inside
    // strings checked. Inlined in the loop over the objects.
    Q_ALWAYS_INLINE bool parse(quint64 offset, Object& o) const
    {
        if (offset < 8 || offset >= m_offsetTable)
            return false;
        const unsigned char marker = m_data[offset];
        const int type = marker >> 4;
        const int nibble = marker & 0x0F;
        quint64 pos = offset + 1;
        auto lengthOf = [&](quint64& count) {
            count = quint64(nibble);
            if (nibble != 0x0F)
                return true;
            if (pos >= m_offsetTable)
                return false;
            const unsigned char intMarker = m_data[pos];
            if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3)
                return false;
            const int width = 1 << (intMarker & 0x0F);
            if (pos + 1 + quint64(width) > m_offsetTable)
                return false;
            count = readBE(m_data + pos + 1, width);
            pos += 1 + quint64(width);
            return true;
        };
        // Without a division: a count within the room is below the list's size,
        // so the product cannot overflow.
        auto fits = [&](quint64 count, quint64 unit) {
            const quint64 room = m_offsetTable - pos;
            return count <= room && count * unit <= room;
        };

        switch (type) {
        case 0x0:
            if (nibble != 0x8 && nibble != 0x9)
                return false;
            o = make(Kind::Bool, nullptr, 0);
            return true;
        case 0x1:
            if (nibble > 3 || !fits(quint64(1) << nibble, 1))
                return false;
            o = make(Kind::Int, m_data + pos, quint64(1) << nibble);
            return true;
        case 0x2:
            if ((nibble != 2 && nibble != 3) || !fits(quint64(1) << nibble, 1))
                return false;
            o = make(Kind::Real, nullptr, 0);
            return true;
        case 0x3:
            if (nibble != 3 || !fits(8, 1))
                return false;
            o = make(Kind::Date, nullptr, 0);
            return true;
        case 0x4:
        case 0x5:
        case 0x6: {
            quint64 count = 0;
            const quint64 unit = type == 0x6 ? 2 : 1;
            if (!lengthOf(count) || !fits(count, unit))
                return false;
            o = make(type == 0x4 ? Kind::Data : (type == 0x5 ? Kind::Ascii : Kind::Utf16), m_data + pos, count);
            if (type == 0x5) {
                // Plain ASCII without NUL only: other bytes are read differently.
                if (!plainAscii(o.payload, count))
                    return false;
            } else if (type == 0x6) {
                // libplist refuses an empty UTF-16 string.
                if (count == 0 || !validUtf16(o))
                    return false;
            }
            return true;
        }
        case 0x8: {
            const quint64 width = quint64(nibble) + 1;
            if ((width != 1 && width != 2 && width != 4 && width != 8) || !fits(width, 1))
                return false;
            o = make(Kind::Uid, m_data + pos, width);
            // libplist refuses the whole list for a UID above 32 bits.
            return readBE(o.payload, int(width)) <= 0xFFFFFFFFu;
        }
        case 0xA:
        case 0xD: {
            quint64 count = 0;
            const quint64 perEntry = type == 0xD ? 2 : 1;
            if (!lengthOf(count) || !fits(count, quint64(m_refSize) * perEntry))
                return false;
            o = make(type == 0xA ? Kind::Array : Kind::Dict, m_data + pos, count);
            return true;
        }
        default:
            return false;
        }
    }

public:
    // A UTF-16 string without NUL and without unpaired surrogates.
    static bool utf16(const Object& o, QString& text)
    {
        text.resize(qsizetype(o.count));
        for (quint64 i = 0; i < o.count; ++i) {
            const char16_t c = char16_t((o.payload[2 * i] << 8) | o.payload[2 * i + 1]);
            if (c == 0)
                return false;
            text[qsizetype(i)] = QChar(c);
        }
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c.isHighSurrogate()) {
                if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                    return false;
                ++i;
            } else if (c.isLowSurrogate()) {
                return false;
            }
        }
        return true;
    }

    bool text(const Object& o, QString& out) const
    {
        if (o.kind == Kind::Ascii) {
            out = QString::fromLatin1(reinterpret_cast<const char*>(o.payload), qsizetype(o.count));
            return true;
        }
        if (o.kind == Kind::Utf16)
            return utf16(o, out);
        return false;
    }

    // A string object equal to an ASCII key, compared without building texts.
    static bool keyEquals(const Object& k, const char* key, quint64 keyLength)
    {
        if (k.count != keyLength)
            return false;
        if (k.kind == Kind::Ascii)
            return std::memcmp(k.payload, key, size_t(keyLength)) == 0;
        if (k.kind != Kind::Utf16)
            return false;
        for (quint64 i = 0; i < keyLength; ++i)
            if (k.payload[2 * i] != 0 || k.payload[2 * i + 1] != static_cast<unsigned char>(key[i]))
                return false;
        return true;
    }

    // The value under key in a dictionary; false when the key is absent.
    // Fails (ok false) on a key that is no string or that occurs twice.
    bool lookup(const Object& dict, const char* key, Object& value, bool& ok) const
    {
        bool found = false;
        quint64 at = 0;
        const quint64 keyLength = quint64(std::strlen(key));
        for (quint64 i = 0; i < dict.count; ++i) {
            Object k;
            if (!object(ref(dict, i), k) || (k.kind != Kind::Ascii && k.kind != Kind::Utf16)) {
                ok = false;
                return false;
            }
            if (!keyEquals(k, key, keyLength))
                continue;
            if (found) {
                ok = false;
                return false;
            }
            found = true;
            at = i;
        }
        if (found && !object(ref(dict, dict.count + at), value)) {
            ok = false;
            return false;
        }
        return found;
    }

private:
    const unsigned char* m_data = nullptr;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_numObjects = 0;
    quint64 m_top = 0;
    quint64 m_offsetTable = 0;
    QVarLengthArray<Object, 64> m_objects;
    bool m_plainTree = true;
};

// The root entries the manifest reader takes, in one pass over the root.
enum Wanted {
    Target,
    Digest,
    EncryptionKey,
    Mode,
    InodeNumber,
    UserID,
    GroupID,
    LastModified,
    LastStatusChange,
    Birth,
    Size,
    ProtectionClass,
    WantedCount
};
const char* const kWantedKeys[WantedCount] = { "Target", "Digest", "EncryptionKey", "Mode", "InodeNumber", "UserID",
    "GroupID", "LastModified", "LastStatusChange", "Birth", "Size", "ProtectionClass" };
constexpr quint64 kMaxWantedLength = 16;
// The wanted keys ordered by their length: those of length n are
// kByLength[kFirstOfLength[n]] up to kByLength[kFirstOfLength[n + 1]].
const int kByLength[WantedCount] = { Mode, Size, Birth, Target, Digest, UserID, GroupID, InodeNumber, LastModified,
    EncryptionKey, ProtectionClass, LastStatusChange };
const int kFirstOfLength[kMaxWantedLength + 2] = { 0, 0, 0, 0, 0, 2, 3, 6, 7, 7, 7, 7, 8, 9, 10, 10, 11, 12 };

// The keyed archive's resolution of a root entry: a UID stands for the entry
// of "$objects" at its index (nothing when out of range).
struct Archive
{
    const Reader& r;
    Object objects; // "$objects"
    Object root;
    quint64 refs[WantedCount] = {};
    bool present[WantedCount] = {};

    bool collect()
    {
        for (quint64 i = 0; i < root.count; ++i) {
            Object k;
            if (!r.object(r.ref(root, i), k))
                return false;
            // Only the wanted keys of the same length can match.
            if (k.count >= kMaxWantedLength + 1)
                continue;
            for (int w = kFirstOfLength[k.count]; w < kFirstOfLength[k.count + 1]; ++w) {
                if (!Reader::keyEquals(k, kWantedKeys[kByLength[w]], k.count))
                    continue;
                const int wanted = kByLength[w];
                if (present[wanted])
                    return false; // a repeated key is left to the general reader
                present[wanted] = true;
                refs[wanted] = r.ref(root, root.count + i);
                break;
            }
        }
        return true;
    }

    // True when the entry resolves to an object.
    bool entry(Wanted w, Object& out, bool& ok) const
    {
        Object v;
        if (!present[w])
            return false;
        if (!r.object(refs[w], v)) {
            ok = false;
            return false;
        }
        if (v.kind != Kind::Uid)
            return out = v, true;
        const quint64 index = readBE(v.payload, int(v.count));
        if (index > quint64(std::numeric_limits<int>::max())) {
            ok = false; // left to the general reader
            return false;
        }
        if (index >= objects.count)
            return false;
        if (!r.object(r.ref(objects, index), out)) {
            ok = false;
            return false;
        }
        return true;
    }
};

qint64 intValue(const Object& o) { return qint64(readBE(o.payload, int(o.count))); }

// A value found for a field; set into the item only once the whole archive
// has been read, so that a late failure leaves the item untouched.
struct Found
{
    bool has = false;
    const unsigned char* bytes = nullptr;
    quint64 count = 0;
};

void setFound(const Found& f, MBDBParser::_MBDBBinary& out)
{
    if (f.has)
        out.setVal(QByteArray(reinterpret_cast<const char*>(f.bytes), qsizetype(f.count)));
}

// "Digest" and "EncryptionKey": data, or a dictionary with data under "NS.data".
bool takeData(const Reader& r, const Archive& a, Wanted key, Found& out, bool& ok)
{
    Object v;
    if (!a.entry(key, v, ok))
        return ok;
    if (v.kind == Kind::Data) {
        out = { true, v.payload, v.count };
    } else if (v.kind == Kind::Dict) {
        Object inner;
        const bool has = r.lookup(v, "NS.data", inner, ok);
        if (!ok)
            return false;
        out = has && inner.kind == Kind::Data ? Found { true, inner.payload, inner.count } : Found { true };
    }
    return ok;
}

// The general way, through the property-list type.
// "Digest" and "EncryptionKey": data, or a dictionary holding it under "NS.data".
bool takeGeneralData(const PlistCFType& value, MBDBParser::_MBDBBinary& out)
{
    if (value.isCFData()) {
        out.setVal(value.CFDataBytes());
        return true;
    }
    if (value.isCFDictionary()) {
        const PlistCFType inner = value.get(QStringLiteral("NS.data"));
        out.setVal(inner.isCFData() ? inner.CFDataBytes() : QByteArray());
        return true;
    }
    return false;
}

} // namespace

void decodeGeneral(const QByteArray& archiveBytes, MBDBParser::_MBDBItem& item)
{
    if (archiveBytes.isEmpty())
        return;
    const PlistCFType archive = PlistCFType::createCFPropertyList(archiveBytes, PlistBounds::kFileDescriptionNodes);
    const QHash<QString, PlistCFType> desc = archive.NSKeyedArchiver();
    if (desc.isEmpty())
        return;

    const auto get = [&desc](const char* key) { return desc.value(QLatin1String(key)); };
    const PlistCFType target = get("Target");
    if (target.isCFString()) {
        const QByteArray text = target.CFStringQString().toUtf8();
        if (!text.isEmpty())
            item.linkTarget.setVal(text);
    }
    takeGeneralData(get("Digest"), item.digest);
    takeGeneralData(get("EncryptionKey"), item.encryptionKey);
    item.mode = quint16(get("Mode").CFNumberInt16(0));
    item.inodeNumber = get("InodeNumber").CFNumberInt64(0);
    item.userID = get("UserID").CFNumberInt(0);
    item.groupID = get("GroupID").CFNumberInt(0);
    item.lastModified = get("LastModified").CFNumberInt(0);
    item.lastStatusChange = get("LastStatusChange").CFNumberInt(0);
    item.birth = get("Birth").CFNumberInt(0);
    item.size = get("Size").CFNumberInt64(0);
    item.protectionClass = qint8(get("ProtectionClass").CFNumberInt(0));
}

bool decode(const QByteArray& archive, MBDBParser::_MBDBItem& item)
{
    Reader r;
    if (!r.open(archive))
        return false;
    // Strings with a NUL were refused above, so nothing would be cleaned.
    if (!r.plainTree() && !PlistBounds::binaryWithinBounds(archive, nullptr, PlistBounds::kFileDescriptionNodes))
        return false;

    Object top;
    if (!r.object(r.top(), top))
        return false;
    if (top.kind != Kind::Dict)
        return true; // no archive: every field keeps its default
    bool ok = true;
    Archive a { r, {}, {} };
    if (!r.lookup(top, "$objects", a.objects, ok) || a.objects.kind != Kind::Array)
        return ok;
    quint64 rootPos = 0;
    Object topEntry;
    if (r.lookup(top, "$top", topEntry, ok) && topEntry.kind == Kind::Dict) {
        Object rootUid;
        if (r.lookup(topEntry, "root", rootUid, ok) && rootUid.kind == Kind::Uid) {
            rootPos = readBE(rootUid.payload, int(rootUid.count));
            if (rootPos > quint64(std::numeric_limits<int>::max()))
                return false;
        }
    }
    if (!ok)
        return false;
    if (rootPos >= a.objects.count || !r.object(r.ref(a.objects, rootPos), a.root))
        return true;
    if (a.root.kind != Kind::Dict)
        return true;
    if (!a.collect())
        return false;
    Object v;
    QString target;
    if (a.entry(Target, v, ok) && !r.text(v, target))
        target.clear();
    Found digest, encryptionKey;
    if (!ok || !takeData(r, a, Digest, digest, ok) || !takeData(r, a, EncryptionKey, encryptionKey, ok))
        return false;

    qint64 numbers[WantedCount] = {};
    for (int w = Mode; w <= ProtectionClass; ++w) {
        if (a.entry(Wanted(w), v, ok) && v.kind == Kind::Int)
            numbers[w] = intValue(v);
        if (!ok)
            return false;
    }
    if (!target.isEmpty())
        item.linkTarget.setVal(target.toUtf8());
    setFound(digest, item.digest);
    setFound(encryptionKey, item.encryptionKey);
    item.mode = quint16(numbers[Mode]);
    item.inodeNumber = numbers[InodeNumber];
    item.userID = qint32(numbers[UserID]);
    item.groupID = qint32(numbers[GroupID]);
    item.lastModified = qint32(numbers[LastModified]);
    item.lastStatusChange = qint32(numbers[LastStatusChange]);
    item.birth = qint32(numbers[Birth]);
    item.size = numbers[Size];
    item.protectionClass = qint8(numbers[ProtectionClass]);
    return true;
}

} // namespace MBFileDecoder
