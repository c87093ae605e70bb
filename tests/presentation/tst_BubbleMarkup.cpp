/*
 * Compares the HTML made for chat messages, emoji, linked pictures and links with complete
 * expected strings, so a changed space or attribute order fails a test. The helpers at the top
 * build the expected markup. The _data slots fill tables, and the slots of the same name run once
 * for each row; the message test turns its row into a small in-memory chat before rendering it.
 * The rows share picture files written once into a temporary folder, and the server settings,
 * which are global and are cleared before each test and row.
 */
#include "presentation/BubbleMarkup.h"

#include "chat/KikData.h"
#include "foundation/AppSettings.h"
#include "presentation/HtmlSafe.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The nine background cells come row by row, left to right, ahead of the message's own content in
// both kinds of bubble.
const QString kCells = QStringLiteral(
    "<div class=\"bb_bg top_left\"></div><div class=\"bb_bg top_middle\"></div><div class=\"bb_bg top_right\"></div>"
    "<div class=\"bb_bg middle_left\"></div><div class=\"bb_bg middle_middle\"></div>"
    "<div class=\"bb_bg middle_right\"></div><div class=\"bb_bg bottom_left\"></div>"
    "<div class=\"bb_bg bottom_middle\"></div><div class=\"bb_bg bottom_right\"></div>");
// The first closing tag ends the bubble opened by received() or sent(); the clearing element
// follows outside it.
const QString kClose = QStringLiteral("</div><div class=\"clear\"></div>");

// The class is what tells the sides apart: bb1 for a received message, bb2 for a sent one. The
// cells are the same.
QString received(const QString& inner) { return QStringLiteral("<div class=\"bb1\">") + kCells + inner + kClose; }
QString sent(const QString& inner) { return QStringLiteral("<div class=\"bb2\">") + kCells + inner + kClose; }

// The linked picture as the bubble page writes it.
QString pic(const QString& href, const QString& src, int size = 128)
{
    // All three values go into one arg() call on purpose of correctness: text put in by it is not
    // searched again. With chained calls, an address holding "%22", as in the quoted suffix row,
    // would be taken for a place marker. %2 appears twice, so one size limits both width and
    // height.
    return QStringLiteral("<a href=\"%1\"><img style=\"max-width:%2px;max-height:%2px;\" src=\"%3\" ></a>")
        .arg(href, QString::number(size), src);
}
QString picPart(const QString& href, const QString& src)
{
    return QStringLiteral("<div>") + pic(href, src) + QStringLiteral("</div>");
}

// Stands in as the picture's source when the preview is absent, unreadable as a file name or zero
// bytes long; it is a relative address, not a file URL.
const QString kEmpty = QStringLiteral("kikbb/empty_photo.jpg");

// One render instruction: fields of two bytes, the second one counting.
QByteArray ins(int start, int end, const QByteArray& name, const QByteArray& alt = QByteArray())
{
    // The record is a zero field, start, end, name length, name, alt length, alt. For example
    // ins(2, 4, "ok") gives the bytes 0 0, 0 2, 0 4, 0 2, 'o' 'k', 0 0: twelve in all. An empty
    // alt still writes its length field.
    QByteArray r;
    // The first byte is fixed at zero, so positions and lengths must stay below 256 to come
    // through unchanged.
    auto field = [&r](int v) {
        r.append('\0');
        r.append(char(v));
    };
    field(0);
    field(start);
    field(end);
    field(int(name.size()));
    r.append(name);
    field(int(alt.size()));
    r.append(alt);
    return r;
}

// How the message is tied to its chat: None leaves the chat pointer null, Person and Group differ
// in the peer's group flag, and GroupNoSender is a group whose message has a null sender. Rows
// carry the value as int, and fragment() translates it back.
enum class Chat { None, Person, Group, GroupNoSender };

} // namespace

class tst_BubbleMarkup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this before each test function and again before each data row, so settings
    // made by one row don't reach the next.
    void init();
    void fragment_data();
    void fragment();
    void emojiHandlers();
    void imgClickable();
    void linkRules_data();
    void linkRules();
    void attrEscape();

private:
    // Only builds a path; the file need not exist, which the rows for missing files make use of.
    QString file(const char* name) const { return m_dir.filePath(QLatin1String(name)); }
    QString fileUrl(const char* name) const { return QUrl::fromLocalFile(file(name)).toString(); }
    // The folder and its files are removed when the test object is destroyed, so they last through
    // all the rows.
    QTemporaryDir m_dir;
};

// Writes the files that the rows refer to by name. "missing" and "nopreview.jpg" are not among
// them and must stay uncreated, since rows use them as absent files.
void tst_BubbleMarkup::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The QFile is local to each call, so its destructor closes it and the bytes are on disk
    // before a test looks at them.
    auto write = [this](const char* name, const QByteArray& bytes) {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    };
    write("abc.jpg", "jpeg bytes");
    // Same stem as the picture above but no suffix, which makes the renderer look elsewhere for
    // one.
    write("abc", "content without a suffix");
    // Exists but has no bytes; the expectations treat it just like a file that isn't there.
    write("empty", QByteArray());
    write("prev.jpg", "preview bytes");
}

// Empty addresses mean "no server", the state in which emoji and smileys are expected as text.
// Tests that need a server set it after this.
void tst_BubbleMarkup::init()
{
    AppSettings::setSmileyImageServer(QString());
    AppSettings::setMemeServer(QString());
    AppSettings::setEmojiImageServer(QString());
}

// A row streams its eleven values in the order of the columns below, and fragment() fetches them
// by name. A new column therefore needs a value in the same place in every row.
void tst_BubbleMarkup::fragment_data()
{
    QTest::addColumn<bool>("me");
    QTest::addColumn<int>("chat");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("sub");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("renderIns");
    QTest::addColumn<QVariantHash>("att");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("servers"); // all three servers "E"
    QTest::addColumn<QString>("expected");

    const int person = int(Chat::Person), group = int(Chat::Group);
    const QString text = QStringLiteral("a & b <c> \"q\"\nd");
    // In running text the ampersand and angle brackets are escaped and the line break becomes
    // <br/>, while double quotes stay as they are. Attribute values differ: there the quote is
    // escaped too.
    const QString textHtml = QStringLiteral("a &amp; b &lt;c&gt; \"q\"<br/>d");
    // The escaped form of the sender's name that fragment() sets, so the two must be changed
    // together.
    const QString handle
        = QStringLiteral("<div class=\"handle\">Al &lt;i&gt; &amp; Co</div><div class=\"clear\"></div>");
    const QVariantHash none;
    const QString prev = file("prev.jpg"), prevUrl = fileUrl("prev.jpg");
    // Returns Qt's row by reference, so that the values streamed after it land in the table
    // itself.
    auto row = [](const char* tag) -> QTestData& { return QTest::newRow(tag); };
    auto att = [](const char* key, const QString& value) { return QVariantHash { { QLatin1String(key), value } }; };

    // Texts
    row("text sent") << true << person << QString() << QString() << text << QByteArray() << none << QString()
                     << QString() << false << sent(textHtml);
    row("text received") << false << person << QString() << QString() << text << QByteArray() << none << QString()
                         << QString() << false << received(textHtml);
    // The sender's name heads a received group message only; the sent one in the next row goes
    // without it.
    row("text received in a group") << false << group << QString() << QString() << text << QByteArray() << none
                                    << QString() << QString() << false << received(handle + textHtml);
    row("text sent in a group") << true << group << QString() << QString() << text << QByteArray() << none << QString()
                                << QString() << false << sent(textHtml);
    // With no sender to name, the handle is left out entirely rather than written empty.
    row("group without sender") << false << int(Chat::GroupNoSender) << QString() << QString() << QStringLiteral("x")
                                << QByteArray() << none << QString() << QString() << false
                                << received(QStringLiteral("x"));
    // A null chat pointer must render as a plain received text.
    row("no chat") << false << int(Chat::None) << QString() << QString() << QStringLiteral("x") << QByteArray() << none
                   << QString() << QString() << false << received(QStringLiteral("x"));

    // Photo links
    const QString photo = QStringLiteral("com.kik.ext.camera");
    // The content file has a suffix of its own, so the link is its plain file URL. The body is not
    // shown for photos.
    row("photo with suffix") << true << person << photo << QString() << QStringLiteral("ignored") << QByteArray()
                             << none << prev << file("abc.jpg") << false << sent(picPart(fileUrl("abc.jpg"), prevUrl));
    // The atta link carries the local path as the hexadecimal form of its UTF-8 bytes.
    const QString hex = QString::fromLatin1(file("abc").toUtf8().toHex());
    // The content file has no suffix, so it comes from the attachment's file name: "photo.JPG?x=1"
    // is cut at the question mark and gives "JPG" with its case kept. The ampersand between the
    // link's parameters appears escaped in the attribute.
    row("photo, suffix from the file name")
        << false << person << photo << QString() << QString() << QByteArray()
        << att("string:file-name", QStringLiteral("photo.JPG?x=1")) << prev << file("abc") << false
        << received(picPart(QStringLiteral("atta:///?ph=") + hex + QStringLiteral("&amp;sf=JPG"), prevUrl));
    // A quote in the suffix is percent-encoded as %22 within the link, so it can't end the href
    // attribute.
    row("photo, suffix holding a quote")
        << false << person << photo << QString() << QString() << QByteArray()
        << att("string:file-name", QStringLiteral("photo.j\"pg")) << prev << file("abc") << false
        << received(picPart(QStringLiteral("atta:///?ph=") + hex + QStringLiteral("&amp;sf=j%22pg"), prevUrl));
    // When neither name offers a suffix, the link falls back to the file URL, not to an atta link.
    row("photo, no suffix anywhere") << false << person << photo << QString() << QString() << QByteArray()
                                     << att("string:file-name", QStringLiteral("photo")) << prev << file("abc") << false
                                     << received(picPart(fileUrl("abc"), prevUrl));
    // The web address is used in the next two rows, where the local content is absent or empty;
    // its ampersand must come out escaped.
    QVariantHash urlAtt = att("string:file-url", QStringLiteral("http://f.example/x.jpg?a=1&b=2"));
    row("photo, content missing") << false << person << photo << QString() << QString() << QByteArray() << urlAtt
                                  << prev << file("missing") << false
                                  << received(picPart(QStringLiteral("http://f.example/x.jpg?a=1&amp;b=2"), prevUrl));
    row("photo, content empty") << false << person << photo << QString() << QString() << QByteArray() << urlAtt << prev
                                << file("empty") << false
                                << received(picPart(QStringLiteral("http://f.example/x.jpg?a=1&amp;b=2"), prevUrl));
    // Without content, address or preview the link and placeholder picture are still written, with
    // an empty href.
    row("photo, nothing at all") << false << person << photo << QString() << QString() << QByteArray() << none
                                 << QString() << QString() << false << received(picPart(QString(), kEmpty));
    // The camera id is recognised whatever its case and with further text after it.
    row("upper-case camera id") << false << person << QStringLiteral("COM.KIK.EXT.CAMERA.x") << QString() << QString()
                                << QByteArray() << none << prev << file("abc.jpg") << false
                                << received(picPart(fileUrl("abc.jpg"), prevUrl));
    row("gallery") << false << person << QStringLiteral("com.kik.ext.gallery") << QString() << QString() << QByteArray()
                   << none << prev << file("abc.jpg") << false << received(picPart(fileUrl("abc.jpg"), prevUrl));
    row("video, preview missing") << false << person << QStringLiteral("Com.Kik.Ext.Video") << QString() << QString()
                                  << QByteArray() << none << file("nopreview.jpg") << file("abc.jpg") << false
                                  << received(picPart(fileUrl("abc.jpg"), kEmpty));
    // A web preview is used as the source without looking for a file, with its quote escaped for
    // the attribute.
    row("preview on a web server") << false << person << photo << QString() << QString() << QByteArray() << none
                                   << QStringLiteral("http://p.example/a\"b.png") << QString() << false
                                   << received(picPart(QString(), QStringLiteral("http://p.example/a&quot;b.png")));

    // GIFs
    const QVariantList uri { QVariantHash { { QStringLiteral("file-content-type"), QStringLiteral("image/gif") },
                                 { QStringLiteral("value"), QStringLiteral("http://g.example/a.gif") } },
        QVariantHash { { QStringLiteral("file-content-type"), QStringLiteral("Video/MP4") },
            { QStringLiteral("value"), QStringLiteral("http://g.example/a.mp4") } } };
    // Of the two addresses the MP4 one is linked, though it comes second and its type is written
    // "Video/MP4".
    row("gif") << false << person << QStringLiteral("com.kik.ext.gif") << QString() << QStringLiteral("ignored")
               << QByteArray() << QVariantHash { { QStringLiteral("uri"), uri } } << prev << QString() << false
               << received(picPart(QStringLiteral("http://g.example/a.mp4"), prevUrl));
    // With no address list the link is the preview's bare path, while the picture's source is the
    // same file as a URL.
    row("gif without addresses") << false << person << QStringLiteral("com.kik.ext.gif") << QString() << QString()
                                 << QByteArray() << none << prev << QString() << false
                                 << received(picPart(prev, prevUrl));
    // Unlike the camera id, the GIF id is case-sensitive; in capitals the message is an ordinary
    // text and its body is shown.
    row("upper-case gif id is a text") << false << person << QStringLiteral("COM.KIK.EXT.GIF") << QString()
                                       << QStringLiteral("b<") << QByteArray() << none << prev << QString() << false
                                       << received(QStringLiteral("b&lt;"));

    // Cards
    const QString cards = QStringLiteral("com.kik.cards");
    auto json = [&att](const char* j) { return att("extra:jsonData", QString::fromUtf8(j)); };
    // Both the card's name and the JSON key are matched without regard to case: "image search" and
    // "URL" work here.
    row("image search") << false << person << cards << QStringLiteral("image search") << QString() << QByteArray()
                        << json("{\"title\":\"t\",\"URL\":\"http://i.example/q?x=1\",\"b\":2}") << prev << QString()
                        << false << received(picPart(QStringLiteral("http://i.example/q?x=1"), prevUrl));
    // A refused address becomes "#". The next row has no address at all, and there the href is
    // empty instead.
    row("image search, javascript") << false << person << cards << QStringLiteral("Image Search") << QString()
                                    << QByteArray() << json("{\"url\":\"javascript:alert(1)\"}") << prev << QString()
                                    << false << received(picPart(QStringLiteral("#"), prevUrl));
    row("image search, no url") << false << person << cards << QStringLiteral("Image Search") << QString()
                                << QByteArray() << json("{\"pic\":\"x\"}") << file("nopreview.jpg") << QString()
                                << false << received(picPart(QString(), kEmpty));
    row("kik points with preview") << false << person << cards << QStringLiteral("Kik Points") << QString()
                                   << QByteArray() << none << prev << QString() << false
                                   << received(picPart(QStringLiteral("#"), prevUrl));
    // The bracketed text is fixed and does not repeat the card name's spelling, here all capitals.
    row("kik points without preview") << false << person << cards << QStringLiteral("KIK POINTS") << QString()
                                      << QByteArray() << none << file("nopreview.jpg") << QString() << false
                                      << received(QStringLiteral("[Kik Points]"));
    // The image path is appended straight to the server address: "E" and "/m/1.jpg" give
    // "E/m/1.jpg".
    row("memes") << false << person << cards << QStringLiteral("Memes") << QString() << QByteArray()
                 << json("{\"image\":\"/m/1.jpg\",\"x\":1}") << prev << QString() << true
                 << received(picPart(QStringLiteral("E/m/1.jpg"), prevUrl));
    // Without an image path the href is empty, not the bare server address.
    row("memes without image") << false << person << cards << QStringLiteral("Memes") << QString() << QByteArray()
                               << json("{\"url\":\"x\"}") << prev << QString() << true
                               << received(picPart(QString(), prevUrl));
    // The sticker's address is its own attachment entry, outside the JSON, and its space is passed
    // on unencoded.
    row("stickers") << true << person << cards << QStringLiteral("Stickers") << QString() << QByteArray()
                    << att("extra:sticker_url", QStringLiteral("http://s.example/a b.png")) << prev << QString()
                    << false << sent(picPart(QStringLiteral("http://s.example/a b.png"), prevUrl));
    QVariantHash viral = json("{\"pic\":\"http://v.example/p\"}");
    viral.insert(QStringLiteral("string:title"), QStringLiteral("Cats & <dogs>"));
    // The one card with its own layout: a picture limited to 64 instead of 128 pixels, with the
    // escaped title beside it. The address comes from the JSON, the title from a separate
    // attachment entry.
    row("viral videos")
        << false << person << cards << QStringLiteral("Viral Videos") << QString() << QByteArray() << viral << prev
        << QString() << false
        << received(
               QStringLiteral("<div style=\"text-align:left; min-width:200px;\"><div style=\"float:left;margin:5px;\">")
               + pic(QStringLiteral("http://v.example/p"), prevUrl, 64)
               + QStringLiteral("</div><div>Cats &amp; &lt;dogs&gt;</div><div class=\"clear\"></div></div>"));
    // The JSON text lacks its outer braces, and the image address must be found all the same.
    row("sketch") << false << person << cards << QStringLiteral("Sketch") << QString() << QByteArray()
                  << json("\"image\":\"file:///s/k.png\"") << prev << QString() << false
                  << received(picPart(QStringLiteral("file:///s/k.png"), prevUrl));
    // For a card name with no rule of its own, the address in the JSON is ignored and the href
    // stays empty.
    row("other card with preview") << false << person << cards << QStringLiteral("Other App") << QString()
                                   << QByteArray() << json("{\"url\":\"http://x\"}") << prev << QString() << false
                                   << received(picPart(QString(), prevUrl));
    row("other card without preview") << false << person << cards << QStringLiteral("Other <App>") << QString()
                                      << QByteArray() << none << QString() << QString() << false
                                      << received(QStringLiteral("[Other &lt;App&gt;]"));

    // Emoji
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600
    // The image file is named after the code point in upper-case hexadecimal.
    const QString emojiImg = QStringLiteral("<img src=\"E/app_res/emoji/1F600.png\" style=\"vertical-align:top;\" />");
    row("unicode emoji, server set") << false << person << QString() << QString() << (QStringLiteral("a") + smile)
                                     << QByteArray() << none << QString() << QString() << true
                                     << received(QStringLiteral("a") + emojiImg);
    row("unicode emoji, no server") << false << person << QString() << QString() << (QStringLiteral("a") + smile)
                                    << QByteArray() << none << QString() << QString() << false
                                    << received(QStringLiteral("a") + smile);
    // The file name is the emoji's name in hexadecimal: 'o' is 6f and 'k' is 6b. The range 2 to 4
    // is two wide, but only the single X is replaced and the space after it stays.
    row("kik emoji by name") << false << person << QString() << QString() << QStringLiteral("a X <b") << ins(2, 4, "ok")
                             << none << QString() << QString() << true
                             << received(QStringLiteral(
                                    "a <img src=\"E/app_res/kikemoji/6f6b.png\" width=\"20\" height=\"20\"/> &lt;b"));
    // A non-empty alt selects the smiley picture by that id, and the name "ok" is not used.
    row("kik smiley") << false << person << QString() << QString() << QStringLiteral("X") << ins(0, 2, "ok", "s1")
                      << none << QString() << QString() << true
                      << received(QStringLiteral("<img src=\"E/smileys/s1/60x60.png\" width=\"20\" height=\"20\"/>"));
    row("kik smiley, id holding a quote")
        << false << person << QString() << QString() << QStringLiteral("X") << ins(0, 2, "ok", "s\"1") << none
        << QString() << QString() << true
        << received(QStringLiteral("<img src=\"E/smileys/s&quot;1/60x60.png\" width=\"20\" height=\"20\"/>"));
    // Two records follow each other without a separator. Their positions count each emoji as two,
    // though the body has one character for it: the second starts at 3 while Y is at index 2.
    // Without a server the alt is shown if there is one, escaped, and otherwise the name.
    row("kik emoji, no server") << false << person << QString() << QString() << QStringLiteral("X Y")
                                << (ins(0, 2, "ok") + ins(3, 5, "<3", "s<1")) << none << QString() << QString() << false
                                << received(QStringLiteral("[ok] [EMOJI:s&lt;1]"));
    // fragment() adds the emoji to the sender's name when it sees this exact tag, so renaming the
    // row means changing the check there.
    row("emoji in a sender's name") << false << group << QString() << QString() << QStringLiteral("x") << QByteArray()
                                    << none << QString() << QString() << true
                                    << received(QStringLiteral("<div class=\"handle\">Al &lt;i&gt; &amp; Co") + emojiImg
                                           + QStringLiteral("</div><div class=\"clear\"></div>x"));
}

void tst_BubbleMarkup::fragment()
{
    QFETCH(bool, me);
    QFETCH(int, chat);
    QFETCH(QString, app);
    QFETCH(QString, sub);
    QFETCH(QString, body);
    QFETCH(QByteArray, renderIns);
    QFETCH(QVariantHash, att);
    QFETCH(QString, preview);
    QFETCH(QString, content);
    QFETCH(bool, servers);
    QFETCH(QString, expected);

    // No reset is needed for the other rows, because init() has already emptied the three
    // settings.
    if (servers) {
        AppSettings::setSmileyImageServer(QStringLiteral("E"));
        AppSettings::setMemeServer(QStringLiteral("E"));
        AppSettings::setEmojiImageServer(QStringLiteral("E"));
    }

    KikData data;
    auto* peer = new _KikUser;
    peer->id = 1;
    peer->display_name = QStringLiteral("Bob");
    auto* sender = new _KikUser;
    sender->id = 2;
    sender->display_name = QStringLiteral("Al <i> & Co");
    // Comparing with a QByteArray compares the characters; two plain char pointers would be
    // compared by address.
    if (QTest::currentDataTag() == QByteArray("emoji in a sender's name"))
        sender->display_name += QString::fromUtf8("\xF0\x9F\x98\x80");
    data.p()->users.insert(1, peer);
    data.p()->users.insert(2, sender);
    auto* c = new _KikChat;
    c->id = 1;
    c->user = peer;
    data.p()->chats.insert(1, c);
    // The group flag sits on the chat's user, not on the chat.
    peer->is_group = chat == int(Chat::Group) || chat == int(Chat::GroupNoSender);

    auto* m = new _KikMessage;
    data.p()->messages.insert(1, m);
    m->id = 1;
    m->was_me = me;
    m->chat = chat == int(Chat::None) ? nullptr : c;
    // The sender is set for one-to-one chats too, so a missing handle there is due to the group
    // flag and not to a null sender.
    m->target_user = chat == int(Chat::GroupNoSender) ? nullptr : sender;
    m->app_id = app;
    m->sub_app_id = sub;
    m->body = body;
    m->render_ins = renderIns;
    m->attachment = att;
    m->preview_path = preview;
    m->content_path = content;

    QCOMPARE(showMessage(m), expected);
}

void tst_BubbleMarkup::emojiHandlers()
{
    // Name and alt may both be null; the text then falls back from alt to name to a fixed word.
    QCOMPARE(kikEmojiHtmlHandler(nullptr, nullptr), QStringLiteral("[EMOJI]"));
    QCOMPARE(kikEmojiHtmlHandler("ok", nullptr), QStringLiteral("[ok]"));
    // With no server the hexadecimal code is turned into the character itself, U+E415.
    QCOMPARE(kikCommonEmojiHtmlHandler(nullptr, QStringLiteral("E415")), QString(QChar(0xE415)));
    // From here on just the emoji server is set, which shows that emoji and smileys depend on
    // separate settings.
    AppSettings::setEmojiImageServer(QStringLiteral("http://e.example"));
    QCOMPARE(kikEmojiHtmlHandler("ok", nullptr),
        QStringLiteral("<img src=\"http://e.example/app_res/kikemoji/6f6b.png\" width=\"20\" height=\"20\"/>"));
    // Without the smiley server a smiley stays text even when the emoji server is set.
    QCOMPARE(kikEmojiHtmlHandler("ok", "s1"), QStringLiteral("[EMOJI:s1]"));
    QCOMPARE(kikCommonEmojiHtmlHandler(nullptr, QStringLiteral("E415")),
        QStringLiteral("<img src=\"http://e.example/app_res/emoji/E415.png\" style=\"vertical-align:top;\" />"));
}

void tst_BubbleMarkup::imgClickable()
{
    const QString abc = file("abc.jpg");
    // The quotes in the address arrive as %22 from QUrl, and the ampersand is escaped for the
    // attribute. In the expected text, %22 also looks like a place marker, but a single arg()
    // fills only the lowest number, %1, so the encoded quotes remain.
    QCOMPARE(
        imgClickableHtml(QUrl(QStringLiteral("http://a.example/?x=1&y=\"2\"")), abc, 50, QStringLiteral("alt=\"\"")),
        QStringLiteral("<a href=\"http://a.example/?x=1&amp;y=%222%22\"><img style=\"max-width:50px;max-height:50px;\" "
                       "src=\"%1\" alt=\"\"></a>")
            .arg(fileUrl("abc.jpg")));
    // Only "http://" with its case is a remote source; anything else must be a file.
    QCOMPARE(
        imgClickableHtml(QUrl(), QStringLiteral("HTTP://a.example/p.png"), 8, QString()), pic(QString(), kEmpty, 8));
    QCOMPARE(imgClickableHtml(QUrl(), file("empty"), 8, QString()), pic(QString(), kEmpty, 8));
    // A refused scheme gives "#", whereas the empty QUrl in the checks above gives an empty href.
    QCOMPARE(imgClickableHtml(QUrl(QStringLiteral("vbscript:x")), QString(), 8, QString()),
        pic(QStringLiteral("#"), kEmpty, 8));
}

void tst_BubbleMarkup::linkRules_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("allowed");
    // Relative paths, fragments and queries pass, as do the http, https, file and atta schemes. A
    // colon ahead of any slash marks a scheme, so "a:b/c" is refused as an unknown one. Two
    // leading slashes, in either direction or mixed, are refused because browsers read what
    // follows as a host name.
    const QList<QPair<const char*, bool>> rows {
        { "http://a.example/x", true },
        { "HTTPS://a.example/x", true },
        { "file:///tmp/a.jpg", true },
        { "atta:///?ph=61&sf=jpg", true },
        { "/home/me/a.jpg", true },
        { "files/abc.jpg", true },
        { "a:b/c", false },
        { "", true },
        { "#", true },
        { "#top", true },
        { "?q=1", true },
        { "javascript:alert(1)", false },
        { " JaVaScRiPt:alert(1)", false },
        { "java\tscr\nipt:x", false },
        { "\x01javascript:x", false },
        { "data:text/html,<b>", false },
        { "vbscript:x", false },
        { "ftp://a.example/", false },
        { "mailto:a@b", false },
        { "//evil.example/x", false },
        { "\\\\evil.example\\x", false },
        { "/\\evil.example", false },
        { "h ttp://x", true },
    };
    // The link doubles as the row's tag, so a failure names the link concerned.
    for (const auto& r : rows)
        QTest::newRow(r.first) << QString::fromLatin1(r.first) << r.second;
}

void tst_BubbleMarkup::linkRules()
{
    QFETCH(QString, link);
    QFETCH(bool, allowed);
    QCOMPARE(htmlLinkAllowed(link), allowed);
    // An allowed link is still escaped: the atta row's "&sf" must come out as "&amp;sf". A refused
    // one is replaced whole.
    QCOMPARE(htmlHrefValue(link), allowed ? htmlAttrEscape(link) : QStringLiteral("#"));
}

void tst_BubbleMarkup::attrEscape()
{
    // Apostrophes and line breaks pass through unchanged, so the result fits only attributes
    // written in double quotes.
    QCOMPARE(htmlAttrEscape(QStringLiteral("a&b\"c<d>e'f\n")), QStringLiteral("a&amp;b&quot;c&lt;d&gt;e'f\n"));
    QCOMPARE(htmlAttrEscape(QString()), QString());
    // Already escaped text is escaped again: the helper takes plain text.
    QCOMPARE(htmlAttrEscape(QStringLiteral("&amp;")), QStringLiteral("&amp;amp;"));
}

// Runs with a QCoreApplication and needs no display. The moc file is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_BubbleMarkup)
#include "tst_BubbleMarkup.moc"
