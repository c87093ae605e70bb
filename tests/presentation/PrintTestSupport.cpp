/*
 * Supplies both ends of a print test: solid-colour bubble pictures and chats built in memory to
 * print from, and readers that measure the printed result. Pictures are judged by colour, all
 * through one pixel scan that takes a tolerance and an optional area. PDFs are read by running
 * Poppler's command-line tools, so a test should ask havePoppler() first. A tool that fails causes
 * a warning and an empty or partial result, not an exception, and the caller's own checks must
 * notice it.
 */
#include "tests/presentation/PrintTestSupport.h"

#include "tests/support/TestTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstdlib>

namespace PrintTest {

// The format follows from the path's suffix. Quality 100 keeps the colour as close as possible if
// the suffix names a lossy format.
bool writeSolidPicture(const QString& path, QSize size, const QColor& colour)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(colour);
    return img.save(path, nullptr, 100);
}

// Writes up to nine pictures, prefix_01.png to prefix_09.png. An invalid colour removes that
// number's file and leaves a gap, which makes a set with a missing piece; numbers beyond the end
// of the list are not touched. Stops at the first picture that cannot be saved.
bool writeBubbleSet(const QString& kikbbDir, const QString& prefix, const QList<QColor>& colours, QSize size)
{
    QDir().mkpath(kikbbDir);
    for (int k = 0; k < 9 && k < colours.size(); ++k) {
        const QString path
            = QDir(kikbbDir).filePath(QStringLiteral("%1_%2.png").arg(prefix).arg(k + 1, 2, 10, QLatin1Char('0')));
        QFile::remove(path);
        if (colours.at(k).isValid() && !writeSolidPicture(path, size, colours.at(k)))
            return false;
    }
    return true;
}

// The folder has a fixed place beside the test program and is emptied on each call, so pictures
// from an earlier test cannot be picked up. Bubble sets must be written after this call.
QString freshKikbbDir()
{
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kikbb"));
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}

// Gives all nine pieces of a set the same colour, bb1 for received and bb2 for sent messages, so a
// bubble can be found by its colour alone. Returns a null string if a picture could not be
// written.
QString writeColourBubbles(const QColor& received, const QColor& sent)
{
    const QString kikbb = freshKikbbDir();
    if (!writeBubbleSet(kikbb, QStringLiteral("bb1"), QList<QColor>(9, received))
        || !writeBubbleSet(kikbb, QStringLiteral("bb2"), QList<QColor>(9, sent)))
        return QString();
    return kikbb;
}

// Compares each channel on its own, limits included, and ignores alpha. With a tolerance of 10, a
// red of 210 matches 200 and 211 does not.
bool near(QRgb pixel, const QColor& colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
        && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

namespace {

template<typename F>
void forEachNear(const QImage& image, const QColor& colour, int tolerance, const QRect& within, F f)
{
    // The conversion guarantees four bytes per pixel, which the cast of the scan line to QRgb
    // relies on.
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    // A null rectangle means the whole image. Any other is clipped to the image, so one that lies
    // outside gives an empty area and no calls.
    const QRect area = within.isNull() ? img.rect() : within.intersected(img.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(line[x], colour, tolerance))
                f(x, y);
        }
    }
}

} // namespace

// Unites the matching pixels as 1x1 rectangles. Matches at (3,4) and (10,6) give x 3, y 4, width 8
// and height 3; no match leaves the null rectangle.
QRect boundsOf(const QImage& image, const QColor& colour, int tolerance, const QRect& within)
{
    QRect r;
    forEachNear(image, colour, tolerance, within, [&r](int x, int y) { r |= QRect(x, y, 1, 1); });
    return r;
}

int countOf(const QImage& image, const QColor& colour, int tolerance, const QRect& within)
{
    int n = 0;
    forEachNear(image, colour, tolerance, within, [&n](int, int) { ++n; });
    return n;
}

_KikUser* ChatFixture::user(const QString& name, const QString& jid, bool group)
{
    auto* u = new _KikUser;
    // Users, chats and messages draw from the same counter, so no two objects of a fixture share
    // an ID.
    u->id = m_nextId++;
    u->display_name = name;
    u->jid = jid;
    u->is_group = group;
    data.p()->users.insert(u->id, u);
    return u;
}

_KikChat* ChatFixture::chat(_KikUser* user)
{
    auto* c = new _KikChat;
    c->id = m_nextId++;
    c->user = user;
    data.p()->chats.insert(c->id, c);
    return c;
}

// The base of text() and picture(), which only fill in further fields. The message is entered in
// the data and in the fixture's own list, and in the chat if there is one; a null chat gives a
// message without a conversation. The chat's list keeps the order of the calls, not of the times.
_KikMessage* ChatFixture::message(_KikChat* chat, const QDateTime& ts, bool sent, _KikUser* sender)
{
    auto* m = new _KikMessage;
    m->id = m_nextId++;
    m->internal_id = m->id * 100; // far apart: the messages order by time
    m->ts = ts;
    m->rec_ts = ts;
    m->uid = QStringLiteral("uid-%1").arg(m->id);
    m->was_me = sent;
    m->chat = chat;
    m->target_user = sender;
    if (chat) {
        chat->messages.append(m);
        // Moves only forward, so messages may be added in any order and the chat still ends up
        // with its latest time.
        if (!chat->last_ts.isValid() || chat->last_ts < ts)
            chat->last_ts = ts;
    }
    data.p()->messages.insert(m->id, m);
    messages.append(m);
    return m;
}

_KikMessage* ChatFixture::text(_KikChat* chat, const QDateTime& ts, const QString& body, bool sent, _KikUser* sender)
{
    _KikMessage* m = message(chat, ts, sent, sender);
    m->body = body;
    return m;
}

_KikMessage* ChatFixture::picture(
    _KikChat* chat, const QDateTime& ts, const QString& appId, const QString& previewPath, bool sent, _KikUser* sender)
{
    _KikMessage* m = message(chat, ts, sent, sender);
    m->app_id = appId;
    m->preview_path = previewPath;
    return m;
}

// Fixed to UTC, so the moment does not depend on the time zone of the machine.
QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

bool havePoppler()
{
    return TestTools::haveProgram(QStringLiteral("pdfinfo")) && TestTools::haveProgram(QStringLiteral("pdftotext"))
        && TestTools::haveProgram(QStringLiteral("pdftoppm"));
}

QMap<QString, QString> pdfInfo(const QString& pdfPath)
{
    QMap<QString, QString> info;
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("pdfinfo"), { pdfPath });
    if (!r.started || r.exitCode != 0) {
        qWarning("pdfinfo failed on %s: %s", qPrintable(pdfPath), r.err.constData());
        return info;
    }
    for (const QString& line : QString::fromUtf8(r.out).split(QLatin1Char('\n'))) {
        // Splits at the first colon only, since values such as creation times contain colons
        // themselves. A line like "Pages: 3" becomes the key Pages with the value 3, and lines
        // without a key are dropped.
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0)
            info.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    return info;
}

QString pdfText(const QString& pdfPath)
{
    // The dash sends the text to standard output instead of a file beside the PDF.
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("pdftotext"), { pdfPath, QStringLiteral("-") });
    if (!r.started || r.exitCode != 0)
        qWarning("pdftotext failed on %s: %s", qPrintable(pdfPath), r.err.constData());
    return QString::fromUtf8(r.out);
}

QStringList pageTexts(const QString& pdfPath)
{
    // pdftotext ends every page with a form feed, so two pages split into three pieces and the
    // empty last one is removed. Only one piece is removed, so a blank last page still counts.
    QStringList pages = pdfText(pdfPath).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

// Collects the printed time stamps in text order, each in the form "01 Mar 2024 @ 10:00 AM".
QStringList dateLines(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\d\\d [A-Z][a-z][a-z] \\d{4} @ \\d\\d:\\d\\d [AP]M"));
    QStringList found;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        found.append(it.next().captured());
    return found;
}

QList<PdfWord> pdfWords(const QString& pdfPath)
{
    QList<PdfWord> words;
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("pdftotext"), { QStringLiteral("-bbox"), pdfPath, QStringLiteral("-") });
    if (!r.started || r.exitCode != 0) {
        qWarning("pdftotext -bbox failed on %s: %s", qPrintable(pdfPath), r.err.constData());
        return words;
    }
    QXmlStreamReader xml(r.out);
    // Raised at each page element, so the first page is 0.
    int page = -1;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("page")) {
            ++page;
        } else if (xml.name() == QLatin1String("word")) {
            // The attributes are taken before readElementText(), which moves the reader on to the
            // end of the element.
            const QXmlStreamAttributes a = xml.attributes();
            PdfWord w;
            w.page = page;
            const double x0 = a.value(QLatin1String("xMin")).toDouble();
            const double y0 = a.value(QLatin1String("yMin")).toDouble();
            w.box = QRectF(QPointF(x0, y0),
                QPointF(a.value(QLatin1String("xMax")).toDouble(), a.value(QLatin1String("yMax")).toDouble()));
            w.text = xml.readElementText();
            words.append(w);
        }
    }
    if (xml.hasError())
        qWarning(
            "pdftotext -bbox gave no readable words for %s: %s", qPrintable(pdfPath), qPrintable(xml.errorString()));
    return words;
}

// Each search starts behind the previous match, so a piece listed twice must occur twice. In "a b
// a" the pieces b, a are found, while b, a, b fail with the last b as missing. An empty list
// holds, and missing is written only on failure.
bool holdsInOrder(const QString& text, const QStringList& pieces, QString* missing)
{
    qsizetype from = 0;
    for (const QString& piece : pieces) {
        const qsizetype at = text.indexOf(piece, from);
        if (at < 0) {
            if (missing)
                *missing = piece;
            return false;
        }
        from = at + piece.size();
    }
    return true;
}

// Renders every page at dpi pixels per inch, so a point of the PDF covers dpi/72 pixels. The
// images are loaded before the temporary folder is deleted on return.
QList<QImage> pdfPages(const QString& pdfPath, int dpi)
{
    QList<QImage> pages;
    QTemporaryDir dir;
    const QString prefix = dir.filePath(QStringLiteral("page"));
    // No antialiasing, so that edges and colours come out as drawn.
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("pdftoppm"),
        { QStringLiteral("-png"), QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-aa"),
            QStringLiteral("no"), QStringLiteral("-aaVector"), QStringLiteral("no"), pdfPath, prefix });
    if (!r.started || r.exitCode != 0) {
        qWarning("pdftoppm failed on %s: %s", qPrintable(pdfPath), r.err.constData());
        return pages;
    }
    // pdftoppm pads the page numbers to the width of the largest.
    QStringList files = QDir(dir.path()).entryList({ QStringLiteral("page-*.png") }, QDir::Files, QDir::Name);
    for (const QString& f : files)
        pages.append(QImage(dir.filePath(f)).convertToFormat(QImage::Format_RGB32));
    return pages;
}

// Keeps a picture for a person to look at. Without VM_BINARY_DIR in the environment it does
// nothing, and no test result depends on it.
void saveScreenshot(const QImage& image, const QString& name)
{
    const QString base = qEnvironmentVariable("VM_BINARY_DIR");
    if (base.isEmpty())
        return;
    const QString dir = QDir(base).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    image.save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

} // namespace PrintTest
