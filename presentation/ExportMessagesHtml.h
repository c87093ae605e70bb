#pragma once

#include "chat/LocalClock.h"
#include "presentation/TextFileExport.h"

#include <QDir>
#include <QString>

class ExportStaging;

// One chat as one static XHTML page of bubbles in the export folder. Photos,
// gallery pictures and videos are copied into the folder "files" beside the
// page, which also holds the style sheet and the bubble pictures; every link
// opens in a new window.
class ExportMessagesHtml : public TextFileExport
{
public:
    // With staging, the page's file name is the temporary name the job chose,
    // attachment copies are staged too (named free of this run's names), and
    // the folder "files" is the job's to make through the staging first.
    // shownPath: the page that error texts name (the file written when empty).
    ExportMessagesHtml(
        QDir const& dir, QString fileName, ExportStaging* staging = nullptr, const QString& shownPath = QString());
    ~ExportMessagesHtml() override;

    void init() override;
    void write(_KikMessage& msg) override;
    // write() for a caller that has the message's time as dtToTime_t gives
    // it (the job's sort has it for every message).
    void write(_KikMessage& msg, quint32 sentSecs);
    // Ends the page, then flushes and closes it.
    void uninit() override;

    void outputMessage(const _KikMessage* msg);
    // Copies the content file into "files" under a free name (its own name,
    // with "." and suffix when it has none); returns that name, or an empty
    // text when the name cannot stand inside "files" or the copy failed. A
    // failed copy does not end the export: it is named in the day log and
    // counted in failedCopies. When path names no regular file with a size
    // above 0, nothing is copied and *missing (when given) is set.
    QString saveAttaFile(QString path, QString suffix, bool* missing = nullptr);

    int* failedCopies = nullptr; // the run's count, when given

private:
    quint32 minute = 0;
    LocalClock clock; // messages hold UTC; date lines show local time
    QString piece; // the markup of the message being written
    QDir outDir;
    QDir filesDir;
    ExportStaging* staging;
};
