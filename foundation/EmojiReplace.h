#pragma once

#include <QRegularExpression>
#include <QString>

// Handler of emoji_replace: gets its context and the emoji's code point in
// upper-case hexadecimal (no prefix, no leading zeros); returns the replacement.
using EmojiHandler = QString (*)(void* context, QString codePoint);
// Callback of rx_replace: gets its context and the current match.
using RxReplaceCallback = QString (*)(void* context, const QRegularExpressionMatch& match);

// Replaces every emoji of the text by what the handler returns: first each
// single character of the private-use range U+E000..U+E537 and of a fixed list
// of symbols, then each UTF-16 pair that starts with D83C or D83D. Text that
// the first pass returns is searched by the second.
QString emoji_replace(QString text, EmojiHandler handler, void* context);

// Every unit that emoji_replace replaces or pairs lies at or above this one.
constexpr char16_t kEmojiUnitsFrom = 0x203C;

// False when emoji_replace leaves the text as it is for any handler: no unit
// at or above kEmojiUnitsFrom.
bool mayHoldEmoji(QStringView text);

// What emoji_replace returns for a handler that always answers
// `replacement` (which holds no unit D83C or D83D), in one pass and without
// a call or a string per emoji. Writes to out when it is not null (room for
// text.size() * max(1, replacement.size()) units) and returns the count.
qsizetype emojiReplaceFixed(QStringView text, QStringView replacement, char16_t* out);

// The text rebuilt with every match of rx replaced by the callback's result. An
// empty match keeps the character at its position and the search goes on after it.
QString rx_replace(QString text, QRegularExpression rx, RxReplaceCallback callback, void* context);

// The two passes' replacements for one emoji; `context` points to the
// EmojiReplaceContext that emoji_replace passes, `capture` is the matched text
// (one unit for the first pass, two for the second).
struct EmojiReplaceContext
{
    EmojiHandler handler;
    void* context;
};
QString empji_rep1(void* context, const QString& capture);
QString empji_rep2(void* context, const QString& capture);
