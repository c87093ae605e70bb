/*
 * Prints chat messages to PDF files and reads the pages back, both as text and as pictures, to
 * check layout, date lines, page breaks, dialogs and failures. A test fills a ChatFixture with
 * messages and sends them either straight through the PDF exporter or through the print preview,
 * whose dialogs are answered by queued replies. Positions are checked by searching the rasterised
 * pages for known colours and comparing them with the page geometry measured once in initTestCase.
 * All tests share that geometry and one temporary folder, so nothing can be measured before
 * initTestCase has run. Preview tests must queue their answers before calling printMMS, because
 * the modal windows are dealt with inside that call.
 */
#include "foundation/TestSwitches.h"
#include "presentation/KikMsgPrinter.h"

#include "foundation/FileDialogs.h"
#include "foundation/Tips.h"
#include "presentation/BubblePainter.h"
#include "presentation/ExportMessagesPdf.h"
#include "resources/Catalogue.h"
#include "tests/presentation/PrintTestSupport.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <signal.h>
#include <sys/resource.h>

using namespace PrintTest;
using Kind = ModalWatcher::Kind;
using TestTools::readFile;
using TestTools::snapshot;

namespace {

// The pictures this test puts in its own kikbb folder: one colour per set, so
// that a bubble on a page is found by its colour.
const QColor kReceived(30, 90, 200);
const QColor kSent(40, 170, 60);
// Goes into empty_photo.jpg, which bubblesOnThePage expects in place of a preview the printer does
// not read. JPEG does not keep colours exactly, so the search for it allows a tolerance.
const QColor kPlaceholder(200, 40, 160);
const QColor kPicture(250, 200, 0);
// Both sides are below 200, the size from which pictureSizes expects scaling down, so the
// placeholder must appear on the page at exactly this size.
const QSize kPlaceholderSize(120, 90);

// A 1 x 1 GIF: a picture format the printer does not try.
const QByteArray kGif = QByteArray::fromHex("4749463839610100010080000000ff000000002c00000000010001000002024401003b");

// A printer set up as the PDF exporter sets up its own.
void setUpPdfPrinter(QPrinter& printer, const QString& path)
{
    // These settings have to match the exporter's: the geometry measured on a printer set up here
    // is compared with pages that ExportMessagesPdf writes.
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
}

// The PDF exporter's file of the messages, in the order given.
void printToPdf(const QList<_KikMessage*>& messages, const QString& path)
{
    // The tests open the file as soon as this function returns, so uninit has to come after the
    // last write and before the return.
    ExportMessagesPdf exporter(path);
    exporter.init();
    for (_KikMessage* m : messages)
        exporter.write(*m);
    exporter.uninit();
}

// Where the page painter's content lies on a page rasterised at the
// printer's resolution, and that resolution.
struct PageGeometry
{
    // In device pixels, counted from the corner of the paper and not from the corner of the
    // printable area, because the rasterised pages include the margins.
    QRect content;
    // Stays 0 until pageGeometry has asked a printer; initTestCase refuses to go on with 0, as
    // scaledPages would then rasterise at no resolution.
    int dpi = 0;
};

// Starts a real print job on a throwaway file and reads the rectangle the page painter works out
// for itself, so the tests follow its layout and do not repeat the calculation.
PageGeometry pageGeometry()
{
    // Declared first and so destroyed last: the folder outlives the printer that writes into it.
    QTemporaryDir dir;
    QPrinter printer(QPrinter::ScreenResolution);
    setUpPdfPrinter(printer, dir.filePath(QStringLiteral("g.pdf")));
    KikMsgPrinterPrivacy pages;
    pages.reset(&printer);
    PageGeometry g;
    // The painter's origin is the corner of the printable area. Adding that corner's position on
    // the paper gives sheet coordinates: with margins of 27 pixels, a content rectangle at 0,0 is
    // found at 27,27 on the raster.
    g.content = pages.contentRect.translated(printer.pageRect(QPrinter::DevicePixel).topLeft().toPoint());
    g.dpi = printer.resolution();
    pages.end();
    return g;
}

// Layout is measured on pages rasterised at a multiple of the printer's
// resolution, so that one device pixel is kScale raster pixels and the
// rasteriser's rounding at an edge cannot change a measured size.
constexpr int kScale = 4;

// A rectangle on a page rasterised at kScale, in device pixels.
QRect toDevice(const QRect& r)
{
    // A colour that was not found comes as a null rectangle and must stay null, since callers test
    // isNull to learn that something is missing.
    if (r.isNull())
        return r;
    // QRect's right() is the last pixel inside, so 1 is added to get the edge before dividing. For
    // example left 41 and right 200 give 10.25 and 50.25, rounded to 10 and 50: a width of 40
    // device pixels.
    const int x0 = qRound(r.left() / double(kScale)), x1 = qRound((r.right() + 1) / double(kScale));
    const int y0 = qRound(r.top() / double(kScale)), y1 = qRound((r.bottom() + 1) / double(kScale));
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

// Finds the one rectangle round all pixels of a colour, so two bubbles of the same colour come
// back as a single area. Both the result and the optional search area are in device pixels, while
// the page itself must be rasterised at kScale.
QRect deviceBounds(const QImage& page, const QColor& colour, int tolerance = 0, const QRect& within = QRect())
{
    // The search area is scaled up to raster pixels: 10,20 with size 30 x 40 becomes 40,80 with
    // size 120 x 160. A null area is passed on as it is and sets no limit.
    const QRect w = within.isNull()
        ? within
        : QRect(within.x() * kScale, within.y() * kScale, within.width() * kScale, within.height() * kScale);
    return toDevice(boundsOf(page, colour, tolerance, w));
}

// Finds the preview's print button by its label, translated with the same context and key as Qt's
// own dialog, so the match holds in the language installed at the time.
QAction* printAction(QWidget* preview)
{
    for (QAction* a : preview->findChildren<QAction*>()) {
        if (a->text() == QCoreApplication::translate("QPrintPreviewDialog", "Print"))
            return a;
    }
    // No action bears the label; previewEmptyList checks for this before it triggers anything.
    return nullptr;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, with initTestCase before all
// others and cleanup after each test function or data row.
class tst_KikMsgPrinter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void pageSetup();
    // A slot whose name ends in _data is not a test of its own: Qt Test calls it first to fill a
    // table, then runs the slot of the same name without the ending once for each row.
    void dateLineRule_data();
    void dateLineRule();
    void pageNumbers();
    void bubblesOnThePage();
    void pictureSizes_data();
    void pictureSizes();
    void textBubbles();
    void wordsAreText_data();
    void wordsAreText();
    void wordsWhereComposed();
    void pageBreaks();
    void paintingThatCannotBegin();
    void previewEmptyList();
    void previewRepaintsIdentically();
    void printFromPreview();
    void printOverAnExistingFile_data();
    void printOverAnExistingFile();
    void printOntoFullDisk_data();
    void printOntoFullDisk();

private:
    // The name is all that tells one test's file from another's in the shared folder. Rows of one
    // data-driven test use the same name and so print to the same path in turn.
    QString pdfPath(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".pdf")); }
    // Pages for deviceBounds: a printer at 96 dpi is rasterised at 384, which makes every device
    // pixel a block of 4 x 4. Pages for pixel comparisons or screenshots are taken at m_page.dpi
    // instead.
    QList<QImage> scaledPages(const QString& pdf) const { return pdfPages(pdf, m_page.dpi * kScale); }
    // Removed with everything in it when the test object is destroyed.
    QTemporaryDir m_dir;
    PageGeometry m_page;
};

void tst_KikMsgPrinter::initTestCase()
{
    // The tests compare English dates, window titles and box texts, so the catalogue must be in
    // place before anything is printed.
    QVERIFY(installEnglishCatalogue(qApp));
    // The pages are read back with the poppler tools. Skipping here skips the whole test class,
    // not just this function.
    if (!havePoppler())
        QSKIP("poppler-utils are not installed (scripts/install-deps.sh installs them)");
    // The bubble pictures have to stand in the kikbb folder before the first page is painted,
    // otherwise the colour searches find nothing.
    const QString kikbb = writeColourBubbles(kReceived, kSent);
    QVERIFY(!kikbb.isEmpty());
    QVERIFY(writeSolidPicture(QDir(kikbb).filePath(QStringLiteral("empty_photo.jpg")), kPlaceholderSize, kPlaceholder));
    m_page = pageGeometry();
    QVERIFY(m_page.dpi > 0);
    // A4 is 595 points wide, less 20 points on either side 555, which makes 740 pixels at 96 dpi.
    // A far smaller figure would leave the positions checked below without meaning.
    QVERIFY(m_page.content.width() > 600);
}

// A file dialog's answer a failed test left unused goes with it.
void tst_KikMsgPrinter::cleanup() { TestSwitches::reset(); }

// The shortest print there is, one message on one page, checked for paper and orientation in what
// pdfinfo reports.
void tst_KikMsgPrinter::pageSetup()
{
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    f.text(chat, utc(2021, 3, 4, 15, 7, 59), QStringLiteral("Hello"), false);
    const QString pdf = pdfPath(QStringLiteral("setup"));
    printToPdf(f.messages, pdf);

    const QMap<QString, QString> info = pdfInfo(pdf);
    QCOMPARE(info.value(QStringLiteral("Pages")), QStringLiteral("1"));
    QVERIFY2(info.value(QStringLiteral("Page size")).contains(QLatin1String("(A4)")),
        qPrintable(info.value(QStringLiteral("Page size"))));
    QCOMPARE(info.value(QStringLiteral("Page rot")), QStringLiteral("0"));
    // Portrait: taller than wide.
    const QStringList size = info.value(QStringLiteral("Page size")).split(QLatin1Char(' '));
    // The value reads like "595 x 842 pts (A4)", so part 0 is the width and part 2 the height. The
    // size check comes first because at() must not go past the end of the list.
    QVERIFY(size.size() > 3 && size.at(0).toDouble() < size.at(2).toDouble());
}

// Each row gives the times of messages in printing order and the date lines expected above them. A
// line is due when a message's minute differs from that of the message before it.
void tst_KikMsgPrinter::dateLineRule_data()
{
    QTest::addColumn<QList<QDateTime>>("times");
    QTest::addColumn<QStringList>("dates");

    // The clock has twelve hours and the seconds are dropped, not rounded: 15:07:59 gives 03:07
    // PM.
    QTest::newRow("format") << QList<QDateTime> { utc(2021, 3, 4, 15, 7, 59) }
                            << QStringList { QStringLiteral("04 Mar 2021 @ 03:07 PM") };
    // Hour 0 is written as 12 AM, not as 00.
    QTest::newRow("morning") << QList<QDateTime> { utc(2019, 12, 31, 0, 5, 0) }
                             << QStringList { QStringLiteral("31 Dec 2019 @ 12:05 AM") };
    // Thirty seconds after the epoch is minute 0, and there no line is expected: the first message
    // is held against minute 0 as if one had come before it.
    QTest::newRow("first message in minute 0") << QList<QDateTime> { utc(1970, 1, 1, 0, 0, 30) } << QStringList {};
    // Sixty seconds after the epoch is minute 1, which differs from 0, so only the second message
    // brings a date line.
    QTest::newRow("minute 0, then another") << QList<QDateTime> { utc(1970, 1, 1, 0, 0, 30), utc(1970, 1, 1, 0, 1, 0) }
                                            << QStringList { QStringLiteral("01 Jan 1970 @ 12:01 AM") };
    QTest::newRow("three in one minute") << QList<QDateTime> { utc(2022, 5, 6, 7, 8, 0), utc(2022, 5, 6, 7, 8, 30),
        utc(2022, 5, 6, 7, 8, 59) } << QStringList { QStringLiteral("06 May 2022 @ 07:08 AM") };
    // The comparison is with the previous message alone, not with all minutes seen so far, so
    // going back to 07:08 prints that date a second time.
    QTest::newRow("minutes A, B, A") << QList<QDateTime> { utc(2022, 5, 6, 7, 8, 0), utc(2022, 5, 6, 7, 9, 0),
        utc(2022, 5, 6, 7, 8, 10) }
                                     << QStringList { QStringLiteral("06 May 2022 @ 07:08 AM"),
                                            QStringLiteral("06 May 2022 @ 07:09 AM"),
                                            QStringLiteral("06 May 2022 @ 07:08 AM") };
}

void tst_KikMsgPrinter::dateLineRule()
{
    QFETCH(QList<QDateTime>, times);
    QFETCH(QStringList, dates);

    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    for (const QDateTime& t : times)
        f.text(chat, t, QStringLiteral("x"), false);
    const QString pdf = pdfPath(QStringLiteral("dates"));
    // The page painter prints in the order given; the preview sorts first.
    printToPdf(f.messages, pdf);

    QCOMPARE(dateLines(pdfText(pdf)), dates);
}

void tst_KikMsgPrinter::pageNumbers()
{
    // Enough text bubbles for three pages, each message in a minute of its own.
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    // Forty messages fit into the minutes 0 to 39 of one hour. Each brings its own date line,
    // which helps to fill the pages, and the sides alternate.
    for (int i = 0; i < 40; ++i)
        f.text(chat, utc(2022, 1, 1, 10, i, 0), QStringLiteral("line one\nline two"), i % 2 == 0);
    const QString pdf = pdfPath(QStringLiteral("numbers"));
    printToPdf(f.messages, pdf);

    const int pages = pdfInfo(pdf).value(QStringLiteral("Pages")).toInt();
    // The checks below need a page in the middle as well as a first and a last one; the screenshot
    // takes the second.
    QVERIFY2(pages >= 3, qPrintable(QString::number(pages)));
    const QStringList texts = pageTexts(pdf);
    QCOMPARE(texts.size(), pages);
    // Rasterised at the printer's own resolution, so the pixels can be compared with
    // m_page.content without going through toDevice.
    const QList<QImage> images = pdfPages(pdf, m_page.dpi);
    QCOMPARE(images.size(), pages);
    for (int i = 0; i < pages; ++i) {
        // The page's number is its last text, under the content, at the right.
        const QStringList words = texts.at(i).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        QCOMPARE(words.last(), QString::number(i + 1));
        const QRect number = boundsOf(images.at(i), PAGE_NUMBER_COLOR);
        QVERIFY2(!number.isNull(), qPrintable(QStringLiteral("page %1").arg(i + 1)));
        // The number has a narrow band under the content: if the content's last row is 1000, its
        // pixels must lie in the rows 1003 to 1020. Sideways its right end may stop at most 10
        // pixels short of the content's last column.
        QVERIFY(number.top() > m_page.content.bottom() + 2);
        QVERIFY(number.bottom() <= m_page.content.bottom() + 2 + 18);
        QVERIFY(number.right() <= m_page.content.right());
        QVERIFY(number.right() >= m_page.content.right() - 10);
        // Every page number is drawn alike: the same height in pixels.
        if (i > 0)
            QCOMPARE(number.height(), boundsOf(images.at(0), PAGE_NUMBER_COLOR).height());
    }
    saveScreenshot(images.at(1), QStringLiteral("tst_KikMsgPrinter-page2"));
}

// Three messages of the same minute fit on one page: a received text with a sender, a sent text,
// and a received picture in a format the printer passes over.
void tst_KikMsgPrinter::bubblesOnThePage()
{
    const QString gif = m_dir.filePath(QStringLiteral("preview.gif"));
    {
        // The enclosing block destroys the file object, which closes it and writes the bytes out
        // before QImage reads them below.
        QFile file(gif);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kGif);
    }
    QVERIFY(!QImage(gif).isNull()); // a real GIF, which Qt could read

    ChatFixture f;
    _KikUser* group = f.user(QStringLiteral("Friends"), QStringLiteral("g_1@groups.kik.com"), true);
    _KikUser* ann = f.user(QStringLiteral("Ann"), QStringLiteral("ann"));
    _KikChat* chat = f.chat(group);
    const QDateTime t = utc(2022, 2, 3, 4, 5, 6);
    f.text(chat, t, QStringLiteral("hello from Ann"), false, ann);
    f.text(chat, t, QStringLiteral("hi there"), true);
    // The third bubble is received as well, so the received colour occurs both above and below the
    // sent bubble.
    f.picture(chat, t, QStringLiteral("com.kik.ext.gif"), gif, false);
    const QString pdf = pdfPath(QStringLiteral("bubbles"));
    printToPdf(f.messages, pdf);

    saveScreenshot(pdfPages(pdf, m_page.dpi).value(0), QStringLiteral("tst_KikMsgPrinter-bubbles"));
    const QList<QImage> pages = scaledPages(pdf);
    QCOMPARE(pages.size(), 1);
    const QImage& page = pages.first();
    const QRect c = m_page.content;

    // The content area: its corners, its centre, and nothing of it outside.
    QCOMPARE(deviceBounds(page, BG_COLOR), c);
    // Each device pixel is sampled in the middle of its raster block, away from edges that the
    // rasteriser may blend: device pixel 26 covers the raster pixels 104 to 107, and 106 is read.
    for (const QPoint& p : { c.topLeft(), c.topRight(), c.bottomLeft(), c.bottomRight(), c.center() }) {
        const QRgb px = page.pixel(p * kScale + QPoint(kScale / 2, kScale / 2));
        QVERIFY2(near(px, BG_COLOR), qPrintable(QColor(px).name()));
    }

    // Received bubbles start at the content's left edge, sent ones end at its right.
    const QRect received = deviceBounds(page, kReceived);
    const QRect sent = deviceBounds(page, kSent);
    QVERIFY(!received.isNull() && !sent.isNull());
    QCOMPARE(received.left(), c.left());
    // The sent bubble's last column is one before the content's last: with c.right() at 760 it
    // ends at 759.
    QCOMPARE(sent.right(), c.right() - 1);
    QVERIFY(sent.left() > c.center().x());
    QVERIFY(received.right() < c.center().x());

    // The sender's name in orange, inside the first received bubble, and only there.
    const QRect name = deviceBounds(page, SENDER_NAME_COLOR, 8);
    QVERIFY2(!name.isNull(), "no sender name");
    // The received rectangle spans both received bubbles, so lying inside it is not enough. That
    // the name ends above the sent bubble is what ties it to the first one.
    QVERIFY(received.contains(name));
    // The padding arrays run top, right, bottom, left, as the sums in pictureSizes show, so index
    // 3 is the left padding.
    QVERIFY(name.left() >= c.left() + BB1_PADDINGS[3]);
    QVERIFY(name.bottom() < sent.top());

    // The GIF preview is printed as the placeholder picture, in a received bubble.
    const QRect placeholder = deviceBounds(page, kPlaceholder, 12);
    QCOMPARE(placeholder.size(), kPlaceholderSize);
    QCOMPARE(placeholder.left(), c.left() + BB1_PADDINGS[3]);
    QVERIFY(placeholder.top() > sent.bottom());
}

// The rule behind the rows: a picture with a side over 200 is shrunk until its longer side is 200,
// keeping its proportions, and smaller ones are never enlarged.
void tst_KikMsgPrinter::pictureSizes_data()
{
    QTest::addColumn<QSize>("file");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QSize>("printed");

    // The width is the longer side: 400 becomes 200, and 300 * 200 / 400 gives 150.
    QTest::newRow("400x300") << QSize(400, 300) << QStringLiteral("jpg") << QSize(200, 150);
    QTest::newRow("300x400") << QSize(300, 400) << QStringLiteral("png") << QSize(150, 200);
    // With equal sides neither is the longer one, and both must still come down from 201 to 200.
    QTest::newRow("201x201 by the height rule") << QSize(201, 201) << QStringLiteral("png") << QSize(200, 200);
    // Exactly 200 is within the limit and is not scaled.
    QTest::newRow("200x120 stays") << QSize(200, 120) << QStringLiteral("png") << QSize(200, 120);
    QTest::newRow("small stays") << QSize(40, 24) << QStringLiteral("jpg") << QSize(40, 24);
}

void tst_KikMsgPrinter::pictureSizes()
{
    QFETCH(QSize, file);
    QFETCH(QString, suffix);
    QFETCH(QSize, printed);

    const QString picture = m_dir.filePath(QStringLiteral("picture.") + suffix);
    QVERIFY(writeSolidPicture(picture, file, kPicture));
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    f.picture(chat, utc(2022, 2, 3, 4, 5, 6), QStringLiteral("com.kik.ext.camera"), picture, true);
    const QString pdf = pdfPath(QStringLiteral("picture"));
    printToPdf(f.messages, pdf);

    const QList<QImage> pages = scaledPages(pdf);
    QCOMPARE(pages.size(), 1);
    // The tolerance is needed for the rows saved as JPEG, whose colours shift a little; PNG keeps
    // them exactly.
    const QRect shown = deviceBounds(pages.first(), kPicture, 12);
    QCOMPARE(shown.size(), printed);
    // Framed by the sent bubble with its paddings, at the right edge.
    const QRect bubble = deviceBounds(pages.first(), kSent);
    QCOMPARE(bubble.right(), m_page.content.right() - 1);
    QCOMPARE(shown.left() - bubble.left(), BB2_PADDINGS[3]);
    QCOMPARE(shown.top() - bubble.top(), BB2_PADDINGS[0]);
    // A bubble is at least 150 wide, so a narrow picture does not set its width. A picture of 200
    // does: the bubble is then 200 plus the left and right paddings.
    QCOMPARE(bubble.width(), std::max(150, printed.width() + BB2_PADDINGS[1] + BB2_PADDINGS[3]));
    QCOMPARE(bubble.height(), printed.height() + BB2_PADDINGS[0] + BB2_PADDINGS[2]);
}

void tst_KikMsgPrinter::textBubbles()
{
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    const QDateTime t = utc(2022, 2, 3, 4, 5, 6);
    // A text of nothing but blanks and line breaks gets no bubble, and neither does the picture
    // without a file after it.
    f.text(chat, t, QStringLiteral(" \n \n  "), false);
    f.picture(chat, t, QStringLiteral("com.kik.ext.camera"), QString(), false); // no preview: nothing
    const QString blank = pdfPath(QStringLiteral("blank"));
    printToPdf(f.messages, blank);
    QList<QImage> pages = scaledPages(blank);
    QCOMPARE(pages.size(), 1);
    QCOMPARE(countOf(pages.first(), kReceived), 0);
    // The date line is still printed, although no bubble follows it, and only once because both
    // messages share a minute.
    QCOMPARE(dateLines(pdfText(blank)).size(), 1);

    // Added to the same fixture, so all three messages are printed again. The first two leave no
    // bubble, which makes the received colour belong to this one alone.
    f.text(chat, t, QStringLiteral("x"), false);
    const QString one = pdfPath(QStringLiteral("one"));
    printToPdf(f.messages, one);
    pages = scaledPages(one);
    QCOMPARE(pages.size(), 1);
    const QRect bubble = deviceBounds(pages.first(), kReceived);
    // One letter needs far less room, so this is the least width of a bubble.
    QCOMPARE(bubble.width(), 150);
    QCOMPARE(bubble.left(), m_page.content.left());
}

// The rows differ in whether the chat is a group, which decides if names are printed, and in the
// count, which decides if the words run over a page break.
void tst_KikMsgPrinter::wordsAreText_data()
{
    QTest::addColumn<bool>("group");
    QTest::addColumn<int>("count");
    QTest::newRow("a person, one page") << false << 6;
    QTest::newRow("a group, one page") << true << 6;
    QTest::newRow("a group, several pages") << true << 60;
}

void tst_KikMsgPrinter::wordsAreText()
{
    // Sender names and message texts are words of the PDF, in the order of the
    // messages, whether sent or received and on whatever page.
    QFETCH(bool, group);
    QFETCH(int, count);
    ChatFixture f;
    _KikUser* ann = f.user(QStringLiteral("Ann Lee"), QStringLiteral("ann"));
    _KikUser* cal = f.user(QStringLiteral("Cal Orr"), QStringLiteral("cal"));
    _KikChat* chat
        = f.chat(group ? f.user(QStringLiteral("Friends"), QStringLiteral("g_3@groups.kik.com"), true) : ann);
    QStringList expected;
    for (int i = 0; i < count; ++i) {
        // The messages go round in threes: index 0 is from Ann, 1 from Cal and 2 is sent, then it
        // starts again.
        const bool sent = i % 3 == 2;
        // A null sender stands for a sent message or a chat with one person; in both cases no name
        // is expected.
        _KikUser* sender = sent || !group ? nullptr : (i % 3 == 0 ? ann : cal);
        // Both places of %1 are filled, so message 5 reads "word5 second5" and no two messages are
        // alike.
        const QString body = QStringLiteral("word%1 second%1").arg(i);
        // Thirty seconds apart puts two messages into each minute. Even the 60th, at 10:29:30,
        // comes before the card at 12:00, so the list is in time order.
        f.text(chat, utc(2022, 1, 1, 10, 0, 0).addSecs(i * 30), body, sent, sender);
        // In a group of 60 messages Ann sends the indices 0, 3, up to 57, so her name is expected
        // 20 times; with 6 messages it is twice. The count near the end relies on this.
        if (sender)
            expected << sender->display_name;
        expected << body;
    }
    // A card with a picture and a title: the name on both bubbles, the title as text.
    const QString picture = m_dir.filePath(QStringLiteral("card.png"));
    QVERIFY(writeSolidPicture(picture, QSize(60, 40), kPicture));
    _KikMessage* card = f.picture(
        chat, utc(2022, 1, 1, 12, 0, 0), QStringLiteral("com.kik.cards"), picture, false, group ? cal : nullptr);
    card->sub_app_id = QStringLiteral("Viral Videos");
    // The title is set on the message after the fixture has made it and before printing, and it
    // becomes a bubble of its own beside the picture's.
    card->attachment.insert(QStringLiteral("string:title"), QStringLiteral("Funny cats"));
    if (group)
        expected << QStringLiteral("Cal Orr") << QStringLiteral("Cal Orr");
    expected << QStringLiteral("Funny cats");

    const QString pdf = pdfPath(QStringLiteral("words"));
    printToPdf(f.messages, pdf);
    const QString text = pdfText(pdf);
    QString missing;
    QVERIFY2(holdsInOrder(text, expected, &missing), qPrintable(missing + QStringLiteral(" in:\n") + text));
    // Only the names of received group messages are printed.
    QCOMPARE(text.count(QLatin1String("Ann Lee")), group ? expected.count(QStringLiteral("Ann Lee")) : 0);
    const int pages = pdfInfo(pdf).value(QStringLiteral("Pages")).toInt();
    // Only the row of 60 messages has to reach a second page; the short rows may end on the first.
    QVERIFY(count < 60 || pages >= 2);
    saveScreenshot(pdfPages(pdf, m_page.dpi).value(0),
        QStringLiteral("tst_KikMsgPrinter-words-%1-%2")
            .arg(group ? QStringLiteral("group") : QStringLiteral("person"))
            .arg(count));
}

void tst_KikMsgPrinter::wordsWhereComposed()
{
    // Each word stands in its bubble where the bubble's own layout puts it:
    // the text at the bubble's paddings, below the sender's name.
    ChatFixture f;
    _KikUser* ann = f.user(QStringLiteral("Ann"), QStringLiteral("ann"));
    _KikChat* chat = f.chat(f.user(QStringLiteral("Friends"), QStringLiteral("g_4@groups.kik.com"), true));
    const QDateTime t = utc(2022, 2, 3, 4, 5, 6);
    f.text(chat, t, QStringLiteral("Received"), false, ann);
    f.text(chat, t, QStringLiteral("Sent"), true);
    const QString pdf = pdfPath(QStringLiteral("where"));
    printToPdf(f.messages, pdf);

    const QList<QImage> pages = scaledPages(pdf);
    QCOMPARE(pages.size(), 1);
    const QRect received = deviceBounds(pages.first(), kReceived);
    const QRect sent = deviceBounds(pages.first(), kSent);
    QVERIFY(!received.isNull() && !sent.isNull());
    const QFontMetrics fm(msgTextFont());
    // The text starts below the name by the height of the name's bounding box plus 5 pixels: a
    // name 11 high moves it down by 16.
    const int nameShift = fm.boundingRect(QStringLiteral("Ann")).height() + 5;
    // The word boxes are in points, 72 to the inch, and the bubbles in device pixels. At 96 dpi
    // the factor is 1.333, so a word at 72 points stands at pixel 96. Inside this function the
    // name means this factor, not the function above.
    const double toDevice = m_page.dpi / 72.0;
    QMap<QString, QRectF> boxes;
    // Keyed by the word, so a word that occurred twice would keep only its last box. The three
    // words looked up here are each printed once.
    for (const PdfWord& w : pdfWords(pdf))
        boxes.insert(w.text, QRectF(w.box.topLeft() * toDevice, w.box.bottomRight() * toDevice));
    QVERIFY2(boxes.contains(QStringLiteral("Ann")) && boxes.contains(QStringLiteral("Received"))
            && boxes.contains(QStringLiteral("Sent")),
        qPrintable(QStringList(boxes.keys()).join(QLatin1Char(' '))));

    struct Expect
    {
        const char* word;
        QRect bubble;
        // This and the next field are distances from the bubble's top left corner, not positions
        // on the page.
        int left;
        int top;
    };
    // The first two words share one bubble: the name sits at the top padding and the text below it
    // by nameShift. The sent bubble has no name, so its text starts right at the padding.
    const Expect expects[] = {
        { "Ann", received, BB1_PADDINGS[3], BB1_PADDINGS[0] },
        { "Received", received, BB1_PADDINGS[3], BB1_PADDINGS[0] + nameShift },
        { "Sent", sent, BB2_PADDINGS[3], BB2_PADDINGS[0] },
    };
    for (const Expect& e : expects) {
        const QRectF box = boxes.value(QLatin1String(e.word));
        const QString where = QStringLiteral("%1 at %2,%3 in a bubble at %4,%5")
                                  .arg(QLatin1String(e.word))
                                  .arg(box.left())
                                  .arg(box.top())
                                  .arg(e.bubble.left())
                                  .arg(e.bubble.top());
        QVERIFY2(qAbs(box.left() - (e.bubble.left() + e.left)) <= 1.5, qPrintable(where));
        // The line's top: the word's box spans the font's ascent and descent.
        QVERIFY2(qAbs(box.top() - (e.bubble.top() + e.top)) <= 2.5, qPrintable(where));
        // The distances above only place the word's top left corner; this also catches a word that
        // runs out of the bubble to the right or below.
        QVERIFY2(QRectF(e.bubble).contains(box), qPrintable(where));
    }
}

void tst_KikMsgPrinter::pageBreaks()
{
    // Pictures of 150 x 200 give bubbles 215 high: the page takes a few, and
    // the next one starts the following page at the content's top.
    const QString picture = m_dir.filePath(QStringLiteral("tall.png"));
    // Twice the printed size, so that it is scaled down to 150 x 200, as pictureSizes checks.
    QVERIFY(writeSolidPicture(picture, QSize(300, 400), kPicture));
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    const QDateTime t = utc(2022, 2, 3, 4, 5, 6);
    const int bubbleHeight = 200 + BB1_PADDINGS[0] + BB1_PADDINGS[2];
    // Estimates how many bubbles fit, with 40 pixels kept for the date line and 10 between
    // bubbles. For a content 1000 high it is 960 / 225, so 4, and the loop below then prints 5,
    // one more than fits.
    const int perPage = (m_page.content.height() - 40) / (bubbleHeight + 10);
    for (int i = 0; i <= perPage; ++i)
        f.picture(chat, t, QStringLiteral("com.kik.ext.gallery"), picture, false);
    const QString pdf = pdfPath(QStringLiteral("breaks"));
    printToPdf(f.messages, pdf);
    saveScreenshot(pdfPages(pdf, m_page.dpi).value(0), QStringLiteral("tst_KikMsgPrinter-break-page1"));
    QList<QImage> pages = scaledPages(pdf);
    QCOMPARE(pages.size(), 2);
    const QRect c = m_page.content;
    // Page 1 keeps its background below its last bubble.
    QVERIFY(deviceBounds(pages.at(0), kReceived).bottom() < c.bottom() - 10);
    // The background must cover the whole content even where the page was left before it was full.
    QCOMPARE(deviceBounds(pages.at(0), BG_COLOR), c);
    // All pictures share a minute, so no date line comes before the bubble on the second page and
    // it begins at the very top.
    QCOMPARE(deviceBounds(pages.at(1), kReceived).top(), c.top());
    // The rectangle would be taller if a second bubble had moved to this page too.
    QCOMPARE(deviceBounds(pages.at(1), kReceived).height(), bubbleHeight);
    QCOMPARE(deviceBounds(pages.at(1), BG_COLOR), c);

    // A text bubble taller than the content stands alone on a fresh page,
    // from its top and running past its bottom; what follows takes the next.
    ChatFixture g;
    // From here on chat belongs to the second fixture, whose message list starts empty, so none of
    // the pictures are printed again.
    chat = g.chat(g.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    QStringList lines;
    for (int i = 0; i < 80; ++i)
        lines.append(QStringLiteral("line %1").arg(i));
    g.text(chat, t, lines.join(QLatin1Char('\n')), true);
    g.text(chat, t, QStringLiteral("after"), true);
    const QString tall = pdfPath(QStringLiteral("tall"));
    printToPdf(g.messages, tall);
    saveScreenshot(pdfPages(tall, m_page.dpi).value(1), QStringLiteral("tst_KikMsgPrinter-tall-page2"));
    pages = scaledPages(tall);
    // The first page is left with the date line only, the second holds the tall bubble and the
    // third the short one. The tall bubble is neither split nor shrunk.
    QCOMPARE(pages.size(), 3);
    QCOMPARE(countOf(pages.at(0), kSent), 0);
    QCOMPARE(dateLines(pageTexts(tall).value(0)).size(), 1);
    const QRect big = deviceBounds(pages.at(1), kSent);
    QCOMPARE(big.top(), c.top());
    QVERIFY(big.bottom() > c.bottom());
    QCOMPARE(deviceBounds(pages.at(2), kSent).top(), c.top());
}

void tst_KikMsgPrinter::paintingThatCannotBegin()
{
    // A PDF file in a folder that is a file: painting cannot begin, nothing
    // is painted and no page is started.
    const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
    {
        QFile file(blocker);
        // Opening for writing creates the file, empty; its name then stands where the printer's
        // path needs a folder.
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QPrinter printer(QPrinter::ScreenResolution);
    setUpPdfPrinter(printer, blocker + QStringLiteral("/x.pdf"));
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    // Enough messages to turn pages if painting worked: wordsAreText sees 60 reach a second page.
    // The page counter can therefore show that nothing was started.
    for (int i = 0; i < 60; ++i)
        f.text(chat, utc(2022, 1, 1, 10, i, 0), QStringLiteral("text"), false);
    KikMsgPrinterPrivacy pages;
    pages.reset(&printer);
    QVERIFY(!pages.painter.isActive());
    // Every message is still handed over, since print has to put up with a painter that never
    // began.
    for (const _KikMessage* m : f.messages)
        pages.print(m);
    QCOMPARE(pages.page, 1);
    // Called here although painting never started, so end must cope with that as well.
    pages.end();
    QVERIFY(!QFile::exists(blocker + QStringLiteral("/x.pdf")));
}

void tst_KikMsgPrinter::previewEmptyList()
{
    ModalWatcher watcher;
    QString title;
    // Starts as a value the test does not expect, so the comparison fails if the last callback is
    // never reached.
    Qt::WindowModality modality = Qt::NonModal;
    QImage shot;
    const QString pdf = pdfPath(QStringLiteral("preview-empty"));
    // The first callback presses the print button; the last one notes title, modality and picture
    // while the window still exists, as printMMS leaves nothing to look at afterwards.
    watcher.answer(
        Kind::PrintPreview, QString(),
        [](QWidget* w) {
            QAction* print = printAction(w);
            QVERIFY(print);
            print->trigger();
        },
        QStringLiteral("print"),
        [&](QWidget* w) {
            title = w->windowTitle();
            modality = w->windowModality();
            shot = w->grab().toImage();
        });
    // This stands in for the file dialog, which is why no dialog of that kind may turn up among
    // the windows the watcher saw.
    FileDialogs::setNextAnswer(pdf);

    KikMsgPrinter printer;
    printer.printMMS({});
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    // Nothing left over means that the preview and the file question both came up and took their
    // answers.
    QCOMPARE(watcher.pendingAnswers(), 0);
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    saveScreenshot(shot, QStringLiteral("tst_KikMsgPrinter-preview-empty"));

    QCOMPARE(title, QStringLiteral("Print Messages"));
    QCOMPARE(modality, Qt::ApplicationModal);
    const QList<ModalWatcher::Shown> previews = watcher.shown(Kind::PrintPreview);
    QCOMPARE(previews.size(), 1);
    // An empty list still makes one page, so the preview has something to show.
    QCOMPARE(previews.first().pages, 1);
    QVERIFY(watcher.shown(Kind::FileDialog).isEmpty());
    const QList<FileDialogs::Asked> files = FileDialogs::asked();
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.first().caption, QStringLiteral("Export to PDF"));
    QCOMPARE(files.first().filters, QStringList { QStringLiteral("*.pdf") });

    QCOMPARE(pdfInfo(pdf).value(QStringLiteral("Pages")), QStringLiteral("1"));
    // The page number is the only text on the page: no date line and no message.
    QCOMPARE(pdfText(pdf).simplified(), QStringLiteral("1"));
    const QList<QImage> pages = pdfPages(pdf, m_page.dpi);
    QCOMPARE(pages.size(), 1);
    QCOMPARE(boundsOf(pages.first(), BG_COLOR), m_page.content);
}

void tst_KikMsgPrinter::previewRepaintsIdentically()
{
    ChatFixture f;
    _KikUser* group = f.user(QStringLiteral("Friends"), QStringLiteral("g_2@groups.kik.com"), true);
    _KikUser* ann = f.user(QStringLiteral("Ann"), QStringLiteral("ann"));
    _KikChat* chat = f.chat(group);
    // Three messages share each of the ten minutes 10:00 to 10:09, so the date rule has lines both
    // to print and to leave out.
    for (int i = 0; i < 30; ++i)
        f.text(chat, utc(2022, 1, 1, 10, i / 3, 0), QStringLiteral("message %1").arg(i), i % 3 == 0, ann);

    ModalWatcher watcher;
    QList<QImage> grabs;
    QStringList pdfs;
    // The callback runs while the preview is open, the only time at which it can be asked to paint
    // again.
    watcher.closePrintPreview([&](QWidget* w) {
        auto* preview = w->findChild<QPrintPreviewWidget*>();
        QVERIFY(preview);
        // Two redraws of the preview, and two paint requests onto PDF files.
        for (int i = 0; i < 2; ++i) {
            // updatePreview makes the widget ask for its pages anew, so the whole list is painted
            // once more.
            preview->updatePreview();
            grabs.append(preview->grab().toImage());
            pdfs.append(pdfPath(QStringLiteral("request-%1").arg(i)));
            QPrinter printer(QPrinter::ScreenResolution);
            setUpPdfPrinter(printer, pdfs.last());
            // Emitting the dialog's signal by hand has the same handler paint onto this printer.
            // The printer ends with the loop's turn, before the file is read.
            emit static_cast<QPrintPreviewDialog*>(w)->paintRequested(&printer);
        }
    });
    KikMsgPrinter printer;
    printer.printMMS(f.messages);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(grabs.size(), 2);
    // Anything carried from one painting to the next, such as the last minute or the page number,
    // would show here as a difference.
    QVERIFY(grabs.at(0) == grabs.at(1));
    saveScreenshot(grabs.at(0), QStringLiteral("tst_KikMsgPrinter-preview"));

    const QList<QImage> first = pdfPages(pdfs.at(0), m_page.dpi);
    const QList<QImage> second = pdfPages(pdfs.at(1), m_page.dpi);
    // At least two pages, so that starting a new page is part of what gets repeated.
    QVERIFY(first.size() >= 2);
    QCOMPARE(first.size(), second.size());
    QCOMPARE(watcher.shown(Kind::PrintPreview).value(0).pages, first.size());
    for (int i = 0; i < first.size(); ++i)
        QVERIFY2(first.at(i) == second.at(i), qPrintable(QStringLiteral("page %1 differs").arg(i + 1)));
}

void tst_KikMsgPrinter::printFromPreview()
{
    // Given out of order: the preview sorts its own copy of the list.
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    // The newest message comes first: index 0 is at 15:24 and index 24 at 15:00. No two share a
    // minute, so turning the list round gives the one correct order.
    for (int i = 0; i < 25; ++i)
        f.text(chat, utc(2021, 3, 4, 15, 24 - i, 59), QStringLiteral("message %1\nsecond line").arg(i), i % 2 == 1);
    QList<_KikMessage*> sorted = f.messages;
    std::reverse(sorted.begin(), sorted.end());
    // A copy taken before printing, to be compared with the fixture's list afterwards.
    const QList<_KikMessage*> given = f.messages;

    ModalWatcher watcher;
    watcher.answer(
        Kind::PrintPreview, QString(), [](QWidget* w) { printAction(w)->trigger(); }, QStringLiteral("print"));
    // A name without a suffix gets ".pdf".
    FileDialogs::setNextAnswer(m_dir.filePath(QStringLiteral("printed")));
    KikMsgPrinter printer;
    printer.printMMS(f.messages);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QVERIFY(watcher.shown(Kind::FileDialog).isEmpty());
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(f.messages, given); // the caller's list is not reordered

    const QString printed = m_dir.filePath(QStringLiteral("printed.pdf"));
    const QString exported = pdfPath(QStringLiteral("exported"));
    // The exporter prints in the order given, so it gets the sorted list; the preview got the
    // unsorted one and has to arrive at the same text.
    printToPdf(sorted, exported);
    const QMap<QString, QString> info = pdfInfo(printed);
    QVERIFY(info.value(QStringLiteral("Page size")).contains(QLatin1String("(A4)")));
    QVERIFY(info.value(QStringLiteral("Pages")).toInt() >= 2);
    QCOMPARE(info.value(QStringLiteral("Pages")), pdfInfo(exported).value(QStringLiteral("Pages")));
    const QString text = pdfText(printed);
    QCOMPARE(text, pdfText(exported));
    // Each of the 25 messages has its own minute and so its own date line.
    QCOMPARE(dateLines(text).size(), 25);
    // Every message's text is text of the printed file, oldest first.
    QStringList bodies;
    for (int i = 24; i >= 0; --i)
        bodies << QStringLiteral("message %1").arg(i) << QStringLiteral("second line");
    QString missing;
    QVERIFY2(holdsInOrder(text, bodies, &missing), qPrintable(missing));
    QVERIFY(
        text.indexOf(QLatin1String("04 Mar 2021 @ 03:00 PM")) < text.indexOf(QLatin1String("04 Mar 2021 @ 03:24 PM")));
}

void tst_KikMsgPrinter::printOverAnExistingFile_data()
{
    QTest::addColumn<QString>("typed");
    // Stored as an int because 0, which is no button, marks the row in which no question may be
    // asked.
    QTest::addColumn<int>("answer"); // to the question, 0 for none asked
    QTest::newRow("completed, no") << "report" << int(QMessageBox::No);
    QTest::newRow("completed, yes") << "report" << int(QMessageBox::Yes);
    // The dialog itself asks about the name as typed.
    QTest::newRow("typed whole") << "report.pdf" << 0;
}

// A name the file dialog confirmed without its ".pdf" is asked about again in
// its final form when a file of that name stands there: No leaves the file and
// the preview as they were, Yes replaces it.
void tst_KikMsgPrinter::printOverAnExistingFile()
{
    QFETCH(QString, typed);
    QFETCH(int, answer);
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    f.text(chat, utc(2021, 3, 4, 15, 0, 0), QStringLiteral("printed words"), false);

    // A folder of its own, so that the listing at the end shows exactly what this print left
    // behind.
    QTemporaryDir folder(m_dir.filePath(QStringLiteral("replace-XXXXXX")));
    const QString report = folder.filePath(QStringLiteral("report.pdf"));
    // Bytes the printer would not write itself, so a comparison tells whether the file was
    // touched.
    const QByteArray own = "%PDF-1.4\n% the user's own document\n";
    QVERIFY(TestTools::writeFile(report, own));

    ModalWatcher watcher;
    bool openAfterPrint = false;
    watcher.answer(
        Kind::PrintPreview, QString(),
        [&openAfterPrint](QWidget* w) {
            // The questions are answered inside trigger, so by the next line the preview has
            // either closed or, after a No, stayed open.
            printAction(w)->trigger();
            openAfterPrint = w->isVisible();
            // A preview left open has to be closed or printMMS would not return. The call is
            // queued so that it runs once this callback is over and the dialog's event loop goes
            // on.
            if (openAfterPrint)
                QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
        },
        QStringLiteral("print"));
    FileDialogs::setNextAnswer(folder.filePath(typed));
    // Queued only where a question is due, since an unused answer would fail the pending count
    // below.
    if (answer != 0)
        Tips::setNextAnswer(answer);
    KikMsgPrinter printer;
    printer.printMMS(f.messages);
    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);

    const QStringList asked = answer != 0
        ? QStringList { QStringLiteral("report.pdf already exists. Do you want to replace it?") }
        : QStringList();
    QCOMPARE(Tips::answeredTexts(), asked);
    // Hidden entries are listed too, so a temporary file left beside the report would be noticed.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("report.pdf") });
    if (answer == int(QMessageBox::No)) {
        QVERIFY(openAfterPrint);
        QCOMPARE(readFile(report), own);
    } else {
        QVERIFY(!openAfterPrint);
        QCOMPARE(pdfInfo(report).value(QStringLiteral("Pages")), QStringLiteral("1"));
        QVERIFY(pdfText(report).contains(QLatin1String("printed words")));
    }
}

void tst_KikMsgPrinter::printOntoFullDisk_data()
{
    QTest::addColumn<bool>("older"); // a whole PDF of the name stands there
    QTest::newRow("new file") << false;
    QTest::newRow("over an older file") << true;
}

// Printed to a PDF file that cannot be written whole: one box names the file
// and the reason, an older file of the name stays, and nothing broken is left.
// The disk is full for files larger than half the PDF (a limit on the size of
// this process's files; SIGXFSZ ignored, so the write fails with EFBIG).
void tst_KikMsgPrinter::printOntoFullDisk()
{
    QFETCH(bool, older);
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    for (int i = 0; i < 40; ++i)
        f.text(chat, utc(2021, 3, 4, 15, i, 0), QStringLiteral("message %1\nsecond line").arg(i), i % 2 == 1);
    // One whole pass from the preview to the file, used with and without the limit. A failed check
    // leaves only the lambda, so the lines after the second call still lift the limit.
    auto print = [&](const QString& path) {
        ModalWatcher watcher;
        watcher.answer(
            Kind::PrintPreview, QString(), [](QWidget* w) { printAction(w)->trigger(); }, QStringLiteral("print"));
        FileDialogs::setNextAnswer(path);
        KikMsgPrinter printer;
        printer.printMMS(f.messages);
        QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
        QCOMPARE(FileDialogs::pendingAnswers(), 0);
    };
    QTemporaryDir folder(m_dir.filePath(QStringLiteral("full-XXXXXX")));
    const QString whole = m_dir.filePath(QStringLiteral("whole-%1.pdf").arg(older));
    // Printed once without a limit to learn how large the file gets; the same messages then give a
    // file that cannot fit into half of that.
    print(whole);
    const QByteArray wholeBytes = readFile(whole);
    QVERIFY(pdfInfo(whole).value(QStringLiteral("Pages")).toInt() >= 2);
    const QString printed = folder.filePath(QStringLiteral("printed.pdf"));
    if (older)
        QVERIFY(QFile::copy(whole, printed));
    // Taken before the failing print and compared at the end: names and contents must be the same,
    // which covers both the older file and any remains of the new one.
    const QMap<QString, QByteArray> before = snapshot(folder.path());

    struct rlimit limit;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Copied before rlim_cur is changed, as this is what gets restored afterwards.
    const struct rlimit unlimited = limit;
    // Only the soft limit is lowered: for a PDF of 40000 bytes it is 20000. The hard limit stays,
    // because a process without privileges may raise the soft one again only up to it.
    limit.rlim_cur = rlim_t(wholeBytes.size() / 2);
    // Has to come before the limit is set, because by default this signal ends the process at the
    // first write beyond it. The old handler is kept to be put back.
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Tips::setNextAnswer(QMessageBox::Ok);
    // The limit holds for every file this process writes, so it is in force for this call alone
    // and lifted right after it.
    print(printed);
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    ::signal(SIGXFSZ, handler);

    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList boxes = Tips::answeredTexts();
    // One failure gives one box, not one for each write that fails.
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(
        boxes.first().contains(
            QStringLiteral("Failed to write the file %1: %2").arg(printed, QString::fromLocal8Bit(strerror(EFBIG)))),
        qPrintable(boxes.first()));
    QCOMPARE(Tips::answeredIcons(), QList<int> { QMessageBox::Critical });
    QCOMPARE(snapshot(folder.path()), before);
}

// Supplies main with a QApplication, which the preview windows need. The class is declared in this
// source file, so its moc output is included below.
QTEST_MAIN(tst_KikMsgPrinter)
#include "tst_KikMsgPrinter.moc"
