#include "presentation/ExportMessagesThread.h"

#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/UserError.h"
#include "presentation/AbsFormatExport.h"
#include "presentation/ExportMessagesCsv.h"
#include "presentation/ExportMessagesHtml.h"
#include "presentation/ExportMessagesPdf.h"
#include "presentation/ExportMessagesTxt.h"
#include "presentation/ExportStaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest time between two progress reports while messages are written.
constexpr qint64 kReportMs = 40;

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("ExportMessagesThread", key); }

// One message written into one chat's file.
struct ChatEntry
{
    _KikMessage* message;
    const _KikChat* chat; // none for a message without a chat, which is skipped
    quint32 secs; // the message's time as dtToTime_t gives it
};

// Each message once for every chat of chats that it goes into (a message
// without a chat once, without one), ordered by ascending chat id, and within
// a chat (or when either has none) by the message order. Each message's time
// key is read once, not twice per comparison; the bounded sort makes the same
// comparisons on the same keys as it would through compareKikMsgAsc.
std::vector<ChatEntry> sortByChatAndDate(const QList<_KikMessage*>& list, const KikMessageChats& chats)
{
    struct Entry
    {
        KikOrder::MsgKey key;
        const _KikChat* chat;
        _KikMessage* message;
    };
    std::vector<Entry> entries;
    entries.reserve(std::size_t(list.size()));
    for (_KikMessage* m : list) {
        const KikOrder::MsgKey key = KikOrder::msgKey(m);
        const QList<_KikChat*> in = chats.of(m);
        if (in.isEmpty())
            entries.push_back(Entry { key, nullptr, m });
        for (const _KikChat* chat : in)
            entries.push_back(Entry { key, chat, m });
    }
    const std::size_t n = entries.size();
    std::vector<Entry> tmp(n);
    BoundedSort::sortRange(entries.data(), tmp.data(), n, [](const Entry& a, const Entry& b) {
        if (a.chat && b.chat && a.chat != b.chat)
            return a.chat->id < b.chat->id;
        return KikOrder::msgAsc(a.key, b.key);
    });
    std::vector<ChatEntry> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = ChatEntry { entries[i].message, entries[i].chat, entries[i].key.secs };
    return out;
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

// The folder that a text or CSV export writes into, which the run does not
// make: the system's reason alone ("No such file or directory") would not say
// which folder the user has to look at.
void checkFolderThrow(const QString& dir)
{
    const QByteArray name = QFile::encodeName(dir);
    struct stat st;
    int err = 0;
    if (::stat(name.constData(), &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode))
        err = ENOTDIR;
    else if (::access(name.constData(), W_OK | X_OK) != 0)
        err = errno;
    if (err != 0)
        vm::fail(translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "Failed to write into the folder %1: %2"))
                     .arg(QDir::toNativeSeparators(dir), QString::fromLocal8Bit(std::strerror(err))));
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
    jobProgress().invokeUpdateProgress(
        translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "IDS_EXPORTING_MESSAGES_TO_FILE")), -1, QString());
    const bool perChat = format == FormatPdf || format == FormatHtml;
    ExportStaging staging;
    std::unique_ptr<Exporter> exporter;
    ExportMessagesHtml* page = nullptr; // the exporter, for HTML
    // What is written, in order: for PDF and HTML a message for each chat
    // whose file it goes into.
    std::vector<ChatEntry> entries;
    int total = int(messages.size());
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
            entries = sortByChatAndDate(messages, chats);
            total = int(entries.size());
        } else {
            boundedSort(messages, compareKikMsgAsc);
            entries.reserve(std::size_t(messages.size()));
            for (_KikMessage* m : std::as_const(messages))
                entries.push_back(ChatEntry { m, m->chat, 0 });
        }
        // Freed here, not on the window's thread that destroys the job.
        chats = KikMessageChats();
        const QDir outDir(outPath);
        bool filesReady = false;

        int index = 0;
        for (const ChatEntry& entry : entries) {
            _KikMessage* m = entry.message;
            beforeMessage(++index);
            throwIfCancelled();
            if (!entry.chat)
                continue;
            ++count;
            // Each message is reported before it is written, except that reports
            // which would change neither the bar nor what the eye can follow are
            // left out: a report costs more than writing a short message.
            const int percent = int(double(count) / total * 100.0);
            if (percent != reportedPercent || sinceReport.elapsed() >= kReportMs) {
                jobProgress().invokeUpdateProgress(QString(), percent, counter.arg(count).arg(total));
                reportedPercent = percent;
                reportedCount = count;
                sinceReport.start();
            }

            switch (format) {
            case FormatTxt:
            case FormatCsv:
                if (!exporter) {
                    checkFolderThrow(QFileInfo(outPath).absolutePath());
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
                if (!exporter || exporterChat != entry.chat) {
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
                    const QString name = entry.chat->user ? g_fitFileName(chatExportFileName(*entry.chat->user), suffix)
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
                page->write(*m, entry.secs);
            else
                exporter->write(*m);
            exporterChat = entry.chat;
        }
        if (reportedCount != count)
            jobProgress().invokeUpdateProgress(QString(), reportedPercent, counter.arg(count).arg(total));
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
        jobProgress().invokeSucceed(text);
    } catch (...) {
        // A cancel or a failure: the open file is closed before its run is taken back.
        exporter.reset();
        staging.rollback();
        throw;
    }
}
