#include "foundation/EmojiReplace.h"

#include <algorithm>
#include <iterator>

namespace {

// U+2714 stands twice in the list the symbol set was taken from; once is enough.
constexpr char16_t kSymbols[] = { 0x203C, 0x2049, 0x2139, 0x2194, 0x2195, 0x21A9, 0x21AA, 0x231A, 0x231B, 0x23EB,
    0x23EC, 0x23F0, 0x23F3, 0x24C2, 0x25AA, 0x25AB, 0x25FB, 0x25FC, 0x25FD, 0x25FE, 0x2611, 0x267B, 0x2693, 0x26AA,
    0x26AB, 0x26C5, 0x26D4, 0x2705, 0x2709, 0x270F, 0x2712, 0x2714, 0x2744, 0x2747, 0x274E, 0x2795, 0x2796, 0x2797,
    0x27B0, 0x2934, 0x2935, 0x2B1B, 0x2B1C, 0x3030 };

bool isSingleEmoji(char16_t u)
{
    if (u < kSymbols[0])
        return false;
    if (u >= 0xE000 && u <= 0xE537)
        return true;
    return std::binary_search(std::cbegin(kSymbols), std::cend(kSymbols), u);
}

bool pairStart(char16_t u) { return u == 0xD83C || u == 0xD83D; }

QString hex(uint value) { return QString::number(value, 16).toUpper(); }

} // namespace

QString empji_rep1(void* context, const QString& capture)
{
    const auto* ctx = static_cast<const EmojiReplaceContext*>(context);
    if (capture.isEmpty())
        return capture;
    return ctx->handler(ctx->context, hex(capture.at(0).unicode()));
}

QString empji_rep2(void* context, const QString& capture)
{
    const auto* ctx = static_cast<const EmojiReplaceContext*>(context);
    if (capture.size() < 2)
        return capture;
    const uint h = capture.at(0).unicode();
    const uint l = capture.at(1).unicode();
    // Standard UTF-16 decoding for a low surrogate; any other second unit goes
    // through the same formula.
    const uint codePoint = (((h - 0xD800) << 10) | ((l + 0x2400) % 0x10000)) + 0x10000;
    return ctx->handler(ctx->context, hex(codePoint));
}

// Both passes scan UTF-16 units by hand: the pair pass must see lone and
// mismatched surrogates, which QRegularExpression cannot match.
QString emoji_replace(QString text, EmojiHandler handler, void* context)
{
    EmojiReplaceContext ctx { handler, context };

    QString pass1;
    pass1.reserve(text.size());
    for (QChar c : std::as_const(text)) {
        if (isSingleEmoji(c.unicode()))
            pass1 += empji_rep1(&ctx, QString(c));
        else
            pass1 += c;
    }

    QString pass2;
    pass2.reserve(pass1.size());
    const qsizetype n = pass1.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = pass1.at(i).unicode();
        if ((u == 0xD83C || u == 0xD83D) && i + 1 < n) {
            pass2 += empji_rep2(&ctx, pass1.mid(i, 2));
            ++i;
        } else {
            pass2 += pass1.at(i);
        }
    }
    return pass2;
}

bool mayHoldEmoji(QStringView text)
{
    static_assert(kSymbols[0] == kEmojiUnitsFrom);
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= kEmojiUnitsFrom; });
}

qsizetype emojiReplaceFixed(QStringView text, QStringView replacement, char16_t* out)
{
    // Both passes of emoji_replace at once: the first pass's output is made
    // unit by unit and fed straight to the pair pass, whose only state is a
    // pair's first unit waiting for its second. The replacement holds no
    // pair start, so what the first pass writes for an emoji can only be the
    // second unit of a pair, never the first.
    qsizetype n = 0;
    auto put = [&](char16_t u) {
        if (out)
            out[n] = u;
        ++n;
    };
    auto putReplacement = [&] {
        if (out)
            std::copy(replacement.utf16(), replacement.utf16() + replacement.size(), out + n);
        n += replacement.size();
    };
    char16_t waiting = 0; // a pair start that was the last unit, not written yet
    auto feed = [&](char16_t u) {
        if (waiting) {
            putReplacement();
            waiting = 0;
        } else if (pairStart(u)) {
            waiting = u;
        } else {
            put(u);
        }
    };
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!isSingleEmoji(u)) {
            feed(u);
            continue;
        }
        if (replacement.isEmpty())
            continue;
        // The replacement's first unit may end a waiting pair; the rest go
        // through as they are (none starts a pair).
        feed(replacement.front().unicode());
        for (qsizetype k = 1; k < replacement.size(); ++k)
            put(replacement[k].unicode());
    }
    // A pair start in the last place stays as it is.
    if (waiting)
        put(waiting);
    return n;
}

QString rx_replace(QString text, QRegularExpression rx, RxReplaceCallback callback, void* context)
{
    QString result;
    qsizetype pos = 0;
    const qsizetype n = text.size();
    while (pos <= n) {
        const QRegularExpressionMatch m = rx.match(text, pos);
        if (!m.hasMatch())
            break;
        const qsizetype start = m.capturedStart(0);
        const qsizetype length = m.capturedLength(0);
        result += QStringView(text).mid(pos, start - pos);
        result += callback(context, m);
        if (length > 0) {
            pos = start + length;
            continue;
        }
        if (start >= n) {
            pos = n;
            break;
        }
        // Keep a surrogate pair whole: a search may not start between its units.
        qsizetype step = 1;
        if (text.at(start).isHighSurrogate() && start + 1 < n && text.at(start + 1).isLowSurrogate())
            step = 2;
        result += QStringView(text).mid(start, step);
        pos = start + step;
    }
    if (pos < n)
        result += QStringView(text).mid(pos);
    return result;
}
