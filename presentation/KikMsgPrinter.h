#pragma once

#include "chat/LocalClock.h"
#include "presentation/OutputFile.h"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QList>
#include <QObject>
#include <QPainter>
#include <QPdfWriter>
#include <QRect>

class QPagedPaintDevice;
class QPdfWriter;
class QPrinter;
struct _KikMessage;

// Colours of the printed pages.
extern const QColor BG_COLOR; // content area and bubble background
extern const QColor MSG_TEXT_COLOR;
extern const QColor DATE_COLOR;
extern const QColor PAGE_NUMBER_COLOR;
extern const QColor SENDER_NAME_COLOR; // sender of a received group message

// Copies of the application font as it was at the first call: 12 pt for
// message text, sender names and page numbers, 13 pt for date lines.
QFont msgTextFont();
QFont dateTextFont();

// The page painter shared by the print preview and the PDF export, so that a
// printed page and a PDF page look the same. One document per reset: reset,
// print for each message in order, then end (or destroy it). Bubble frames are
// composed on QImages, so it also runs on a worker thread.
class KikMsgPrinterPrivacy
{
public:
    KikMsgPrinterPrivacy() = default;
    KikMsgPrinterPrivacy(const KikMsgPrinterPrivacy&) = delete;
    KikMsgPrinterPrivacy& operator=(const KikMsgPrinterPrivacy&) = delete;

    // Takes the printer (or a PDF writer) and begins painting on page 1.
    // When painting cannot begin (a PDF file that cannot be created) the
    // painter stays inactive and every later call paints nothing.
    void reset(QPagedPaintDevice* printer);
    // Starts a new page when an item of this height does not fit below y.
    void checkAndNextPage(int height);
    // Date line, sender name, picture bubble and text bubble, as they apply.
    void print(const _KikMessage* message);
    // Ends painting, which completes the document.
    void end();

    QPagedPaintDevice* printer = nullptr; // borrowed
    QPainter painter;
    QRect contentRect; // in the painter's coordinates
    int y = 0; // where the next item goes
    int page = 0; // from 1
    quint32 minute = 0; // Unix seconds of the last date line's minute
    LocalClock clock; // messages hold UTC; date lines show local time

private:
    // A bubble as composed: its frame (with the picture) on an image, and the
    // words that go on it, in the image's coordinates. The words are drawn with
    // the page's own painter, so that a PDF keeps them as text.
    struct Bubble
    {
        QImage frame;
        QString sender;
        QRect senderRect;
        QString text;
        QRect textRect;
    };

    void fillPage();
    void drawPageNumber();
    void placeBubble(const Bubble& bubble, int height, bool sent);
    Bubble composeBubble(bool sent, const QString& sender, const QImage* picture, const QString& text) const;
};

// A PDF document written into a file through a device of ours, laid out as
// the printer of settings would print it (page layout, resolution): a printer
// writing a PDF file itself reports no failed write, so its file could be
// incomplete without a word.
class PdfFile
{
public:
    PdfFile(const QString& path, const QPrinter& settings);
    PdfFile(const PdfFile&) = delete;
    PdfFile& operator=(const PdfFile&) = delete;

    OutputFile file; // open it before painting begins on the writer
    QPdfWriter writer;
};

// The print preview of a message list.
class KikMsgPrinter : public QObject
{
    Q_OBJECT

public:
    explicit KikMsgPrinter(QObject* parent = nullptr);
    ~KikMsgPrinter() override;

    // Sorts a copy of the list and runs the modal preview on an A4 printer (a
    // PDF printer when none is installed); returns when the preview closes.
    // The messages must stay alive until then. Printed to a PDF file, the
    // file replaces one of its name only once it is whole, and one that the
    // ".pdf" added to the name chosen would replace only once the user has
    // said so; a failure is told in one box after the preview has closed.
    void printMMS(const QList<_KikMessage*>& messages);

public slots:
    // Paints every message of the sorted list from page 1.
    void onPaintRequested(QPrinter* printer);

private:
    // Paints every message into the PDF file at path with the printer's
    // settings. Throws std::runtime_error naming the file and the reason;
    // the file at path is then as it was.
    void printToFileThrow(const QPrinter& settings, const QString& path);

    QList<_KikMessage*> messages; // borrowed, sorted

    Q_DISABLE_COPY_MOVE(KikMsgPrinter)
};
