#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

class QIODevice;

// The local store's tagged binary format for a string-keyed hash of variants
// (a message's attachment data). Little-endian, signed 32-bit lengths:
//   blob  = "tinykv" pair*            (no pair count; pairs run to the end)
//   pair  = string value
//   string = int32 N, N bytes of UTF-8
//   value = 'i' int32 | 'l' int64 | 'd' double | 's' string | 'v' int32 N bytes
//         | '{' int32 N, N bytes of a nested blob | '[' int32 N, N bytes of
//           (int32 C, C values) | 'n'
// Bools, unsigned numbers and characters come back as int, qulonglong as
// qlonglong, a string list as a list of strings, any other type as null.
//
// Readers never read past their input, refuse a length larger than what is
// left before allocating, and stop at kMaxDepth nested hashes and lists: a
// deeper blob reads as damaged (and a deeper hash is not written).
class TinyKVSerializer
{
public:
    TinyKVSerializer() = delete;

    static constexpr int kMaxDepth = 64;

    // The blob; an empty array when writing fails. An empty hash gives the
    // 6-byte magic alone.
    static QByteArray ser(const QHash<QString, QVariant>& hash);
    // False at the first write that does not complete.
    static bool ser(QIODevice& dev, const QHash<QString, QVariant>& hash);
    // An empty hash when the blob cannot be read.
    static QHash<QString, QVariant> unser(const QByteArray& blob);
    // False (hash untouched) for a bad magic; false (hash cleared) for a value
    // that cannot be read. A damaged key at the end is not a failure.
    static bool unser(QIODevice& dev, QHash<QString, QVariant>& hash);

    static bool writeValue(QIODevice& dev, const QVariant& value);
    static bool readValue(QIODevice& dev, QVariant& value);
    static bool writeString(QIODevice& dev, const QString& text);
    static bool readString(QIODevice& dev, QString& text);

    // Raw little-endian primitives; true when the whole width was moved.
    static bool readByte(QIODevice& dev, char& b);
    static bool writeByte(QIODevice& dev, char b);
    static bool readInt32(QIODevice& dev, qint32& v);
    static bool writeInt32(QIODevice& dev, qint32 v);
    static bool readInt64(QIODevice& dev, qint64& v);
    static bool writeInt64(QIODevice& dev, qint64 v);
    static bool readDouble(QIODevice& dev, double& v);
    static bool writeDouble(QIODevice& dev, double v);
    // A 32-bit byte count, then the bytes.
    static bool readBinary(QIODevice& dev, QByteArray& bytes);
    static bool writeBinay(QIODevice& dev, const QByteArray& bytes);
};
