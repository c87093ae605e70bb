#pragma once

#include "presentation/AbsFormatExport.h"

#include <QList>
#include <QString>

#include <memory>

class ExportStaging;
struct _KikMessage;

using MessageExporter = AbsFormatExport<_KikMessage>;

// The file one exporter writes, as the export job hands it over.
struct ExportFile
{
    QString path; // what to write: a temporary name beside finalPath, or finalPath itself
    QString finalPath; // the file the user will see, which error texts name
    ExportStaging* staging = nullptr; // the run's, for the copies a file per chat takes beside it
    int* failedCopies = nullptr; // the run's count of attachment files that could not be copied
};

// One export format: what the save dialog offers, what the flow makes of the
// name chosen, and how the job writes it. Every place that tells the formats
// apart reads the table exportFormats().
struct ExportFormat
{
    // The kinds of exporter, by which the job's callers may name a format.
    enum Type : qint32 { Txt = 0, Csv = 1, Pdf = 2, Html = 3 };
    enum Files { OneFile, FilePerChat };

    Type type;
    const char* label; // the save dialog's filter, in the catalogue's context "MainWindow"
    const char* suffix; // ".txt": of the one file, or of each chat's file
    // One file for all messages at the path chosen, or a file per chat in a
    // folder named after it.
    Files files;
    std::unique_ptr<MessageExporter> (*makeExporter)(const ExportFile& file);
    // A file per chat: readies the folder once, before its first file; may be null.
    void (*prepareFolder)(ExportStaging& staging, const QString& folder) = nullptr;
    // Writes a message whose time (as dtToTime_t gives it) the job has worked
    // out already; null: the exporter's write().
    void (*writeTimed)(MessageExporter& exporter, _KikMessage& message, quint32 sentSecs) = nullptr;

    bool perChat() const { return files == FilePerChat; }
    // The label, translated.
    QString filter() const;
    // The first format of the kind; for a value that is no kind, a format
    // whose run fails at its first message.
    static const ExportFormat& of(Type type);
};

// Every format, in the order the save dialog offers them.
const QList<ExportFormat>& exportFormats();
