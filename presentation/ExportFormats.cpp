#include "presentation/ExportFormats.h"

#include "foundation/UserError.h"
#include "presentation/ExportMessagesCsv.h"
#include "presentation/ExportMessagesHtml.h"
#include "presentation/ExportMessagesPdf.h"
#include "presentation/ExportMessagesTxt.h"
#include "presentation/ExportStaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace {

std::unique_ptr<MessageExporter> makeTxt(const ExportFile& file)
{
    return std::make_unique<ExportMessagesTxt>(file.path, file.finalPath);
}

std::unique_ptr<MessageExporter> makeCsv(const ExportFile& file)
{
    return std::make_unique<ExportMessagesCsv>(file.path, file.finalPath);
}

std::unique_ptr<MessageExporter> makePdf(const ExportFile& file)
{
    return std::make_unique<ExportMessagesPdf>(file.path, file.finalPath);
}

std::unique_ptr<MessageExporter> makeHtml(const ExportFile& file)
{
    const QFileInfo page(file.path);
    auto html = std::make_unique<ExportMessagesHtml>(page.absoluteDir(), page.fileName(), file.staging, file.finalPath);
    html->failedCopies = file.failedCopies;
    return html;
}

// Copies the bubble resources beside the executable into "files", once a run;
// files already there stay, and a missing folder or a failed copy only costs
// the pages their look.
void copyBubbleResources(ExportStaging& staging, const QString& filesDir)
{
    const QDir kikbb(QCoreApplication::applicationDirPath() + QStringLiteral("/kikbb"));
    if (!kikbb.exists())
        return;
    const QDir files(filesDir);
    for (const QFileInfo& fi : kikbb.entryInfoList(QDir::Files)) {
        const QString dest = files.absoluteFilePath(fi.fileName());
        const QFileInfo there(dest);
        if (there.exists() || there.isSymLink() || staging.isTaken(dest))
            continue;
        // Staged like the photos: one copy, no sync of its own.
        try {
            staging.stageCopyThrow(fi.absoluteFilePath(), dest);
        } catch (const std::runtime_error&) {
        }
    }
}

// The folder "files" beside the pages: the style sheet, the bubble pictures
// and the attachment copies.
void prepareHtmlFolder(ExportStaging& staging, const QString& folder)
{
    const QString files = QDir(folder).absoluteFilePath(QStringLiteral("files"));
    staging.makePath(files);
    copyBubbleResources(staging, files);
}

// A page's date lines need each message's time, which the job's sort has.
void writeHtmlTimed(MessageExporter& exporter, _KikMessage& message, quint32 sentSecs)
{
    static_cast<ExportMessagesHtml&>(exporter).write(message, sentSecs);
}

// A kind that no format has: its run fails at the first message it would write.
std::unique_ptr<MessageExporter> makeNone(const ExportFile&) { vm::fail(QStringLiteral("not support export format.")); }

const ExportFormat kUnsupported { ExportFormat::Type(-1), "", "", ExportFormat::OneFile, makeNone };

} // namespace

QString ExportFormat::filter() const { return QCoreApplication::translate("MainWindow", label); }

const ExportFormat& ExportFormat::of(Type type)
{
    for (const ExportFormat& format : exportFormats()) {
        if (format.type == type)
            return format;
    }
    return kUnsupported;
}

const QList<ExportFormat>& exportFormats()
{
    static const QList<ExportFormat> formats {
        { ExportFormat::Txt, QT_TRANSLATE_NOOP("MainWindow", "Text Files(*.txt)"), ".txt", ExportFormat::OneFile,
            makeTxt },
        // The same plain text, under a name that word processors open.
        { ExportFormat::Txt, QT_TRANSLATE_NOOP("MainWindow", "Doc Files(*.doc)"), ".doc", ExportFormat::OneFile,
            makeTxt },
        { ExportFormat::Csv, QT_TRANSLATE_NOOP("MainWindow", "CSV Files(*.csv)"), ".csv", ExportFormat::OneFile,
            makeCsv },
        { ExportFormat::Pdf, QT_TRANSLATE_NOOP("MainWindow", "PDF Files(*.pdf)"), ".pdf", ExportFormat::FilePerChat,
            makePdf },
        { ExportFormat::Html, QT_TRANSLATE_NOOP("MainWindow", "HTML Files(*.html)"), ".html", ExportFormat::FilePerChat,
            makeHtml, prepareHtmlFolder, writeHtmlTimed },
    };
    return formats;
}
