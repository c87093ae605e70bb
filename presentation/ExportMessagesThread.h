#pragma once

#include "chat/KikData.h"
#include "foundation/JobThread.h"
#include "presentation/ExportFormats.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class JobProgress;

// The export job: writes a list of messages to export files on its own
// thread, reporting to the flow's progress dialog. A format of one file (plain
// text, CSV) gives one file at the output path; one of a file per chat (PDF,
// HTML) a file per chat in the output folder (HTML also a folder "files" with
// the style sheet, the bubble pictures and the attachment copies). Nothing of
// a run shows at the output path until it has succeeded: a cancel or an error
// leaves what stood there.
class ExportMessagesThread : public JobThread
{
    Q_OBJECT

public:
    // The formats by their kind of exporter (see ExportFormat::of).
    using FormatType = ExportFormat::Type;
    static constexpr FormatType FormatTxt = ExportFormat::Txt; // also the ".doc" export
    static constexpr FormatType FormatCsv = ExportFormat::Csv;
    static constexpr FormatType FormatPdf = ExportFormat::Pdf;
    static constexpr FormatType FormatHtml = ExportFormat::Html;

    ExportMessagesThread(QList<_KikMessage*> const& messages, QString outPath, FormatType format, JobProgress& progress,
        QObject* parent);
    // format: a row of exportFormats().
    ExportMessagesThread(QList<_KikMessage*> const& messages, QString outPath, const ExportFormat& format,
        JobProgress& progress, QObject* parent);
    ~ExportMessagesThread() override;

    // A file per chat: the chats whose files a message goes into, each one
    // that lists it (by default its own chat). Set before the job starts;
    // emptied when it ends.
    KikMessageChats chats;
    // A file per chat: when set, a run whose output folder already holds a
    // file that it would replace writes nothing and ends before its first
    // message, reporting success without a text; replaced() then names those
    // files, so that the flow can ask before a new job replaces them.
    bool stopBeforeReplacing = false;
    // After the job has ended: the files that stopped it, in the order the
    // run would have written them; empty when it ran.
    QStringList replaced() const { return m_replaced; }

protected:
    void work() override;
    // Called on the worker thread before the cancel check of each message
    // (counted from 1, in the order of the run). Does nothing; a test's way in
    // between two messages.
    virtual void beforeMessage(int index);

private:
    QList<_KikMessage*> messages;
    QString outPath;
    const ExportFormat& format;
    QStringList m_replaced;

    Q_DISABLE_COPY_MOVE(ExportMessagesThread)
};
