/*
 * Turns a string-keyed hash of variants into tagged bytes and back, in memory or on a QIODevice.
 * Writing appends recursively to a byte array, where each container leaves room for its length and
 * fills it in once its payload is there. Reading runs one set of templates over two sources,
 * memory and device, and goes on in memory from the first nested container. Both directions count
 * the depth, and a flag shared by one read makes too deep a nesting fail all of it. The tags in
 * putValue() and getValue() must stay in step.
 */
#include "chat/TinyKVSerializer.h"

#include <QIODevice>
#include <QStringList>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace {

// Six characters with no closing zero, so each use has to give the length.
const char kMagic[6] = { 't', 'i', 'n', 'y', 'k', 'v' };
// Device payloads are read in pieces of at most 1 MiB, so memory grows with the data that arrives,
// not with the length announced.
constexpr qint64 kChunk = 1 << 20;
// Lengths and counts are stored as signed 32-bit numbers, so none above 2147483647 can be written.
constexpr qsizetype kMaxLength = std::numeric_limits<qint32>::max();

// ---- writing, always into memory first

void putInt32(QByteArray& out, qint32 v)
{
    const qint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 4);
}

void putInt64(QByteArray& out, qint64 v)
{
    const qint64 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 8);
}

// Overwrites four bytes already in out, so at + 4 must not pass its end.
void patchInt32(QByteArray& out, qsizetype at, qint32 v)
{
    const qint32 le = qToLittleEndian(v);
    std::memcpy(out.data() + at, &le, 4);
}

bool putBytes(QByteArray& out, const QByteArray& bytes)
{
    // Checked before anything is appended, because a larger size would not survive the cast to 32
    // bits.
    if (bytes.size() > kMaxLength)
        return false;
    putInt32(out, qint32(bytes.size()));
    out.append(bytes);
    return true;
}

bool putString(QByteArray& out, const QString& text)
{
    // Most keys and values are ASCII: copy those straight in, without the
    // temporary array of toUtf8().
    const qsizetype n = text.size();
    const char16_t* u = reinterpret_cast<const char16_t*>(text.constData());
    qsizetype i = 0;
    while (i < n && u[i] < 0x80)
        ++i;
    // From 0x80 on a character takes several bytes in UTF-8, so n is no longer the byte count.
    // Text that is too long goes the same way and is refused by putBytes().
    if (i < n || n > kMaxLength)
        return putBytes(out, text.toUtf8());
    // For "abc" this appends 03 00 00 00 and then 61 62 63.
    putInt32(out, qint32(n));
    const qsizetype at = out.size();
    out.resize(at + n);
    char* dst = out.data() + at;
    for (qsizetype k = 0; k < n; ++k)
        dst[k] = char(u[k]);
    return true;
}

bool putHash(QByteArray& out, const QVariantHash& hash, int depth);

// The held value itself, without a copy (the type has been checked).
template<typename T>
const T& held(const QVariant& v)
{
    // The reference points into v, so it must not outlive v or a change to it.
    return *static_cast<const T*>(v.constData());
}

// Appends a tag byte and the payload; depth is the number of containers nested around the value.
// On false, out may end in a partial value, so the callers give up the whole buffer.
bool putValue(QByteArray& out, const QVariant& v, int depth)
{
    // Dispatch on the exact held type: Qt 6 converts too freely for canConvert.
    const int type = v.typeId();
    switch (type) {
    case QMetaType::QVariantHash: {
        if (depth >= TinyKVSerializer::kMaxDepth)
            return false;
        out.append('{');
        const qsizetype at = out.size();
        // Room for the length, which is known only after the payload has been appended.
        putInt32(out, 0);
        if (!putHash(out, held<QVariantHash>(v), depth + 1))
            return false;
        // The length leaves out its own four bytes: an empty nested hash is the magic alone, so 6
        // is stored.
        const qsizetype n = out.size() - at - 4;
        if (n > kMaxLength)
            return false;
        patchInt32(out, at, qint32(n));
        return true;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        if (depth >= TinyKVSerializer::kMaxDepth)
            return false;
        out.append('[');
        const qsizetype at = out.size();
        putInt32(out, 0);
        // The strings get the same 's' tag that putValue() would give them, so the bytes equal
        // those of a variant list with the same strings.
        if (type == QMetaType::QStringList) {
            const QStringList& items = held<QStringList>(v);
            if (items.size() > kMaxLength)
                return false;
            putInt32(out, qint32(items.size()));
            for (const QString& s : items) {
                out.append('s');
                if (!putString(out, s))
                    return false;
            }
        } else {
            const QVariantList& items = held<QVariantList>(v);
            if (items.size() > kMaxLength)
                return false;
            putInt32(out, qint32(items.size()));
            for (const QVariant& item : items) {
                if (!putValue(out, item, depth + 1))
                    return false;
            }
        }
        // The item count is part of the payload: a list holding just "ab" takes 4 bytes for the
        // count, 1 for the tag, 4 for the string's length and 2 for its text, so 11 is stored.
        const qsizetype n = out.size() - at - 4;
        if (n > kMaxLength)
            return false;
        patchInt32(out, at, qint32(n));
        return true;
    }
    case QMetaType::Bool:
        out.append('i');
        putInt32(out, v.toBool() ? 1 : 0);
        return true;
    case QMetaType::Int:
        out.append('i');
        putInt32(out, v.toInt());
        return true;
    case QMetaType::UInt:
        out.append('i');
        // The bit pattern is kept, not the number: 4294967295 is stored as -1, and a reader must
        // cast it back.
        putInt32(out, qint32(v.toUInt()));
        return true;
    case QMetaType::QChar:
        out.append('i');
        putInt32(out, qint32(v.value<QChar>().unicode()));
        return true;
    case QMetaType::LongLong:
        out.append('l');
        putInt64(out, v.toLongLong());
        return true;
    case QMetaType::ULongLong:
        out.append('l');
        putInt64(out, qint64(v.toULongLong()));
        return true;
    case QMetaType::Double: {
        out.append('d');
        const double d = v.toDouble();
        qint64 bits;
        std::memcpy(&bits, &d, 8);
        putInt64(out, bits);
        return true;
    }
    case QMetaType::QString:
        out.append('s');
        return putString(out, held<QString>(v));
    case QMetaType::QByteArray:
        out.append('v');
        return putBytes(out, held<QByteArray>(v));
    default:
        // An unsupported type keeps its key with a null value instead of failing the whole write.
        out.append('n');
        return true;
    }
}

// Pairs follow the iteration order of QHash, which is not defined, so equal hashes may give
// different bytes. The depth is passed on unchanged, as putValue() has already counted this hash.
bool putHash(QByteArray& out, const QVariantHash& hash, int depth)
{
    out.append(kMagic, 6);
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
        if (!putString(out, it.key()) || !putValue(out, it.value(), depth))
            return false;
    }
    return true;
}

bool writeAll(QIODevice& dev, const QByteArray& bytes) { return dev.write(bytes) == bytes.size(); }

// ---- reading

// Bytes in memory; payloads of nested values are read as sub-ranges.
struct MemSource
{
    // The unread bytes are [p, end) of a buffer owned elsewhere, which must outlive the source. A
    // refused read leaves p where it was.
    const char* p;
    const char* end;

    qint64 left() const { return end - p; }
    bool read(void* dst, qint64 n)
    {
        if (n < 0 || n > left())
            return false;
        std::memcpy(dst, p, size_t(n));
        p += n;
        return true;
    }
    bool bytes(qint64 n, QByteArray& out)
    {
        if (n < 0 || n > left())
            return false;
        out = QByteArray(p, qsizetype(n));
        p += n;
        return true;
    }
    bool utf8(qint64 n, QString& out)
    {
        if (n < 0 || n > left())
            return false;
        out = QString::fromUtf8(p, qsizetype(n));
        p += n;
        return true;
    }
    // The last parameter only matches DevSource::sub(), as inner points into the same buffer here.
    // This source moves past the whole payload at once, so the next value is found even when the
    // nested one is read only in part.
    bool sub(qint64 n, MemSource& inner, QByteArray&)
    {
        if (n < 0 || n > left())
            return false;
        inner = MemSource { p, p + n };
        p += n;
        return true;
    }
};

// A device; payloads of nested values are read into memory first.
struct DevSource
{
    QIODevice& dev;

    // Unlike in MemSource, a read that comes up short may already have consumed bytes of the
    // device.
    bool read(void* dst, qint64 n) { return n >= 0 && dev.read(static_cast<char*>(dst), n) == n; }
    bool bytes(qint64 n, QByteArray& out)
    {
        if (n < 0)
            return false;
        // Refuse an announced length beyond the end before allocating for it.
        if (!dev.isSequential() && n > dev.size() - dev.pos())
            return false;
        out.clear();
        while (out.size() < n) {
            // A payload of 2.5 MiB takes three reads, of 1, 1 and 0.5 MiB; a short one ends it.
            const qint64 want = qMin<qint64>(kChunk, n - out.size());
            const QByteArray part = dev.read(want);
            if (part.size() != want)
                return false;
            out.append(part);
        }
        return true;
    }
    bool utf8(qint64 n, QString& out)
    {
        QByteArray raw;
        if (!bytes(n, raw))
            return false;
        out = QString::fromUtf8(raw);
        return true;
    }
    // The bytes live in holder and inner only points at them, so holder must stay alive and
    // unchanged while inner is in use.
    bool sub(qint64 n, MemSource& inner, QByteArray& holder)
    {
        if (!bytes(n, holder))
            return false;
        inner = MemSource { holder.constData(), holder.constData() + holder.size() };
        return true;
    }
};

// One instance goes by reference through all levels of a read.
struct ReadState
{
    bool tooDeep = false; // set once: the whole read fails, nested hashes too
};

// A little-endian number of the width of T.
template<typename T, typename Src>
bool getLittleEndian(Src& src, T& v)
{
    T le;
    // On failure v keeps its earlier value.
    if (!src.read(&le, sizeof le))
        return false;
    v = qFromLittleEndian(le);
    return true;
}

template<typename Src>
bool getInt32(Src& src, qint32& v)
{
    return getLittleEndian(src, v);
}

template<typename Src>
bool getInt64(Src& src, qint64& v)
{
    return getLittleEndian(src, v);
}

template<typename Src>
bool getString(Src& src, QString& text)
{
    qint32 n;
    return getInt32(src, n) && src.utf8(n, text);
}

template<typename Src>
bool getHash(Src& src, QVariantHash& hash, ReadState& st, int depth);

// Reads a tag byte and its payload. The result is assigned only at the end of each case, so on
// false v keeps its earlier value.
template<typename Src>
bool getValue(Src& src, QVariant& v, ReadState& st, int depth)
{
    char tag;
    if (!src.read(&tag, 1))
        return false;
    switch (tag) {
    case 'n':
        v = QVariant();
        return true;
    case 'i': {
        qint32 i;
        if (!getInt32(src, i))
            return false;
        v = QVariant(int(i));
        return true;
    }
    case 'l': {
        qint64 l;
        if (!getInt64(src, l))
            return false;
        v = QVariant(qlonglong(l));
        return true;
    }
    case 'd': {
        qint64 bits;
        if (!getInt64(src, bits))
            return false;
        double d;
        std::memcpy(&d, &bits, 8);
        v = QVariant(d);
        return true;
    }
    case 's': {
        QString s;
        if (!getString(src, s))
            return false;
        v = QVariant(s);
        return true;
    }
    case 'v': {
        qint32 n;
        QByteArray b;
        if (!getInt32(src, n) || !src.bytes(n, b))
            return false;
        v = QVariant(b);
        return true;
    }
    case '{':
    case '[': {
        qint32 n;
        MemSource inner { nullptr, nullptr };
        QByteArray holder;
        if (!getInt32(src, n) || !src.sub(n, inner, holder))
            return false;
        // A container at depth 63 is read and one at depth 64 refused. The flag is needed because
        // an enclosing nested hash would otherwise turn this failure into an empty hash and go on.
        if (depth >= TinyKVSerializer::kMaxDepth) {
            st.tooDeep = true;
            return false;
        }
        if (tag == '{') {
            // A malformed nested blob is an empty hash, not a failure.
            QVariantHash h;
            if (!getHash(inner, h, st, depth + 1)) {
                if (st.tooDeep)
                    return false;
                h.clear();
            }
            v = QVariant(h);
            return true;
        }
        // A list is stricter than a nested hash: an unreadable count or item fails the list
        // itself, and with it the hash or list around it. A count of zero or less gives an empty
        // list.
        qint32 count;
        if (!getInt32(inner, count))
            return false;
        QVariantList list;
        if (count > 0) {
            // Every value takes at least one byte: reserve no more than that.
            list.reserve(qsizetype(qMin<qint64>(count, inner.left())));
            // With a count of 1000000 and 10 bytes left, room for 10 items is reserved, and the
            // loop fails at the latest on the eleventh, which has no tag byte.
            for (qint32 i = 0; i < count; ++i) {
                QVariant item;
                if (!getValue(inner, item, st, depth + 1))
                    return false;
                list.append(item);
            }
        }
        v = QVariant(list);
        return true;
    }
    default:
        return false;
    }
}

template<typename Src>
bool getHash(Src& src, QVariantHash& hash, ReadState& st, int depth)
{
    char magic[6];
    if (!src.read(magic, 6) || std::memcmp(magic, kMagic, 6) != 0)
        return false;
    // Without this, entries the caller already had would mix with the pairs read.
    hash.clear();
    for (;;) {
        // A key that cannot be read whole ends the blob; trailing bytes are ignored.
        QString key;
        // Running out of input here is the normal end, as no pair count is stored. A negative or
        // too large key length ends the loop in the same way, and the pairs before it are kept.
        if (!getString(src, key))
            return true;
        QVariant value;
        if (!getValue(src, value, st, depth)) {
            hash.clear();
            return false;
        }
        // A repeated key keeps its last value.
        hash.insert(key, value);
    }
}

} // namespace

// An empty result can only mean failure, since a successful one holds at least the magic.
QByteArray TinyKVSerializer::ser(const QHash<QString, QVariant>& hash)
{
    QByteArray out;
    out.reserve(256);
    if (!putHash(out, hash, 0))
        return QByteArray();
    return out;
}

bool TinyKVSerializer::ser(QIODevice& dev, const QHash<QString, QVariant>& hash)
{
    if (!writeAll(dev, QByteArray(kMagic, 6)))
        return false;
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
        // Each pair is built whole before it is written, so a value that cannot be stored leaves
        // the device ending after the last complete pair.
        QByteArray pair;
        if (!putString(pair, it.key()) || !putValue(pair, it.value(), 0) || !writeAll(dev, pair))
            return false;
    }
    return true;
}

QHash<QString, QVariant> TinyKVSerializer::unser(const QByteArray& blob)
{
    MemSource src { blob.constData(), blob.constData() + blob.size() };
    ReadState st;
    QVariantHash hash;
    if (!getHash(src, hash, st, 0))
        return QVariantHash();
    return hash;
}

// Pairs are read until a key fails, so data placed after the blob on the same device would be
// taken for more pairs.
bool TinyKVSerializer::unser(QIODevice& dev, QHash<QString, QVariant>& hash)
{
    DevSource src { dev };
    ReadState st;
    return getHash(src, hash, st, 0);
}

// Writes the tag and payload alone, with no magic before them. A value that is refused writes
// nothing.
bool TinyKVSerializer::writeValue(QIODevice& dev, const QVariant& value)
{
    QByteArray out;
    return putValue(out, value, 0) && writeAll(dev, out);
}

// On false value is unchanged, but the device may have moved on.
bool TinyKVSerializer::readValue(QIODevice& dev, QVariant& value)
{
    DevSource src { dev };
    ReadState st;
    return getValue(src, value, st, 0);
}

bool TinyKVSerializer::writeString(QIODevice& dev, const QString& text)
{
    QByteArray out;
    return putString(out, text) && writeAll(dev, out);
}

bool TinyKVSerializer::readString(QIODevice& dev, QString& text)
{
    DevSource src { dev };
    return getString(src, text);
}

bool TinyKVSerializer::readByte(QIODevice& dev, char& b) { return dev.read(&b, 1) == 1; }

bool TinyKVSerializer::writeByte(QIODevice& dev, char b) { return dev.write(&b, 1) == 1; }

bool TinyKVSerializer::readInt32(QIODevice& dev, qint32& v)
{
    DevSource src { dev };
    return getInt32(src, v);
}

bool TinyKVSerializer::writeInt32(QIODevice& dev, qint32 v)
{
    QByteArray out;
    putInt32(out, v);
    return writeAll(dev, out);
}

bool TinyKVSerializer::readInt64(QIODevice& dev, qint64& v)
{
    DevSource src { dev };
    return getInt64(src, v);
}

bool TinyKVSerializer::writeInt64(QIODevice& dev, qint64 v)
{
    QByteArray out;
    putInt64(out, v);
    return writeAll(dev, out);
}

bool TinyKVSerializer::readDouble(QIODevice& dev, double& v)
{
    qint64 bits;
    // Nothing is stored in v until all eight bytes have arrived.
    if (!readInt64(dev, bits))
        return false;
    std::memcpy(&v, &bits, 8);
    return true;
}

bool TinyKVSerializer::writeDouble(QIODevice& dev, double v)
{
    qint64 bits;
    // The bits are copied, not converted: 1.0 is 0x3FF0000000000000, so the device gets six zero
    // bytes, then F0 and 3F.
    std::memcpy(&bits, &v, 8);
    return writeInt64(dev, bits);
}

// After a failure bytes may hold the pieces read so far, so it counts only when true is returned.
bool TinyKVSerializer::readBinary(QIODevice& dev, QByteArray& bytes)
{
    DevSource src { dev };
    qint32 n;
    return getInt32(src, n) && src.bytes(n, bytes);
}

// Three bytes take seven on the device, count included. No tag is written, so they must be read
// back with readBinary(), not readValue().
bool TinyKVSerializer::writeBinay(QIODevice& dev, const QByteArray& bytes)
{
    QByteArray out;
    return putBytes(out, bytes) && writeAll(dev, out);
}
