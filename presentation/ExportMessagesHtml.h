#pragma once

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
    // and attachment copies are staged too (named free of this run's names).
    ExportMessagesHtml(QDir const& dir, QString fileName, ExportStaging* staging = nullptr);
    ~ExportMessagesHtml() override;

    void init() override;
    void write(_KikMessage& msg) override;
    // Ends the page, then flushes and closes it.
    void uninit() override;

    void outputMessage(const _KikMessage* msg);
    // Copies the content file into "files" under a free name (its own name,
    // with "." and suffix when it has none); returns that name, or an empty
    // text when the name cannot stand inside "files" or the copy failed. A
    // failed copy does not end the export: it is named in the day log and
    // counted in failedCopies.
    QString saveAttaFile(QString path, QString suffix);

    int* failedCopies = nullptr; // the run's count, when given

private:
    quint32 minute = 0;
    QDir outDir;
    QDir filesDir;
    ExportStaging* staging;
};
