/*
 * Builds the HTML of a bubble by appending pieces to one string. Builder picks the pieces from the
 * message's app id, card name and files, and asks the Flavour for what differs between outputs:
 * line ends, picture markup and links. showMessage() runs it with ViewFlavour, whose pictures come
 * from imgClickableHtml(). Plain text is encoded first and searched for Unicode emoji afterwards,
 * so that the img tags put in remain markup.
 */
#include "presentation/BubbleMarkup.h"

#include "chat/KikData.h"
#include "chat/KikEmojiRender.h"
#include "foundation/AppSettings.h"
#include "foundation/EmojiReplace.h"
#include "foundation/FileUtils.h"
#include "presentation/HtmlSafe.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace BubbleMarkup {

const QLatin1String kBubbleCells("<div class=\"bb_bg top_left\"></div><div class=\"bb_bg top_middle\"></div>"
                                 "<div class=\"bb_bg top_right\"></div><div class=\"bb_bg middle_left\"></div>"
                                 "<div class=\"bb_bg middle_middle\"></div><div class=\"bb_bg middle_right\"></div>"
                                 "<div class=\"bb_bg bottom_left\"></div><div class=\"bb_bg bottom_middle\"></div>"
                                 "<div class=\"bb_bg bottom_right\"></div>");
// The first closing tag ends the bb1 or bb2 element that Builder::build() opens, so the two must
// change together.
const QLatin1String kBubbleClose("</div><div class=\"clear\"></div>");

Flavour::~Flavour() = default;

// Expects the suffix without its dot: "JPG" matches, ".jpg" and an empty text do not.
bool isOpenableMediaSuffix(const QString& suffix)
{
    static const char* const media[] = { "jpg", "jpeg", "png", "bmp", "gif", "mp3", "mp4", "mov" };
    for (const char* s : media) {
        if (suffix.compare(QLatin1String(s), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isNonEmptyFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo fi(path);
    return fi.isFile() && fi.size() > 0;
}

namespace {

// Unicode emoji become pictures only when their server is set.
QString emojiHtml(const QString& escaped)
{
    if (AppSettings::emojiImageServer().isEmpty())
        return escaped;
    // The text must be encoded before it comes here; encoding the result would turn the img tags
    // into visible text.
    return emoji_replace(escaped, kikCommonEmojiHtmlHandler, nullptr);
}

// The first capture of the first match, or a null text when there is none.
QString capture(const QRegularExpression& rx, const QString& text)
{
    const QRegularExpressionMatch m = rx.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The value ends at the first quote or comma, and the quotes are optional: "url":"a/b.png","w":1
// gives a/b.png. The capture needs at least one character, so a match never yields an empty link.
const QRegularExpression& urlPattern()
{
    static const QRegularExpression rx(
        QStringLiteral("\"?url\"?:\"?([^\",]+)\"?"), QRegularExpression::CaseInsensitiveOption);
    return rx;
}

const QRegularExpression& imagePattern()
{
    static const QRegularExpression rx(
        QStringLiteral("\"?image\"?:\"?([^\",]+)\"?"), QRegularExpression::CaseInsensitiveOption);
    return rx;
}

const QRegularExpression& picPattern()
{
    static const QRegularExpression rx(
        QStringLiteral("\"?pic\"?:\"?([^\",]+)\"?"), QRegularExpression::CaseInsensitiveOption);
    return rx;
}

QString attachmentText(const _KikMessage& m, const char* key)
{
    return m.attachment.value(QLatin1String(key)).toString();
}

// Appends one bubble to out. It holds references to the message, the flavour and the output, so it
// must not outlive them; fragment() and appendFragment() use it as a temporary.
class Builder
{
public:
    Builder(QString& out, const _KikMessage& m, Flavour& f)
        : m(m)
        , f(f)
        , nl(f.lineEnd())
        , out(out)
    {
    }

    void build()
    {
        out += QLatin1String(m.was_me ? "<div class=\"bb2\">" : "<div class=\"bb1\">");
        out += nl;
        out += kBubbleCells;
        out += nl;
        // The sender's name appears only on received group messages whose sender is known. The
        // pointers are tested from left to right before is_group is read, so a message without a
        // chat or user simply gets no name.
        if (!m.was_me && m.chat && m.chat->user && m.chat->user->is_group && m.target_user) {
            out += QLatin1String("<div class=\"handle\">");
            out += emojiHtml(htmlEncode(m.target_user->display()));
            out += QLatin1String("</div><div class=\"clear\"></div>");
            out += nl;
        }
        content();
        out += kBubbleClose;
        out += nl;
    }

private:
    // Tests the beginning only, so an id that continues after the prefix, such as
    // "com.kik.cards.x", is accepted too.
    bool appIs(const char* prefix, Qt::CaseSensitivity cs) const
    {
        return m.app_id.startsWith(QLatin1String(prefix), cs);
    }

    void picturePart(const QString& link)
    {
        out += QLatin1String("<div>");
        out += f.picture(link, m.preview_path, 128);
        out += QLatin1String("</div>");
        out += nl;
    }

    // A text piece that stands alone in the bubble ("[Kik Points]", "[name]").
    void textPiece(const QString& text)
    {
        // Callers pass plain text: the card name in "[name]" comes from the message and is encoded
        // here.
        out += emojiHtml(htmlEncode(text));
        out += nl;
    }

    // Tests for null, which is how capture() reports that nothing matched.
    QString orNoLink(const QString& link) const { return link.isNull() ? f.noLink() : link; }

    void content()
    {
        if (appIs("com.kik.ext.camera", Qt::CaseInsensitive) || appIs("com.kik.ext.gallery", Qt::CaseInsensitive)
            || appIs("com.kik.ext.video", Qt::CaseInsensitive)) {
            picturePart(mediaLink());
        } else if (appIs("com.kik.ext.gif", Qt::CaseSensitive)) {
            // This app id is matched in its exact case, unlike its neighbours: "com.kik.ext.GIF"
            // falls through to the text branch.
            const QString gif = m.gifUrl(QStringLiteral("video/mp4"));
            picturePart(gif.isEmpty() ? f.gifFallbackLink(m) : gif);
        } else if (appIs("com.kik.cards", Qt::CaseInsensitive)) {
            card();
        } else {
            // The rendered body may already hold img tags from kikEmojiHtmlHandler(), so only the
            // body without render instructions is passed to htmlEncode() here.
            const QString text = m.render_ins.isEmpty()
                ? htmlEncode(m.body)
                : kikEmojiRender(m.body, m.render_ins, kikEmojiHtmlHandler, true);
            out += emojiHtml(text);
        }
    }

    QString mediaLink()
    {
        if (m.content_path.isEmpty())
            return m.fileUrl();
        // The attachment's file name is consulted only for a content file without a suffix of its
        // own, such as "ab12".
        const bool hasSuffix = !QFileInfo(m.content_path).suffix().isEmpty();
        QString nameSuffix;
        if (!hasSuffix) {
            // Only the path of the name counts: "photo.JPG?x=1" gives "JPG".
            nameSuffix = QFileInfo(QUrl(attachmentText(m, "string:file-name")).path()).suffix();
        }
        // The flavour looks at the file itself: the export's copy opens it once.
        const QString link = f.mediaLink(m, hasSuffix, nameSuffix);
        return link.isNull() ? m.fileUrl() : link;
    }

    // Compares the whole card name, ignoring case, where app ids are matched by prefix. A name
    // without a branch of its own shows the preview when that file has content, otherwise the name
    // in brackets: "Foo" gives [Foo].
    void card()
    {
        const QString sub = m.sub_app_id;
        auto is = [&sub](const char* name) { return sub.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
        const QString json = attachmentText(m, "extra:jsonData");

        if (is("Image Search")) {
            picturePart(orNoLink(capture(urlPattern(), json)));
        } else if (is("Kik Points")) {
            if (isNonEmptyFile(m.preview_path))
                picturePart(QStringLiteral("#"));
            else
                textPiece(QStringLiteral("[Kik Points]"));
        } else if (is("Memes")) {
            const QString image = capture(imagePattern(), json);
            // The match is appended to the server address with nothing in between. The null test
            // comes first, since otherwise a card without an image would link to the bare server
            // address.
            picturePart(image.isNull() ? f.noLink() : AppSettings::memeServer() + image);
        } else if (is("Stickers")) {
            picturePart(attachmentText(m, "extra:sticker_url"));
        } else if (is("Viral Videos")) {
            const QString link = orNoLink(capture(picPattern(), json));
            out += QLatin1String("<div style=\"text-align:left; min-width:200px;\">");
            out += nl;
            out += QLatin1String("<div style=\"float:left;margin:5px;\">");
            out += f.picture(link, m.preview_path, 64);
            out += QLatin1String("</div>");
            out += nl;
            out += QLatin1String("<div>");
            out += htmlEncode(attachmentText(m, "string:title"));
            out += QLatin1String("</div>");
            out += nl;
            // Ends the float of the picture, so that the surrounding box grows to the picture's
            // height even when the title is shorter.
            out += QLatin1String("<div class=\"clear\"></div>");
            out += nl;
            out += QLatin1String("</div>");
            out += nl;
        } else if (is("Sketch")) {
            picturePart(orNoLink(capture(imagePattern(), json)));
        } else if (isNonEmptyFile(m.preview_path)) {
            picturePart(f.noLink());
        } else {
            textPiece(QLatin1Char('[') + sub + QLatin1Char(']'));
        }
    }

    const _KikMessage& m;
    Flavour& f;
    // Asked from the flavour once for each bubble, not for each piece.
    const QString nl;
    QString& out;
};

// The bubble page: links are read as addresses, content files without a
// suffix go through an atta link that carries the suffix of their name.
class ViewFlavour : public Flavour
{
public:
    QString lineEnd() const override { return QString(); }
    QString picture(const QString& link, const QString& src, int size) override
    {
        return imgClickableHtml(QUrl(link), src, size, QString());
    }
    QString mediaLink(const _KikMessage& msg, bool contentHasSuffix, const QString& nameSuffix) override
    {
        // The null text makes Builder::mediaLink() fall back to the message's file address.
        if (!isNonEmptyFile(msg.content_path))
            return QString();
        if (contentHasSuffix || nameSuffix.isEmpty())
            return QUrl::fromLocalFile(msg.content_path).toString();
        // The path travels as the hexadecimal digits of its UTF-8 bytes, so no character in it can
        // break the query: "/a b" with the suffix JPG gives ph=2f612062&sf=JPG.
        return QLatin1String("atta:///?ph=") + QString::fromLatin1(msg.content_path.toUtf8().toHex())
            + QLatin1String("&sf=") + nameSuffix;
    }
    QString gifFallbackLink(const _KikMessage& msg) override { return msg.preview_path; }
    QString noLink() const override { return QString(); }
};

} // namespace

QString fragment(const _KikMessage& msg, Flavour& flavour)
{
    QString out;
    // Room for a bubble of text: its fixed pieces alone are about 500 characters.
    out.reserve(1024);
    Builder(out, msg, flavour).build();
    return out;
}

// Writes straight into out, without the temporary string that fragment() returns.
void appendFragment(QString& out, const _KikMessage& msg, Flavour& flavour) { Builder(out, msg, flavour).build(); }

} // namespace BubbleMarkup

QString showMessage(const _KikMessage* msg)
{
    if (!msg)
        return QString();
    BubbleMarkup::ViewFlavour view;
    return BubbleMarkup::fragment(*msg, view);
}

QString imgClickableHtml(QUrl link, QString src, int size, QString extra)
{
    QString source;
    if (src.startsWith(QLatin1String("http://")))
        source = src;
    else if (BubbleMarkup::isNonEmptyFile(src))
        source = QUrl::fromLocalFile(src).toString();
    else
        source = QStringLiteral("kikbb/empty_photo.jpg");
    // The size is an upper limit in both directions, so the picture keeps its proportions and a
    // smaller one is not enlarged.
    const QString px = QString::number(size);
    // The link and the source are escaped here, but extra goes in unchanged: it must be ready-made
    // attribute markup or empty.
    return QLatin1String("<a href=\"") + htmlHrefValue(link.toString()) + QLatin1String("\"><img style=\"max-width:")
        + px + QLatin1String("px;max-height:") + px + QLatin1String("px;\" src=\"") + htmlAttrEscape(source)
        + QLatin1String("\" ") + extra + QLatin1String("></a>");
}

// The smiley id wins when both arguments are given; with neither, the result is the fixed text
// [EMOJI]. Callers insert the result as HTML, which is why the plain-text fallbacks are encoded.
QString kikEmojiHtmlHandler(const char* name, const char* alt)
{
    if (alt) {
        const QString server = AppSettings::smileyImageServer();
        if (server.isEmpty())
            return htmlEncode(kikEmojiPlainHandler(name, alt));
        return QLatin1String("<img src=\"")
            + htmlAttrEscape(server + QLatin1String("/smileys/") + QLatin1String(alt) + QLatin1String("/60x60.png"))
            + QLatin1String("\" width=\"20\" height=\"20\"/>");
    }
    if (name) {
        const QString server = AppSettings::emojiImageServer();
        if (server.isEmpty())
            return htmlEncode(kikEmojiPlainHandler(name, nullptr));
        // The picture's file name is the name's bytes in hexadecimal, so that a name with
        // punctuation still makes a valid address: "(a)" becomes 286129.png.
        return QLatin1String("<img src=\"")
            + htmlAttrEscape(server + QLatin1String("/app_res/kikemoji/")
                + QString::fromLatin1(QByteArray(name).toHex()) + QLatin1String(".png"))
            + QLatin1String("\" width=\"20\" height=\"20\"/>");
    }
    return QStringLiteral("[EMOJI]");
}

QString kikCommonEmojiHtmlHandler(void*, QString codePoint)
{
    const QString server = AppSettings::emojiImageServer();
    if (server.isEmpty()) {
        bool ok = false;
        const char32_t cp = char32_t(codePoint.toUInt(&ok, 16));
        // Surrogates and values above 10FFFF are not characters and give an empty text, as does
        // anything that is not hexadecimal; "1F600" passes and becomes one character, stored as
        // two UTF-16 units.
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return QString();
        return QString::fromUcs4(&cp, 1);
    }
    // The code point is used as the file name just as it was passed: "1F600" asks for
    // /app_res/emoji/1F600.png.
    return QLatin1String("<img src=\"")
        + htmlAttrEscape(server + QLatin1String("/app_res/emoji/") + codePoint + QLatin1String(".png"))
        + QLatin1String("\" style=\"vertical-align:top;\" />");
}
