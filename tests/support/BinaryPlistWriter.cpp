/*
 * Builds a binary property list object by object. Each adding call encodes one object, appends it
 * to a shared list and returns its index, which arrays and dictionaries take as a reference.
 * Children are therefore normally added before their container, and bytes() finally joins the list
 * with its offset table and trailer.
 */
#include "tests/support/BinaryPlistWriter.h"

#include <QString>

namespace {

void appendBE(QByteArray& out, quint64 value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.append(char(value >> (8 * i)));
}

} // namespace

// The low nibble holds counts up to 14; 15 there means an integer object with the count follows.
// 20 ASCII characters give 5F 13, then 20 in eight bytes.
QByteArray BinaryPlistWriter::marker(int type, quint64 count)
{
    QByteArray out;
    if (count < 15) {
        out.append(char((type << 4) | int(count)));
        return out;
    }
    out.append(char((type << 4) | 0xF));
    out.append(char(0x13)); // an 8-byte integer holds the count
    appendBE(out, count, 8);
    return out;
}

int BinaryPlistWriter::add(const QByteArray& object)
{
    m_objects.append(object);
    return int(m_objects.size()) - 1;
}

int BinaryPlistWriter::ascii(const QByteArray& text) { return add(marker(0x5, quint64(text.size())) + text); }

int BinaryPlistWriter::utf16(const QString& text)
{
    // The count is in UTF-16 code units, so a surrogate pair counts as two.
    QByteArray out = marker(0x6, quint64(text.size()));
    for (QChar c : text)
        appendBE(out, c.unicode(), 2);
    return add(out);
}

int BinaryPlistWriter::integer(quint64 value)
{
    QByteArray out(1, char(0x13));
    appendBE(out, value, 8);
    return add(out);
}

int BinaryPlistWriter::uid(quint32 value)
{
    // The low nibble is the width minus one here, but the width's power of two in integer(): 0x83
    // means four bytes, 0x13 eight.
    QByteArray out(1, char(0x83));
    appendBE(out, value, 4);
    return add(out);
}

int BinaryPlistWriter::array(const QList<int>& items)
{
    QByteArray out = marker(0xA, quint64(items.size()));
    for (int ref : items)
        appendBE(out, quint64(ref), 4);
    return add(out);
}

int BinaryPlistWriter::dict(const QList<int>& keys, const QList<int>& values)
{
    Q_ASSERT(keys.size() == values.size());
    QByteArray out = marker(0xD, quint64(keys.size()));
    for (int ref : keys)
        appendBE(out, quint64(ref), 4);
    for (int ref : values)
        appendBE(out, quint64(ref), 4);
    return add(out);
}

// Both slots refer to the same object, so size grows linearly while the expanded tree doubles: 3
// levels store 3 arrays but expand to 7.
int BinaryPlistWriter::doublingArrays(int levels)
{
    int next = array({});
    for (int i = 1; i < levels; ++i)
        next = array({ next, next });
    return next;
}

int BinaryPlistWriter::nestedArrays(int depth, int inner)
{
    int next = inner;
    for (int i = 0; i < depth; ++i)
        next = array({ next });
    return next;
}

QByteArray BinaryPlistWriter::bytes(int top) const
{
    QByteArray out("bplist00");
    QList<quint64> offsets;
    for (const QByteArray& object : m_objects) {
        // Offsets count from the start of the header, so the first object is at 8.
        offsets.append(quint64(out.size()));
        out += object;
    }
    const quint64 table = quint64(out.size());
    for (quint64 offset : offsets)
        appendBE(out, offset, 4);
    QByteArray trailer(6, '\0');
    trailer.append(char(4)).append(char(4)); // offset and reference widths
    appendBE(trailer, quint64(m_objects.size()), 8);
    appendBE(trailer, quint64(top), 8);
    appendBE(trailer, table, 8);
    return out + trailer;
}
