#pragma once

#include <QByteArray>
#include <QList>

// Writes binary property lists object by object, the way a hostile or an
// unusual writer could: objects may be shared and nest as the test says.
// References and offsets are written with 4 bytes.
//
//   BinaryPlistWriter w;
//   const int s = w.ascii("x");
//   const int top = w.array({ s, s });
//   const QByteArray bytes = w.bytes(top);
class BinaryPlistWriter
{
public:
    // Each adds one object and answers its index.
    int ascii(const QByteArray& text);
    int utf16(const QString& text);
    int integer(quint64 value);
    int uid(quint32 value);
    int array(const QList<int>& items);
    int dict(const QList<int>& keys, const QList<int>& values);

    // `levels` arrays that each hold the next one twice, the last one empty:
    // a few bytes a level, 2^levels - 1 nodes once expanded. Answers the first.
    int doublingArrays(int levels);
    // `depth` arrays, each holding the next, around the object `inner`.
    int nestedArrays(int depth, int inner);

    int count() const { return int(m_objects.size()); }
    QByteArray bytes(int top) const;

private:
    int add(const QByteArray& object);
    static QByteArray marker(int type, quint64 count);

    QList<QByteArray> m_objects;
};
