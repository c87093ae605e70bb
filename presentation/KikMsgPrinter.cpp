/*
 * Turns a sorted message list into pages of chat bubbles, for the print preview and for a PDF
 * written to disk. Both ways drive the same page painter: reset() works out the content area and
 * opens page 1, print() adds one message at a time, and end() completes the document. For each
 * message print() decides on a date line, splits the message into a picture and a text, composes
 * each as a bubble and places it at the running position y, which moves down until an item no
 * longer fits and a new page starts. The painter's state carries over from message to message, so
 * messages have to come in order.
 */
#include "presentation/KikMsgPrinter.h"

#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/FileDialogs.h"
#include "foundation/Tips.h"
#include "foundation/UserError.h"
#include "presentation/BubblePainter.h"
#include "presentation/ExportStaging.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTextOption>

#include <algorithm>
#include <stdexcept>

// These constants have external linkage only because the header declares them extern; without that
// include a namespace-scope const would be private to its source file and other users would fail
// to link.
const QColor BG_COLOR(238, 238, 238);
const QColor MSG_TEXT_COLOR(0, 0, 0);
const QColor DATE_COLOR(143, 150, 157);
const QColor PAGE_NUMBER_COLOR(146, 146, 165);
const QColor SENDER_NAME_COLOR(242, 116, 5);

namespace {

// Layout constants, in device pixels.
constexpr int kDateInset = 10; // on each side of the content
constexpr int kSpacing = 10; // below every date line and bubble
// The gap and the number box take 2 + 18 = 20 pixels, just the bottom margin that printMMS() sets
// aside, so the number stays inside the printable area.
constexpr int kPageNumberGap = 2; // between the content and the number box
constexpr int kPageNumberHeight = 18;
constexpr int kMinBubbleWidth = 150;
constexpr int kMinBubbleHeight = 16;
constexpr int kSenderGap = 5;
constexpr int kMaxPictureSide = 200;
constexpr double kTextWidthShare = 0.8;

// Starts from the application's font, so the application object has to exist before the first text
// is measured or drawn.
QFont fontOfSize(int pointSize)
{
    QFont f = QGuiApplication::font();
    f.setPointSize(pointSize);
    return f;
}

bool startsWithNoCase(const QString& s, const char* prefix)
{
    return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

bool equalsOneOf(const QString& s, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(),
        [&s](const char* n) { return s.compare(QLatin1String(n), Qt::CaseInsensitive) == 0; });
}

// What a message prints: a picture (its path) and a text, each possibly empty.
struct PrintedParts
{
    QString picturePath;
    QString text;
};

// The first matching case wins, and ids match by prefix whatever their case. With app_id
// "com.kik.cards", a sub_app_id of "memes" gives a picture only, "Sketch" a picture and its title,
// and one not named here falls through to the summary text. A picture message whose preview_path
// is empty gets no picture bubble, not even the placeholder, because print() skips an empty path.
PrintedParts partsOf(const _KikMessage& m)
{
    PrintedParts p;
    if (startsWithNoCase(m.app_id, "com.kik.ext.camera") || startsWithNoCase(m.app_id, "com.kik.ext.gallery")
        || startsWithNoCase(m.app_id, "com.kik.ext.video") || startsWithNoCase(m.app_id, "com.kik.ext.gif")) {
        p.picturePath = m.preview_path;
    } else if (startsWithNoCase(m.app_id, "com.kik.cards")
        && equalsOneOf(m.sub_app_id, { "Image Search", "Kik Points", "Memes", "Stickers" })) {
        p.picturePath = m.preview_path;
    } else if (startsWithNoCase(m.app_id, "com.kik.cards") && equalsOneOf(m.sub_app_id, { "Viral Videos", "Sketch" })) {
        p.picturePath = m.preview_path;
        p.text = m.attachment.value(QStringLiteral("string:title")).toString();
    } else {
        p.text = m.summary();
    }
    return p;
}

// A preview picture: JPEG or PNG only, else the placeholder; at most 200 on
// its longer side. Null when even the placeholder is missing.
QImage readAs(const QString& path, const char* format)
{
    // Only the format named: the reader would otherwise fall back to
    // detecting the format from the content and read a GIF as well.
    QImageReader reader(path, format);
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QImage loadPicture(const QString& path)
{
    QImage img;
    if (QFileInfo(path).isFile()) {
        // The content decides, not the file's suffix: a PNG named .jpg fails as JPEG and is then
        // read as PNG.
        img = readAs(path, "JPEG");
        if (img.isNull())
            img = readAs(path, "PNG");
    }
    if (img.isNull())
        img.load(g_bubbleSrcDir().absoluteFilePath(QStringLiteral("kikbb/empty_photo.jpg")));
    if (img.isNull())
        return img;
    // Only shrinks, keeping the proportions: 600x300 becomes 200x100 and 300x600 becomes 100x200.
    // A square of 400x400 takes the second branch and becomes 200x200; a picture within 200 on
    // both sides stays as it is.
    if (img.width() > img.height() && img.width() > kMaxPictureSide)
        img = img.scaledToWidth(kMaxPictureSide, Qt::FastTransformation);
    else if (img.height() > kMaxPictureSide)
        img = img.scaledToHeight(kMaxPictureSide, Qt::FastTransformation);
    return img;
}

} // namespace

QFont msgTextFont()
{
    static const QFont font = fontOfSize(12);
    return font;
}

QFont dateTextFont()
{
    static const QFont font = fontOfSize(13);
    return font;
}

// Computes the geometry before painting begins, since fillPage() needs it. With margins of 20
// points and a printable area of 740x1070 pixels, contentRect starts at (20, 20) and is 700x1030,
// so its bottom() is 1049.
void KikMsgPrinterPrivacy::reset(QPagedPaintDevice* p)
{
    printer = p;
    const QPageLayout layout = p->pageLayout();
    const QMarginsF margins = layout.margins(QPageLayout::Point);
    // What QPrinter::pageRect(QPrinter::DevicePixel) gives, for a PDF writer too.
    const QRectF pageRect = layout.paintRectPixels(p->logicalDpiX());
    // The margins in points serve unchanged as pixels: with the painter's
    // origin at the page rectangle, the content lies one further margin
    // inside the printable area, and the page number goes below it.
    contentRect
        = QRect(int(margins.left()), int(margins.top()), int(pageRect.width() - margins.left() - margins.right()),
            int(pageRect.height() - margins.top() - margins.bottom()));
    y = contentRect.top();
    page = 1;
    // Forgets the previous document's date line, so that a second document painted by the same
    // object starts with its own.
    minute = 0;

    // A QPainter that is still active refuses another begin(), so an unfinished document is ended
    // first.
    if (painter.isActive())
        painter.end();
    if (!painter.begin(p))
        return;
    // Bubble frames and pictures go into a PDF losslessly, so that their
    // colours stay as composed (the PDF engine would otherwise store them as
    // JPEG).
    painter.setRenderHint(QPainter::LosslessImageRendering);
    fillPage();
}

void KikMsgPrinterPrivacy::fillPage()
{
    painter.fillRect(contentRect, BG_COLOR);
    drawPageNumber();
}

void KikMsgPrinterPrivacy::drawPageNumber()
{
    painter.setFont(msgTextFont());
    painter.setPen(PAGE_NUMBER_COLOR);
    // QRect::bottom() is the last row inside the rectangle: with a bottom() of 1049 the box starts
    // at 1051 and ends at 1069.
    const QRectF box(contentRect.left(), contentRect.bottom() + kPageNumberGap, contentRect.width(), kPageNumberHeight);
    painter.drawText(box, QString::number(page), QTextOption(Qt::AlignRight));
}

// May change y and the page, so callers must read y only after this call.
void KikMsgPrinterPrivacy::checkAndNextPage(int height)
{
    if (!painter.isActive())
        return;
    // The + 1 makes up for bottom() being the last row inside. With a bottom() of 1049 and y at
    // 1000, a height of 50 still fits exactly, while 51 starts a new page.
    if (y + height <= contentRect.bottom() + 1)
        return;
    printer->newPage();
    y = contentRect.top();
    ++page;
    // The new page is blank: the background and number have to be laid down before the item that
    // caused the break.
    fillPage();
}

void KikMsgPrinterPrivacy::end()
{
    if (painter.isActive())
        painter.end();
}

// Sizes the frame from its content and the paddings, which come in the order top, right, bottom,
// left. Needs contentRect from reset(), because text wraps at a share of its width. When picture
// is given, text is ignored.
KikMsgPrinterPrivacy::Bubble KikMsgPrinterPrivacy::composeBubble(
    bool sent, const QString& sender, const QImage* picture, const QString& text) const
{
    const int* pads = sent ? BB2_PADDINGS : BB1_PADDINGS;
    const int pT = pads[0], pR = pads[1], pB = pads[2], pL = pads[3];

    Bubble b;
    QSize content;
    if (picture) {
        content = picture->size();
    } else {
        const int w = int(kTextWidthShare * contentRect.width());
        // Measured from the padding corner, so the result is already in frame coordinates. With a
        // content width of 700 the widest bubble is 560, and paddings of 10 on each side would
        // leave 540 for the words. The height of 0 sets no limit; the rectangle returned grows
        // with the lines.
        b.textRect = QFontMetrics(msgTextFont()).boundingRect(QRect(pL, pT, w - pL - pR, 0), Qt::TextWordWrap, text);
        content = b.textRect.size();
    }

    const int width = std::max(kMinBubbleWidth, content.width() + pL + pR);
    // The minimum applies before the sender's name is added, so a named bubble is taller than the
    // same one without a name.
    int height = std::max(kMinBubbleHeight, content.height() + pT + pB);
    int shift = 0;
    if (!sender.isEmpty()) {
        // The name adds to the height only; a long name is cut at the right.
        shift = QFontMetrics(msgTextFont()).boundingRect(sender).height() + kSenderGap;
        height += shift;
        b.sender = sender;
        b.senderRect = QRect(QPoint(pL, pT), QPoint(width - 1 - pR, pT + shift - 1));
    }

    b.frame = QImage(width, height, QImage::Format_ARGB32);
    QPainter p(&b.frame);
    p.fillRect(b.frame.rect(), BG_COLOR);
    print_bubble(p, b.frame.rect(), sent ? BB2_PICS() : BB1_PICS(), sent ? BB2_BORDER_WIDTH : BB1_BORDER_WIDTH);
    if (picture) {
        p.drawImage(QPoint(pL, pT + shift), *picture);
    } else {
        b.text = text;
        b.textRect.translate(0, shift);
    }
    // The painter points at b.frame, so it has to let go before the bubble is returned.
    p.end();
    return b;
}

// The height comes separately from the frame because a null bubble has none: print() passes 0 for
// a picture that cannot be loaded, which draws nothing and only moves y on by the spacing.
void KikMsgPrinterPrivacy::placeBubble(const Bubble& bubble, int height, bool sent)
{
    checkAndNextPage(height);
    const int x = sent ? contentRect.right() - bubble.frame.width() : contentRect.left();
    if (!bubble.frame.isNull()) {
        painter.drawImage(QPoint(x, y), bubble.frame);
        const QPoint at(x, y);
        painter.setFont(msgTextFont());
        if (!bubble.sender.isEmpty()) {
            painter.setPen(SENDER_NAME_COLOR);
            painter.drawText(bubble.senderRect.translated(at), Qt::AlignTop | Qt::TextSingleLine, bubble.sender);
        }
        if (!bubble.text.isEmpty()) {
            painter.setPen(MSG_TEXT_COLOR);
            painter.drawText(QRectF(bubble.textRect.translated(at)), bubble.text, QTextOption());
        }
    }
    y += height + kSpacing;
}

void KikMsgPrinterPrivacy::print(const _KikMessage* message)
{
    if (!painter.isActive() || !message)
        return;
    const _KikMessage& m = *message;

    // Integer division cuts the time to its full minute: 7385 and 7439 both give 7380 and share
    // one date line, while 7440 starts another. Only the previous line's minute is compared, which
    // is enough for sorted messages.
    const quint32 msgMinute = dtToTime_t(m.ts) / 60 * 60;
    if (msgMinute != minute) {
        const QString text = clock.shown(m.ts).toString(QStringLiteral("dd MMM yyyy @ hh:mm AP"));
        const int h = QFontMetrics(dateTextFont())
                          .boundingRect(QRect(0, y, contentRect.width() - 2 * kDateInset, 0), Qt::TextWordWrap, text)
                          .height();
        const QRect box(contentRect.left() + kDateInset, y, contentRect.width() - 2 * kDateInset, h);
        painter.setPen(DATE_COLOR);
        painter.setFont(dateTextFont());
        painter.drawText(box, Qt::AlignCenter, text);
        y += h + kSpacing;
        minute = msgMinute;
    }

    QString sender;
    // Only received group messages carry a name; the pointers are checked first because a message
    // may lack its user or chat.
    if (!m.was_me && m.target_user && m.chat && m.chat->user && m.chat->user->is_group)
        sender = m.target_user->display();

    const PrintedParts parts = partsOf(m);
    if (!parts.picturePath.isEmpty()) {
        const QImage picture = loadPicture(parts.picturePath);
        if (picture.isNull()) {
            placeBubble(Bubble(), 0, m.was_me);
        } else {
            const Bubble bubble = composeBubble(m.was_me, sender, &picture, QString());
            placeBubble(bubble, bubble.frame.height(), m.was_me);
        }
    }
    // Text of blanks only gets no bubble, but other text is drawn untrimmed. A message with both
    // parts gets two bubbles, the picture first, each with the sender's name.
    if (!parts.text.trimmed().isEmpty()) {
        const Bubble bubble = composeBubble(m.was_me, sender, nullptr, parts.text);
        placeBubble(bubble, bubble.frame.height(), m.was_me);
    }
}

// Copies the settings before any painting, because reset() derives contentRect from the writer's
// layout and resolution; equal values give the same line and page breaks as the preview. The file
// is declared before the writer, so it is built first and outlives it.
PdfFile::PdfFile(const QString& path, const QPrinter& settings)
    : file(path)
    , writer(&file)
{
    writer.setPageLayout(settings.pageLayout());
    writer.setResolution(settings.resolution());
    writer.setPdfVersion(settings.pdfVersion());
    writer.setCreator(settings.creator());
    writer.setTitle(settings.docName());
}

KikMsgPrinter::KikMsgPrinter(QObject* parent)
    : QObject(parent)
{
}

KikMsgPrinter::~KikMsgPrinter() = default;

void KikMsgPrinter::printMMS(const QList<_KikMessage*>& list)
{
    messages = list;
    sortKikMessagesAsc(messages);

    // Layout sizes are fixed pixels and text is measured without a paint device, so the screen's
    // resolution keeps measured and drawn text in step. At a much higher one the text would
    // outgrow its boxes.
    QPrinter printer(QPrinter::ScreenResolution);
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setOutputFormat(QPrinter::NativeFormat);
    if (!printer.isValid() || printer.outputFormat() != QPrinter::NativeFormat)
        printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);

    QPrintPreviewDialog dialog(&printer, nullptr);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setModal(true);
    dialog.setWindowTitle(tr("IDS_PRINT_MESSAGES"));
    connect(&dialog, &QPrintPreviewDialog::paintRequested, this, &KikMsgPrinter::onPaintRequested);

#if !defined(Q_OS_MACOS) && !defined(Q_OS_WIN)
    // Qt asks for a PDF file name when printing from the preview to a PDF
    // printer on macOS and Windows only; elsewhere it shows a print dialog
    // that offers no printer. Do here what it does there.
    QString failure; // told once the preview has closed
    if (printer.outputFormat() == QPrinter::PdfFormat) {
        const QString printText = QCoreApplication::translate("QPrintPreviewDialog", "Print");
        auto* preview = dialog.findChild<QPrintPreviewWidget*>();
        for (QAction* action : dialog.findChildren<QAction*>()) {
            if (!preview || action->text() != printText)
                continue;
            // Removes the dialog's own handler; otherwise its print dialog would open as well as
            // ours.
            disconnect(action, nullptr, &dialog, nullptr);
            // The captured locals stay valid because exec() below returns before they go out of
            // scope.
            connect(action, &QAction::triggered, &dialog, [this, &dialog, &printer, &failure]() {
                QString fileName = FileDialogs::saveFileName(&dialog,
                    QCoreApplication::translate("QPrintPreviewDialog", "Export to PDF"), printer.outputFileName(),
                    QStringLiteral("*.pdf"));
                if (!fileName.isEmpty()) {
                    // "chat" becomes "chat.pdf", while a name that already has a suffix, such as
                    // "chat.txt", is kept.
                    if (QFileInfo(fileName).suffix().isEmpty()) {
                        fileName.append(QLatin1String(".pdf"));
                        // The dialog asked only about the name typed: the
                        // name completed is replaced only when the user says
                        // so. No keeps the preview open for another name.
                        const QFileInfo completed(fileName);
                        if ((completed.exists() || completed.isSymLink())
                            && !Tips::question(
                                tr("%1 already exists. Do you want to replace it?").arg(completed.fileName())))
                            return;
                    }
                    printer.setOutputFileName(fileName);
                }
                // After a cancelled file dialog the name is still empty: nothing is written, and
                // the preview closes all the same.
                if (!printer.outputFileName().isEmpty()) {
                    try {
                        printToFileThrow(printer, printer.outputFileName());
                    } catch (const std::runtime_error& e) {
                        // Kept as text because an exception must not travel through Qt's signal
                        // delivery and event loop.
                        failure = QString::fromUtf8(e.what());
                    }
                }
                dialog.accept();
            });
        }
    }
#endif

    dialog.exec();
#if !defined(Q_OS_MACOS) && !defined(Q_OS_WIN)
    if (!failure.isEmpty())
        Tips::error(failure);
#endif
}

void KikMsgPrinter::printToFileThrow(const QPrinter& settings, const QString& path)
{
    // Written beside the chosen name and renamed over it once whole.
    ExportStaging staging;
    const QString temp = staging.stage(path);
    try {
        {
            // The inner scope destroys the page painter, then the writer, then the file, so
            // nothing holds the temporary file when it is committed.
            PdfFile pdf(temp, settings);
            // Errors name the path the user chose, not the temporary one.
            if (!pdf.file.open(QIODevice::WriteOnly))
                failWrite(path, pdf.file.error());
            KikMsgPrinterPrivacy pages;
            pages.reset(&pdf.writer);
            if (!pages.painter.isActive())
                vm::fail(QCoreApplication::translate("ExportMessagesPdf", "Failed to create the PDF file %1.")
                             .arg(QDir::toNativeSeparators(path)));
            for (const _KikMessage* m : std::as_const(messages)) {
                // After a failed write further painting is wasted; leaving the loop lets finish()
                // below report the stored error.
                if (pdf.file.error() != 0)
                    break;
                pages.print(m);
            }
            pages.end();
            // Has to follow end(), which makes the writer put out the rest of the document;
            // finish() then flushes the buffer and closes the file, where late errors appear.
            if (!pdf.file.finish())
                failWrite(path, pdf.file.error());
        }
        staging.commit();
    } catch (...) {
        // Reached by any failure, one in commit() included; the exception goes on to the caller
        // unchanged.
        staging.rollback();
        throw;
    }
}

void KikMsgPrinter::onPaintRequested(QPrinter* printer)
{
    // A fresh painter for each request, as the preview asks again when its page settings change;
    // y, page number and date line must not carry over.
    KikMsgPrinterPrivacy pages;
    pages.reset(printer);
    for (const _KikMessage* m : std::as_const(messages))
        pages.print(m);
    pages.end();
}
