#include "chat/KikEmojiRender.h"

#include "foundation/FileUtils.h"

namespace {

struct InsReader
{
    const char* p;
    const char* end;

    // A 2-byte field: only its second byte counts, as a signed number.
    bool field(int& v)
    {
        if (end - p < 2)
            return false;
        v = int(static_cast<signed char>(p[1]));
        p += 2;
        return true;
    }
    bool bytes(int n, QByteArray& out)
    {
        if (n < 0 || end - p < n)
            return false;
        out = QByteArray(p, n);
        p += n;
        return true;
    }
};

QString piece(const QString& body, int pos, int len, bool html)
{
    // QString::mid's rules: a negative position is moved to 0, shortening the length.
    if (pos < 0) {
        len += pos;
        pos = 0;
    }
    if (len <= 0 || pos >= body.size())
        return QString();
    const QString s = body.mid(pos, len);
    return html ? htmlEncode(s) : s;
}

} // namespace

QString kikEmojiRender(const QString& body, const QByteArray& render_ins, KikEmojiHandler handler, bool html)
{
    QString out;
    // Positions are signed 32-bit in the format; computed wider here so that
    // hostile records cannot overflow.
    qint64 pos = 0;
    qint64 shift = 0;
    InsReader r { render_ins.constData(), render_ins.constData() + render_ins.size() };
    for (;;) {
        int skipped, start, end, nameLen, altLen;
        QByteArray name, alt;
        if (!r.field(skipped) || !r.field(start) || !r.field(end) || !r.field(nameLen) || !r.bytes(nameLen, name)
            || !r.field(altLen))
            break;
        if (altLen > 0 && !r.bytes(altLen, alt))
            break;
        if (start >= end)
            break;
        const qint64 n = start - shift - pos;
        if (n > 0)
            out += piece(body, int(qBound(qint64(-0x3FFFFFFF), pos, qint64(0x3FFFFFFF))),
                int(qMin(n, qint64(0x3FFFFFFF))), html);
        // QByteArray keeps a NUL after its bytes: both are NUL-terminated copies.
        if (handler)
            out += handler(name.constData(), altLen > 0 ? alt.constData() : nullptr);
        shift += nameLen - 1;
        pos = end - shift;
    }
    if (pos != body.size()) {
        // The tail is mid(P): its length counts from P, so a negative P still
        // gives the whole body.
        const qint64 p = qBound(qint64(-0x3FFFFFFF), pos, qint64(0x3FFFFFFF));
        out += piece(body, int(p), int(body.size() - p), html);
    }
    return out;
}

QString kikEmojiPlainHandler(const char* name, const char* alt)
{
    if (alt)
        return QStringLiteral("[EMOJI:%1]").arg(QLatin1String(alt));
    if (name)
        return QStringLiteral("[%1]").arg(QLatin1String(name));
    return QStringLiteral("[EMOJI]");
}

QString kik_common_emoji_plain_replace_handler(void*, QString) { return QStringLiteral("[EMOJI]"); }

QString Kik_emoji_plain_replace_handler(void*, QString) { return QStringLiteral("[EMOJI]"); }
