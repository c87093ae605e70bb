#pragma once

#include <QByteArray>
#include <QString>

// Handler of kikEmojiRender: the emoji's name (never null) and its alternative
// text (a smiley id; null when the instruction has none), NUL-terminated.
using KikEmojiHandler = QString (*)(const char* name, const char* alt);

// The body with each render instruction replaced by the handler's text. The
// instructions are records of 2-byte fields whose second byte alone counts, as
// a signed 8-bit number: (skipped) start end name-length name alt-length [alt].
// Reading ends at the first record that is cut short or whose start is not
// below its end; the rest of the body is still written. Body text is escaped
// with htmlEncode when html is set; the handler's text never is.
QString kikEmojiRender(const QString& body, const QByteArray& render_ins, KikEmojiHandler handler, bool html);

// "[EMOJI:%1]" with the alternative, else "[%1]" with the name, else "[EMOJI]".
QString kikEmojiPlainHandler(const char* name, const char* alt);

// emoji_replace handlers for plain text: "[EMOJI]" for every emoji.
QString kik_common_emoji_plain_replace_handler(void* context, QString codePoint);
QString Kik_emoji_plain_replace_handler(void* context, QString codePoint);
