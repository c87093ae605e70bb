#pragma once

#include <QString>
#include <QUrl>

struct _KikMessage;

// The HTML of one chat bubble, as the bubble page shows it. Its look comes
// from kikbb/style.css through the class names bb1 (received), bb2 (sent),
// bb_bg with the nine cell names, handle and clear.
QString showMessage(const _KikMessage* msg);

// The picture at src, at most size pixels each way, linked to link. A src that
// is not an "http://" address names a local file; a missing or empty one shows
// kikbb/empty_photo.jpg.
QString imgClickableHtml(QUrl link, QString src, int size, QString extra);

// A Kik emoji of the render instructions (name and smiley id, either null) and
// a Unicode emoji (upper-case hexadecimal code point) as pictures of the image
// servers. Without the server an emoji needs, the Kik emoji is its plain text
// and the Unicode emoji its characters.
QString kikEmojiHtmlHandler(const char* name, const char* alt);
QString kikCommonEmojiHtmlHandler(void* context, QString codePoint);

namespace BubbleMarkup {

// What tells the bubble page and the HTML export apart; the pieces of a bubble
// and the rules that choose them are shared.
class Flavour
{
public:
    virtual ~Flavour();
    // Written after each piece that stands on a line of its own ("" or "\n").
    virtual QString lineEnd() const = 0;
    // The linked picture; link is the text the rules chose (escaped here, not
    // by the caller).
    virtual QString picture(const QString& link, const QString& src, int size) = 0;
    // The link of a photo, gallery picture or video with a content path;
    // nameSuffix is the suffix of "string:file-name" when the content file's
    // own name has none (else empty). A null text when the content file is
    // not there or empty (the link is then the message's file address).
    virtual QString mediaLink(const _KikMessage& msg, bool contentHasSuffix, const QString& nameSuffix) = 0;
    // The link of a GIF that has no "video/mp4" address.
    virtual QString gifFallbackLink(const _KikMessage& msg) = 0;
    // The link of a card whose pattern did not match, and of an unknown card
    // with a preview.
    virtual QString noLink() const = 0;
};

// The whole bubble of msg in the given flavour.
QString fragment(const _KikMessage& msg, Flavour& flavour);
// The same, appended to out.
void appendFragment(QString& out, const _KikMessage& msg, Flavour& flavour);

// True when path names a regular file with a size above 0.
bool isNonEmptyFile(const QString& path);

// True when a file of this suffix is media that may open on a click (the
// bubble view opens it with the desktop's default application); compared
// ignoring case. Anything else is only ever saved.
bool isOpenableMediaSuffix(const QString& suffix);

// The nine background cells and the closing piece of every bubble.
extern const QLatin1String kBubbleCells;
extern const QLatin1String kBubbleClose;

} // namespace BubbleMarkup
