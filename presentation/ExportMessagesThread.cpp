#include "presentation/ExportMessagesThread.h"

#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "presentation/AbsFormatExport.h"
#include "presentation/ExportMessagesCsv.h"
#include "presentation/ExportMessagesHtml.h"
#include "presentation/ExportMessagesPdf.h"
#include "presentation/ExportMessagesTxt.h"
#include "presentation/ExportStaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The longest time between two progress reports while messages are written.
constexpr qint64 kReportMs = 40;

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("ExportMessagesThread", key); }

// Chats by ascending id, and within a chat (or when either has none) the
// message order. Each message's time key is read once, not twice per
// comparison; the bounded sort makes the same comparisons on the same keys as
// it would through compareKikMsgAsc, so the order is the same. secs gets each
// message's time as dtToTime_t gives it, in the sorted order.
void sortByChatAndDate(QList<_KikMessage*>& list, std::vector<quint32>& secs)
{
    struct Entry
    {
        KikOrder::MsgKey key;
        const _KikChat* chat;
        _KikMessage* message;
    };
    const std::size_t n = std::size_t(list.size());
    std::vector<Entry> entries(n), tmp(n);
    for (std::size_t i = 0; i < n; ++i) {
        _KikMessage* m = list.at(qsizetype(i));
        entries[i] = Entry { KikOrder::msgKey(m), m->chat, m };
    }
    BoundedSort::sortRange(entries.data(), tmp.data(), n, [](const Entry& a, const Entry& b) {
        if (a.chat && b.chat && a.chat != b.chat)
            return a.chat->id < b.chat->id;
        return KikOrder::msgAsc(a.key, b.key);
    });
    secs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        list[qsizetype(i)] = entries[i].message;
        secs[i] = entries[i].key.secs;
    }
}

QString chatExportFileName(const _KikUser& user)
{
    QString name;
    if (user.is_group) {
        name = QStringLiteral("GROUP_%1_%2")
                   .arg(user.display_name.isEmpty() ? QStringLiteral("NONAME") : user.display_name, user.jid);
    } else {
        name = user.display() + QLatin1Char('_') + user.jid;
    }
    static const QRegularExpression invisible(QStringLiteral("[\\t\\n\\r\\x{202A}\\x{00A0}\\x{202C}]"));
    name.remove(invisible);
    return g_formatFileName(name);
}

using Exporter = AbsFormatExport<_KikMessage>;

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

// The exporter of one chat's file at path, a temporary name beside the file's
// final name finalPath (which an error names).
std::unique_ptr<Exporter> chatExporter(ExportMessagesThread::FormatType format, const QDir& outDir, const QString& path,
    const QString& finalPath, ExportStaging& staging, int& failedCopies)
{
    if (format == ExportMessagesThread::FormatPdf)
        return std::make_unique<ExportMessagesPdf>(path, finalPath);
    if (format == ExportMessagesThread::FormatHtml) {
        auto html = std::make_unique<ExportMessagesHtml>(outDir, QFileInfo(path).fileName(), &staging);
        html->failedCopies = &failedCopies;
        return html;
    }
    throw std::runtime_error("not support export format.");
}

} // namespace

ExportMessagesThread::ExportMessagesThread(
    QList<_KikMessage*> const& messages, QString outPath, FormatType format, JobProgress& progress, QObject* parent)
    : JobThread(progress, parent)
    , messages(messages)
    , outPath(std::move(outPath))
    , format(format)
    , progress(progress)
{
}

ExportMessagesThread::~ExportMessagesThread() = default;

std::function<void(int)> ExportMessagesThread::beforeEachMessage;

void ExportMessagesThread::beforeMessage(int index)
{
    if (beforeEachMessage)
        beforeEachMessage(index);
}

void ExportMessagesThread::work()
{
    progress.invokeUpdateProgress(
        translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "IDS_EXPORTING_MESSAGES_TO_FILE")), -1, QString());
    const int total = int(messages.size());
    const bool perChat = format == FormatPdf || format == FormatHtml;
    ExportStaging staging;
    std::unique_ptr<Exporter> exporter;
    ExportMessagesHtml* page = nullptr; // the exporter, for HTML
    std::vector<quint32> sentSecs; // PDF and HTML: each message's time from the sort, in list order
    const _KikChat* exporterChat = nullptr;
    int count = 0;
    int failedCopies = 0; // attachment files that could not be copied beside the pages
    const QString counter = translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "Messages: %1/%2"));
    int reportedPercent = -1;
    int reportedCount = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    try {
        if (perChat) {
            const QFileInfo out(outPath);
            if (!out.exists() && !out.isSymLink())
                staging.makePath(outPath);
            sortByChatAndDate(messages, sentSecs);
        } else {
            boundedSort(messages, compareKikMsgAsc);
        }
        const QDir outDir(outPath);
        bool filesReady = false;

        int index = 0;
        for (_KikMessage* m : std::as_const(messages)) {
            beforeMessage(++index);
            throwIfCancelled();
            if (!m->chat)
                continue;
            ++count;
            // Each message is reported before it is written, except that reports
            // which would change neither the bar nor what the eye can follow are
            // left out: a report costs more than writing a short message.
            const int percent = int(double(count) / total * 100.0);
            if (percent != reportedPercent || sinceReport.elapsed() >= kReportMs) {
                progress.invokeUpdateProgress(QString(), percent, counter.arg(count).arg(total));
                reportedPercent = percent;
                reportedCount = count;
                sinceReport.start();
            }

            switch (format) {
            case FormatTxt:
            case FormatCsv:
                if (!exporter) {
                    const QString temp = staging.stage(outPath);
                    if (format == FormatTxt)
                        exporter = std::make_unique<ExportMessagesTxt>(temp);
                    else
                        exporter = std::make_unique<ExportMessagesCsv>(temp);
                    exporter->init();
                }
                break;
            case FormatHtml:
            case FormatPdf:
                if (!exporter || exporterChat != m->chat) {
                    if (format == FormatHtml && !filesReady) {
                        const QString files = outDir.absoluteFilePath(QStringLiteral("files"));
                        staging.makePath(files);
                        copyBubbleResources(staging, files);
                        filesReady = true;
                    }
                    if (exporter)
                        exporter->uninit();
                    const QString suffix = format == FormatHtml ? QStringLiteral(".html") : QStringLiteral(".pdf");
                    // A long chat name is cut to the file system's limit, keeping the suffix.
                    const QString name = m->chat->user ? g_fitFileName(chatExportFileName(*m->chat->user), suffix)
                                                       : QStringLiteral("unknown-chat") + suffix;
                    QString finalPath = g_joinPathInside(outDir.absolutePath(), name);
                    if (finalPath.isNull())
                        finalPath = outDir.absoluteFilePath(QStringLiteral("unknown-chat") + suffix);
                    // Chats of one run never share a file.
                    finalPath = staging.freeInRun(finalPath);
                    // The new exporter replaces (and so destroys) the finished one.
                    exporter = chatExporter(format, outDir, staging.stage(finalPath), finalPath, staging, failedCopies);
                    page = dynamic_cast<ExportMessagesHtml*>(exporter.get());
                    exporter->init();
                }
                break;
            default:
                throw std::runtime_error("not support export format.");
            }
            if (page)
                page->write(*m, sentSecs[std::size_t(index - 1)]);
            else
                exporter->write(*m);
            exporterChat = m->chat;
        }
        if (reportedCount != count)
            progress.invokeUpdateProgress(QString(), reportedPercent, counter.arg(count).arg(total));
        if (exporter)
            exporter->uninit();
        page = nullptr;
        exporter.reset();
        // A cancel confirmed while the last message was written keeps nothing.
        throwIfCancelled();
        staging.commit();
        QString text = translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "IDS_SUC_EXPORT_%1_MMS")).arg(count);
        if (failedCopies > 0)
            text += QStringLiteral("<br/><br/>")
                + QCoreApplication::translate("BackupKikMessagesThread",
                    "%1 attachment or photo files could not be copied; today's log names them.")
                      .arg(failedCopies);
        progress.invokeSucceed(text);
    } catch (...) {
        // A cancel or a failure: the open file is closed before its run is taken back.
        exporter.reset();
        staging.rollback();
        throw;
    }
}
