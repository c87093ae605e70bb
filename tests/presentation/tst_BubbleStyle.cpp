/*
 * Measures the bubble pictures as files, searches the style sheet for the names it uses, and lays
 * out bubble pages in Qt WebEngine to ask the page itself how it looks. The page tests fill a
 * KikData with hand-made users, chats and messages, turn these into HTML through showMessage or
 * ExportMessagesHtml, and load it in a shown view. Only after the load has finished do they query
 * the page, with scripts sent through js(). The emoji test draws a page twice through
 * drawOneBubble and compares pixels. All of them depend on the kikbb folder beside the executable.
 */
#include "presentation/BubbleMarkup.h"

#include "chat/KikData.h"
#include "presentation/ExportMessagesHtml.h"
#include "tests/support/TestTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtTest>

// The bubble resources beside the executable: the pictures fit the painter's
// borders, the style sheet names only files that are there, and a page of
// bubbles lays out with them in a real web engine.
class tst_BubbleStyle : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once for each row,
    // so the two names must change together.
    void pictureSizes_data();
    void pictureSizes();
    void styleSheetNamesPresentFiles();
    void pageLayout();
    void exportedPage();
    void emojiDrawnWithAGlyph_data();
    void emojiDrawnWithAGlyph();

private:
    // A bubble page of one received message, drawn; where the text after
    // "brother " stands goes to tail.
    QImage drawOneBubble(const QString& body, QRect* tail);
    // Built anew on each call, because applicationDirPath needs the application object, which does
    // not exist yet while static objects are set up.
    static QDir kikbb() { return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/kikbb")); }
    QVariant js(QWebEnginePage& page, const QString& script);
};

void tst_BubbleStyle::pictureSizes_data()
{
    // The column names and types must match the QFETCH lines of pictureSizes exactly, since they
    // are looked up by name at run time.
    QTest::addColumn<QString>("set");
    QTest::addColumn<QList<int>>("borders"); // top, right, bottom, left
    QTest::newRow("received") << QStringLiteral("bb1") << QList<int> { 11, 12, 12, 14 };
    QTest::newRow("sent") << QStringLiteral("bb2") << QList<int> { 12, 19, 17, 16 };
}

void tst_BubbleStyle::pictureSizes()
{
    QFETCH(QString, set);
    QFETCH(QList<int>, borders);
    // The order is that of the CSS border shorthand, so an index mixed up here would swap width
    // and height checks without a compile error.
    const int t = borders[0], r = borders[1], b = borders[2], l = borders[3];
    // Width (0: any, it is stretched) and height of the nine cells, row by row.
    const int sizes[9][2]
        = { { l, t }, { 0, t }, { r, t }, { l, 0 }, { 0, 0 }, { r, 0 }, { l, b }, { 0, b }, { r, b } };
    // Cells are numbered from 1 with two digits, so k = 0 of the set bb1 reads bb1_01.png and
    // expects 14 by 11, and k = 8 reads bb1_09.png and expects 12 by 12. For bb2 the last cell is
    // 19 by 17.
    for (int k = 0; k < 9; ++k) {
        const QString name = QStringLiteral("%1_%2.png").arg(set).arg(k + 1, 2, 10, QLatin1Char('0'));
        const QImage img(kikbb().absoluteFilePath(name));
        // A missing or unreadable file gives a null image, and the message then names the file
        // rather than reporting a size of 0.
        QVERIFY2(!img.isNull(), qPrintable(name));
        // Edge cells stretch along one axis and the centre cell along both, so for k = 4 neither
        // size is compared and loading is the whole check.
        if (sizes[k][0])
            QCOMPARE(img.width(), sizes[k][0]);
        if (sizes[k][1])
            QCOMPARE(img.height(), sizes[k][1]);
    }
    QVERIFY(!QImage(kikbb().absoluteFilePath(QStringLiteral("empty_photo.jpg"))).isNull());
}

void tst_BubbleStyle::styleSheetNamesPresentFiles()
{
    QFile css(kikbb().absoluteFilePath(QStringLiteral("style.css")));
    QVERIFY(css.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(css.readAll());
    QStringList named;
    // Captures what stands between the parentheses unchanged. Quotes around a name would become
    // part of it, and the file lookup below would then fail, so the sheet has to write its names
    // bare.
    const QRegularExpression url(QStringLiteral("url\\(([^)]+)\\)"));
    for (auto it = url.globalMatch(text); it.hasNext();)
        named.append(it.next().captured(1));
    // Two sets of nine cells make 18. Repeated names are counted too, so a further rule with a
    // picture of its own, or one used twice, changes this number.
    QCOMPARE(named.size(), 18);
    // Names are looked up relative to kikbb, just as a browser resolves them relative to the
    // folder of the style sheet.
    for (const QString& n : std::as_const(named))
        QVERIFY2(kikbb().exists(n), qPrintable(n));
    // Every class of the bubbles is styled.
    for (const char* cls :
        { ".dt", ".bb1", ".bb2", ".bb_bg", ".top_left", ".top_middle", ".top_right", ".middle_left", ".middle_middle",
            ".middle_right", ".bottom_left", ".bottom_middle", ".bottom_right", ".handle", ".clear" })
        QVERIFY2(text.contains(QLatin1String(cls)), cls);
}

// Makes the asynchronous runJavaScript look like a plain call: the callback stores the answer and
// sets done, while qWaitFor keeps the event loop turning so that the callback can arrive. After 20
// seconds without an answer it warns and returns an invalid QVariant, which callers see as an
// empty string or 0, so their comparison fails or is tried again.
QVariant tst_BubbleStyle::js(QWebEnginePage& page, const QString& script)
{
    QVariant result;
    bool done = false;
    page.runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 20000))
        qWarning("script did not answer: %s", qPrintable(script));
    return result;
}

// Lays out four messages in a 420 pixel wide view, alternating received and sent. The last one is
// a photo whose preview file is absent, which brings the placeholder picture into the page.
void tst_BubbleStyle::pageLayout()
{
    KikData data;
    auto* peer = new _KikUser;
    peer->display_name = QStringLiteral("Bob");
    data.p()->users.insert(1, peer);
    auto* chat = new _KikChat;
    chat->user = peer;
    data.p()->chats.insert(1, chat);
    QString body;
    const char* texts[] = { "Hi there!",
        "Hello Bob, this one is a longer message that should wrap onto a second line "
        "inside its bubble when the page is narrow enough.",
        "Short", "" };
    for (int i = 0; i < 4; ++i) {
        auto* m = new _KikMessage;
        data.p()->messages.insert(i + 1, m);
        m->chat = chat;
        // Messages 0 and 2 are received, 1 and 3 sent. The long text is therefore the first .bb2
        // of the page, which the width check at the end relies on.
        m->was_me = i % 2 == 1;
        // The photo message gets no body, so the empty fourth text only fills its place in the
        // array.
        if (i == 3) {
            m->app_id = QStringLiteral("com.kik.ext.camera");
            m->preview_path = QStringLiteral("/nonexistent/preview.jpg");
        } else {
            m->body = QString::fromLatin1(texts[i]);
        }
        // The date line is put in by hand between the first and second bubble, since the fragments
        // are joined here without an exporter.
        if (i == 1)
            body += QStringLiteral("<div class=\"dt\">04 Mar 2021 @ 03:07 PM</div>");
        body += showMessage(m);
    }
    const QString html = QStringLiteral(
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" /><title>Bubble</title>"
        "<link href=\"kikbb/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>%1</body></html>")
                             .arg(body);

    QWebEngineView view;
    view.resize(420, 360);
    view.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    view.show();
    // The spy has to exist before setHtml, or a load that ends quickly would go unnoticed and the
    // wait would run out.
    QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
    // The base URL ends in a slash so that kikbb/style.css resolves inside the application folder.
    // Without the slash the last folder name would be dropped from the path.
    view.setHtml(html, QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QLatin1Char('/')));
    QTRY_VERIFY_WITH_TIMEOUT(loaded.count() == 1, 30000);
    QVERIFY(loaded.first().first().toBool());
    QWebEnginePage& page = *view.page();

    // The style sheet applies: received bubbles float left, sent ones right,
    // each background cell has its picture at the border's size.
    QTRY_COMPARE_WITH_TIMEOUT(
        js(page, QStringLiteral("getComputedStyle(document.querySelector('.bb1')).cssFloat")).toString(),
        QStringLiteral("left"), 10000);
    // A plain comparison is enough from here on, because the retried one above has already waited
    // until the style sheet is in force.
    QCOMPARE(js(page, QStringLiteral("getComputedStyle(document.querySelector('.bb2')).cssFloat")).toString(),
        QStringLiteral("right"));
    // 19 is the right border of the sent set and 11, below, the top border of the received set,
    // the same numbers as in pictureSizes_data.
    QCOMPARE(
        js(page, QStringLiteral("document.querySelector('.bb2 .bottom_right').getBoundingClientRect().width")).toInt(),
        19);
    QCOMPARE(
        js(page, QStringLiteral("document.querySelector('.bb1 .top_left').getBoundingClientRect().height")).toInt(),
        11);
    // Every picture of the page loads: the bubbles' cells and the placeholder.
    const QString allLoaded
        = QStringLiteral("(function(){var urls={};document.querySelectorAll('.bb_bg').forEach(function(e){"
                         "urls[getComputedStyle(e).backgroundImage]=1;});var imgs=document.images;var ok=0;"
                         "for(var i=0;i<imgs.length;++i) if(imgs[i].complete&&imgs[i].naturalWidth>0) ++ok;"
                         "return Object.keys(urls).length+'/'+ok+'/'+imgs.length;})()");
    // The answer reads distinct cell backgrounds, loaded images, all images. Eighteen backgrounds
    // are both sets complete, and 1/1 means that the only img element, the photo's placeholder,
    // was decoded. It is retried because pictures may arrive after the style sheet.
    QTRY_COMPARE_WITH_TIMEOUT(js(page, allLoaded).toString(), QStringLiteral("18/1/1"), 10000);
    // The long text wraps inside its bubble, which stays within the page.
    const double width
        = js(page, QStringLiteral("document.querySelectorAll('.bb2')[0].getBoundingClientRect().right")).toDouble();
    QVERIFY(width <= 420);

    QVERIFY(TestTools::waitForSteadyFrame(&view));
    const QString shots = qEnvironmentVariable("VM_BINARY_DIR") + QStringLiteral("/screenshots");
    // The variable is tested before mkpath runs. When it is unset, shots is just "/screenshots",
    // and the short circuit keeps that folder from being created at the root.
    if (!qEnvironmentVariableIsEmpty("VM_BINARY_DIR") && QDir().mkpath(shots))
        view.grab().save(shots + QStringLiteral("/bubble_style.png"));
}

// A page of the HTML export, with its "files" beside it, lays out the same way.
void tst_BubbleStyle::exportedPage()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QVERIFY(QDir().mkpath(out.filePath(QStringLiteral("files"))));
    // The pictures and the style sheet are copied flat into "files". QFile::copy refuses to
    // overwrite, which does not matter here because the temporary folder starts out empty.
    for (const QString& name : kikbb().entryList(QDir::Files))
        QVERIFY(QFile::copy(kikbb().absoluteFilePath(name), out.filePath(QStringLiteral("files/") + name)));
    KikData data;
    auto* peer = new _KikUser;
    peer->display_name = QStringLiteral("Bob");
    data.p()->users.insert(1, peer);
    auto* chat = new _KikChat;
    chat->user = peer;
    data.p()->chats.insert(1, chat);
    {
        // The inner block ends the exporter's life before the view opens Bob.html, so the page is
        // read only once writing is over.
        ExportMessagesHtml page(QDir(out.path()), QStringLiteral("Bob.html"));
        page.init();
        for (int i = 0; i < 3; ++i) {
            auto* m = new _KikMessage;
            data.p()->messages.insert(i + 1, m);
            m->chat = chat;
            m->was_me = i == 1;
            // The first time is 15:07:59 UTC on 4 March 2021, and steps of 90 seconds give
            // 15:09:29 and 15:10:59. No two messages share a minute, which is why three date lines
            // are expected below.
            m->ts = QDateTime::fromSecsSinceEpoch(1614870479 + i * 90, Qt::UTC);
            // The ampersand and angle brackets send characters with a meaning in HTML through the
            // export.
            m->body = QStringLiteral("Exported message number %1 & <its> text").arg(i + 1);
            page.write(*m);
        }
        page.uninit();
    }

    QWebEngineView view;
    view.resize(420, 300);
    view.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    view.show();
    QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
    view.load(QUrl::fromLocalFile(out.filePath(QStringLiteral("Bob.html"))));
    QTRY_VERIFY_WITH_TIMEOUT(loaded.count() == 1, 30000);
    QVERIFY(loaded.first().first().toBool());
    QWebEnginePage& page = *view.page();
    // Messages 0 and 2 are received, which gives two .bb1 bubbles, and the one between them is the
    // sent .bb2.
    QTRY_COMPARE_WITH_TIMEOUT(js(page, QStringLiteral("document.querySelectorAll('.bb1').length")).toInt(), 2, 10000);
    QCOMPARE(js(page, QStringLiteral("getComputedStyle(document.querySelector('.bb2')).cssFloat")).toString(),
        QStringLiteral("right"));
    QCOMPARE(js(page, QStringLiteral("document.querySelectorAll('.dt').length")).toInt(), 3);
    // 14 is the left border of the received set, so this also shows that the pictures and the
    // style sheet were found under "files".
    QCOMPARE(
        js(page, QStringLiteral("document.querySelector('.bb1 .top_left').getBoundingClientRect().width")).toInt(), 14);

    QVERIFY(TestTools::waitForSteadyFrame(&view));
    const QString shots = qEnvironmentVariable("VM_BINARY_DIR") + QStringLiteral("/screenshots");
    if (!qEnvironmentVariableIsEmpty("VM_BINARY_DIR") && QDir().mkpath(shots))
        view.grab().save(shots + QStringLiteral("/export_page.png"));
}

// Builds a page with one received message, waits for it to load, locates the text after "brother "
// and grabs the view. A null image reports a failure at any of these steps, and tail is written
// only once the text has been found, so callers must test the image before using the rectangle.
QImage tst_BubbleStyle::drawOneBubble(const QString& text, QRect* tail)
{
    KikData data;
    auto* peer = new _KikUser;
    peer->display_name = QStringLiteral("Bob");
    data.p()->users.insert(1, peer);
    auto* chat = new _KikChat;
    chat->user = peer;
    data.p()->chats.insert(1, chat);
    auto* m = new _KikMessage;
    data.p()->messages.insert(1, m);
    m->chat = chat;
    m->body = text;
    const QString html = QStringLiteral(
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" /><title>Bubble</title>"
        "<link href=\"kikbb/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>%1</body></html>")
                             .arg(showMessage(m));

    QWebEngineView view;
    view.resize(420, 160);
    view.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    view.show();
    QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
    view.setHtml(html, QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QLatin1Char('/')));
    if (!QTest::qWaitFor([&loaded] { return loaded.count() == 1; }, 30000) || !loaded.first().first().toBool())
        return QImage();
    // The rectangle of the body's text after "brother ", from a range over
    // the text node that holds it.
    const QString where = QStringLiteral(
        "(function(){var w=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT);var n;"
        "while((n=w.nextNode())){var i=n.data.indexOf('brother ');if(i<0)continue;var r=document.createRange();"
        "r.setStart(n,i+8);r.setEnd(n,n.data.length);var b=r.getBoundingClientRect();"
        "return [Math.floor(b.left),Math.floor(b.top),Math.ceil(b.width),Math.ceil(b.height)].join(' ');}"
        "return '';})()");
    QStringList at;
    // Splitting an empty answer gives a list of one element, so the size test keeps polling until
    // the text is there, and the width test until it has been laid out.
    if (!QTest::qWaitFor(
            [&] {
                at = js(*view.page(), where).toString().split(QLatin1Char(' '));
                return at.size() == 4 && at[2].toInt() > 0;
            },
            10000))
        return QImage();
    *tail = QRect(at[0].toInt(), at[1].toInt(), at[2].toInt(), at[3].toInt());
    if (!TestTools::waitForSteadyFrame(&view))
        return QImage();
    return view.grab().toImage();
}

void tst_BubbleStyle::emojiDrawnWithAGlyph_data()
{
    QTest::addColumn<QString>("emoji");
    QTest::addColumn<QString>("shot"); // the screenshot's name
    // The only row with two code points, a base emoji and a modifier, so its comparison page shows
    // two U+FFFF characters where the other rows show one.
    QTest::newRow("thumbs up, skin tone") << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBE") // U+1F44D U+1F3FE
                                          << QStringLiteral("bubble_emoji");
    // Emoji that the text font (DejaVu Sans) has glyphs of its own for.
    QTest::newRow("smiling face") << QString::fromUtf8("\xF0\x9F\x98\x8A") // U+1F60A
                                  << QStringLiteral("bubble_emoji_smiling");
    QTest::newRow("grinning face") << QString::fromUtf8("\xF0\x9F\x98\x80") // U+1F600
                                   << QStringLiteral("bubble_emoji_grinning");
    QTest::newRow("tears of joy") << QString::fromUtf8("\xF0\x9F\x98\x82") // U+1F602
                                  << QStringLiteral("bubble_emoji_joy");
}

// With the emoji server unset, emoji reach the page as characters: a colour
// emoji font draws them (the install script brings one), also where the text
// font has a glyph of its own, and a character without any font is an empty
// box.
void tst_BubbleStyle::emojiDrawnWithAGlyph()
{
    QFETCH(QString, emoji);
    QFETCH(QString, shot);
    QRect emojiRect, boxRect;
    const QImage drawn = drawOneBubble(QStringLiteral("Yo brother ") + emoji, &emojiRect);
    // The same page with each character replaced by U+FFFF, which no font draws.
    const QList<uint> codePoints = emoji.toUcs4();
    // Counted in code points, not in UTF-16 units: the thumbs up with its skin tone takes four
    // units but is replaced by two characters.
    const QImage boxes
        = drawOneBubble(QStringLiteral("Yo brother ") + QString(codePoints.size(), QChar(0xFFFF)), &boxRect);
    QVERIFY(!drawn.isNull() && !boxes.isNull());
    const QString shots = qEnvironmentVariable("VM_BINARY_DIR") + QStringLiteral("/screenshots");
    if (!qEnvironmentVariableIsEmpty("VM_BINARY_DIR") && QDir().mkpath(shots)) {
        drawn.save(shots + QLatin1Char('/') + shot + QStringLiteral(".png"));
        boxes.save(shots + QLatin1Char('/') + shot + QStringLiteral("_missing.png"));
    }

    // A colour glyph: pixels of a clear hue where the emoji stands; a box of
    // a missing glyph, and an outline glyph of the text font, are drawn in the
    // text's own dark grey.
    auto colourful = [](const QImage& image, const QRect& rect) {
        int n = 0;
        // Clipping keeps pixelColor inside the image. If nothing overlaps, the rectangle is empty
        // and both loops are skipped, giving 0.
        const QRect r = rect.intersected(image.rect());
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.hsvSaturation() > 100 && c.value() > 80)
                    ++n;
            }
        }
        return n;
    };
    // Only the first code point is asked for, in hexadecimal, so the thumbs up gives
    // ":charset=1f44d". The answer of fc-list is not tested and merely tells in the failure
    // message which fonts were available.
    const QString charset = QStringLiteral(":charset=%1").arg(codePoints.first(), 0, 16);
    const TestTools::ProcessResult fc
        = TestTools::run(QStringLiteral("fc-list"), { charset, QStringLiteral("family") }, QByteArray(), 10000);
    const QString fonts = QStringLiteral("fonts for %1: \"%2\"").arg(charset, QString::fromUtf8(fc.out).trimmed());
    const int coloured = colourful(drawn, emojiRect);
    QVERIFY2(coloured >= 20, qPrintable(QStringLiteral("%1 colour pixels; %2").arg(coloured).arg(fonts)));
    // The counterpart of the check above: the same measure must find nothing on the page of boxes,
    // which shows that the colour comes from the emoji and not from the bubble behind it.
    QCOMPARE(colourful(boxes, boxRect), 0);
    QVERIFY(drawn.copy(emojiRect) != boxes.copy(boxRect));
}

// Creates the application object that the views and kikbb() need, then runs the slots. The moc
// include has to follow the class, because Q_OBJECT stands in a source file.
QTEST_MAIN(tst_BubbleStyle)
#include "tst_BubbleStyle.moc"
