#pragma once

#include "chat/KikData.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QMap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

// Shared by the tests of the bubble painter, the message printer and the PDF
// exporter: bubble pictures of known colours, small chats, and poppler-utils
// as the judge of the PDF files.
namespace PrintTest {

// A picture of one colour, written as PNG or JPEG by its suffix.
bool writeSolidPicture(const QString& path, QSize size, const QColor& colour);

// Writes the nine pictures "<prefix>_01.png" .. "<prefix>_09.png" into the
// folder; an invalid colour leaves that picture out.
bool writeBubbleSet(
    const QString& kikbbDir, const QString& prefix, const QList<QColor>& colours, QSize size = QSize(4, 4));

// The "kikbb" folder beside this test's executable, emptied; each test
// executable that uses it has a folder of its own in the build.
QString freshKikbbDir();

// Colour checks on rasterised pages, with a tolerance for JPEG and
// antialiasing.
bool near(QRgb pixel, const QColor& colour, int tolerance = 0);
// The smallest rectangle holding every pixel near the colour (null when none).
QRect boundsOf(const QImage& image, const QColor& colour, int tolerance = 0, const QRect& within = QRect());
int countOf(const QImage& image, const QColor& colour, int tolerance = 0, const QRect& within = QRect());

// A fresh kikbb beside this executable whose received and sent bubbles are
// each of one colour, so that a bubble on a page is found by its colour.
// Gives the folder, empty on failure.
QString writeColourBubbles(const QColor& received, const QColor& sent);

// A small chat data set built in memory.
class ChatFixture
{
public:
    _KikUser* user(const QString& name, const QString& jid, bool group = false);
    _KikChat* chat(_KikUser* user);
    _KikMessage* text(_KikChat* chat, const QDateTime& ts, const QString& body, bool sent, _KikUser* sender = nullptr);
    _KikMessage* picture(_KikChat* chat, const QDateTime& ts, const QString& appId, const QString& previewPath,
        bool sent, _KikUser* sender = nullptr);

    KikData data;
    QList<_KikMessage*> messages; // in the order made

private:
    _KikMessage* message(_KikChat* chat, const QDateTime& ts, bool sent, _KikUser* sender);
    qint64 m_nextId = 1;
};

QDateTime utc(int y, int mo, int d, int h, int mi, int s);

// poppler-utils.
bool havePoppler();
QMap<QString, QString> pdfInfo(const QString& pdfPath);
QString pdfText(const QString& pdfPath);
// The text of each page, as pdftotext separates them.
QStringList pageTexts(const QString& pdfPath);
// The date lines ("04 Mar 2021 @ 03:07 PM") in a text, in order.
QStringList dateLines(const QString& text);
// A word of a PDF as pdftotext finds it: its page (from 0), its text and its
// box in points from the page's top left.
struct PdfWord
{
    int page = 0;
    QString text;
    QRectF box;
};
QList<PdfWord> pdfWords(const QString& pdfPath);
// Whether the text holds the pieces one after the other, in this order; the
// first piece missing (or out of order) in `missing`.
bool holdsInOrder(const QString& text, const QStringList& pieces, QString* missing = nullptr);
// Every page at the resolution, in page order (empty on failure).
QList<QImage> pdfPages(const QString& pdfPath, int dpi);

// Keeps a picture under the build's "screenshots" folder.
void saveScreenshot(const QImage& image, const QString& name);

} // namespace PrintTest
