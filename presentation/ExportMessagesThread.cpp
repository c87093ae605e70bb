#include "presentation/ExportMessagesThread.h"

#include "chat/BoundedSort.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/DayLog.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/TestSwitches.h"
#include "foundation/UserError.h"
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
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest time between two progress reports while messages are written.
constexpr qint64 kReportMs = 40;

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("ExportMessagesThread", key); }

// One message written into one chat's file (or into the one file).
struct ChatEntry
{
    _KikMessage* message;
    const _KikChat* chat; // none for a message without a chat, which is skipped
    quint32 secs; // the message's time as dtToTime_t gives it
};

// What a run writes, in order. Into one file each message once, by the
// message order. A file per chat takes a message once for every chat of chats
// that it goes into (a message without a chat once, without one), by
// ascending chat id, and within a chat (or when either has none) by the
// message order. Each message's time key is read once, not twice per
// comparison; the bounded sort makes the same comparisons on the same keys as
// it would through compareKikMsgAsc.
std::vector<ChatEntry> exportOrder(
    const QList<_KikMessage*>& list, const ExportFormat& format, const KikMessageChats& chats)
{
    struct Entry
    {
        KikOrder::MsgKey key;
        const _KikChat* chat;
        _KikMessage* message;
    };
    const bool perChat = format.perChat();
    std::vector<Entry> entries;
    entries.reserve(std::size_t(list.size()));
    for (_KikMessage* m : list) {
        const KikOrder::MsgKey key = KikOrder::msgKey(m);
        if (!perChat) {
            entries.push_back(Entry { key, m->chat, m });
            continue;
        }
        const QList<_KikChat*> in = chats.of(m);
        if (in.isEmpty())
            entries.push_back(Entry { key, nullptr, m });
        for (const _KikChat* chat : in)
            entries.push_back(Entry { key, chat, m });
    }
    const std::size_t n = entries.size();
    std::vector<Entry> tmp(n);
    BoundedSort::sortRange(entries.data(), tmp.data(), n, [perChat](const Entry& a, const Entry& b) {
        if (perChat && a.chat && b.chat && a.chat != b.chat)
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

// The system's reason alone ("No such file or directory") would not say which
// folder the user has to look at.
[[noreturn]] void failFolder(const QString& dir, int err)
{
    vm::fail(translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "Failed to write into the folder %1: %2"))
                 .arg(QDir::toNativeSeparators(dir), QString::fromLocal8Bit(std::strerror(err))));
}

// A folder that the run writes into but does not make: the folder of a file
// of its own, or an output folder that stands there already.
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
        failFolder(dir, err);
}

// The "Messages: %1/%2" reports of a run. Each message is reported before it
// is written, except that reports which would change neither the bar nor what
// the eye can follow are left out: a report costs more than writing a short
// message.
class CountReports
{
public:
    CountReports(JobProgress& progress, int total)
        : m_progress(progress)
        , m_total(total)
        , m_counter(translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "Messages: %1/%2")))
    {
        m_sinceReport.start();
    }

    // One more message, about to be written.
    void next()
    {
        ++m_count;
        const int percent = int(double(m_count) / m_total * 100.0);
        if (percent != m_percent || m_sinceReport.elapsed() >= kReportMs) {
            m_progress.invokeUpdateProgress(QString(), percent, m_counter.arg(m_count).arg(m_total));
            m_percent = percent;
            m_reported = m_count;
            m_sinceReport.start();
        }
    }
    // The last count, when its report was left out.
    void last()
    {
        if (m_reported != m_count)
            m_progress.invokeUpdateProgress(QString(), m_percent, m_counter.arg(m_count).arg(m_total));
    }
    int count() const { return m_count; }

private:
    JobProgress& m_progress;
    const int m_total;
    const QString m_counter;
    int m_count = 0;
    int m_percent = -1; // the percent reported last
    int m_reported = 0; // the count reported last
    QElapsedTimer m_sinceReport;
};

// What one run writes: the exporter of the file being written, and the
// staging that keeps every file out of sight until the run succeeds.
class ExportRun
{
public:
    ExportRun(const ExportFormat& format, const QString& outPath)
        : m_format(format)
        , m_outPath(outPath)
    {
    }

    // A file per chat: the output folder, made with its missing parents when
    // nothing stands there. A folder that cannot be made or written into is
    // named with the system's reason.
    void makeFolder()
    {
        const QFileInfo out(m_outPath);
        if (out.exists() || out.isSymLink()) {
            checkFolderThrow(QDir(m_outPath).absolutePath());
            return;
        }
        int err = 0;
        QString failedIn;
        if (!m_staging.makePath(m_outPath, &err, &failedIn))
            failFolder(failedIn, err);
    }

    // A file per chat: names the files of the run, in the order it begins
    // them (a new one whenever the chat changes), and returns those of them
    // that stand there already, which the run would replace.
    QStringList planFiles(const std::vector<ChatEntry>& entries)
    {
        QStringList existing;
        const _KikChat* last = nullptr;
        for (const ChatEntry& entry : entries) {
            if (!entry.chat || (last && entry.chat == last))
                continue;
            last = entry.chat;
            const QString path = chatFilePath(*entry.chat);
            m_staging.take(path);
            m_planned.push_back(path);
            const QFileInfo there(path);
            if (there.exists() || there.isSymLink())
                existing.append(path);
        }
        return existing;
    }

    // Writes the message into its chat's file (or the one file), which is
    // begun first when it is not the one being written.
    void write(const ChatEntry& entry)
    {
        if (!m_exporter || (m_format.perChat() && entry.chat != m_chat))
            beginFile(*entry.chat);
        if (m_format.writeTimed)
            m_format.writeTimed(*m_exporter, *entry.message, entry.secs);
        else
            m_exporter->write(*entry.message);
        m_chat = entry.chat;
    }

    // Ends the last file; the files are still staged.
    void finish()
    {
        if (m_exporter)
            m_exporter->uninit();
        m_exporter.reset();
    }
    void commit() { m_staging.commit(); }
    // A cancel or a failure: the open file is closed before the run is taken back.
    void abandon()
    {
        m_exporter.reset();
        m_staging.rollback();
    }

    int failedCopies = 0; // attachment files that could not be copied beside the pages

private:
    void beginFile(const _KikChat& chat)
    {
        QString finalPath = m_outPath;
        if (m_format.perChat()) {
            if (!m_folderReady && m_format.prepareFolder)
                m_format.prepareFolder(m_staging, QDir(m_outPath).absolutePath());
            m_folderReady = true;
            if (m_exporter)
                m_exporter->uninit();
            finalPath = m_nextPlanned < m_planned.size() ? m_planned[m_nextPlanned++] : chatFilePath(chat);
        } else {
            checkFolderThrow(QFileInfo(m_outPath).absolutePath());
        }
        const ExportFile file { m_staging.stage(finalPath), finalPath, &m_staging, &failedCopies };
        // The new exporter replaces (and so destroys) the finished one.
        m_exporter = m_format.makeExporter(file);
        m_exporter->init();
    }

    // The chat's file in the output folder, named after its user; chats of one
    // run never share a file.
    QString chatFilePath(const _KikChat& chat) const
    {
        const QString suffix = QLatin1String(m_format.suffix);
        const QString outDir = QDir(m_outPath).absolutePath();
        // A long chat name is cut to the file system's limit, keeping the suffix.
        const QString name = chat.user ? g_fitFileName(chatExportFileName(*chat.user), suffix)
                                       : QStringLiteral("unknown-chat") + suffix;
        QString path = g_joinPathInside(outDir, name);
        if (path.isNull())
            path = QDir(outDir).absoluteFilePath(QStringLiteral("unknown-chat") + suffix);
        return m_staging.freeInRun(path);
    }

    const ExportFormat& m_format;
    const QString m_outPath;
    ExportStaging m_staging;
    std::unique_ptr<MessageExporter> m_exporter;
    const _KikChat* m_chat = nullptr; // the chat of the file being written
    bool m_folderReady = false;
    std::vector<QString> m_planned; // planFiles's, in the order they are begun
    std::size_t m_nextPlanned = 0;
};

QString successText(int count, int failedCopies)
{
    QString text = translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "IDS_SUC_EXPORT_%1_MMS")).arg(count);
    if (failedCopies > 0)
        text += QStringLiteral("<br/><br/>")
            + QCoreApplication::translate("BackupKikMessagesThread",
                "%1 attachment or photo files could not be copied; today's log %2 names them.")
                  .arg(QString::number(failedCopies), QDir::toNativeSeparators(logsaver_currentFile()).toHtmlEscaped());
    return text;
}

} // namespace

ExportMessagesThread::ExportMessagesThread(
    QList<_KikMessage*> const& messages, QString outPath, FormatType format, JobProgress& progress, QObject* parent)
    : ExportMessagesThread(messages, std::move(outPath), ExportFormat::of(format), progress, parent)
{
}

ExportMessagesThread::ExportMessagesThread(QList<_KikMessage*> const& messages, QString outPath,
    const ExportFormat& format, JobProgress& progress, QObject* parent)
    : JobThread(progress, parent)
    , messages(messages)
    , outPath(std::move(outPath))
    , format(format)
{
}

ExportMessagesThread::~ExportMessagesThread() = default;

void ExportMessagesThread::beforeMessage(int index)
{
    if (const auto& hook = TestSwitches::get().beforeEachMessage)
        hook(index);
}

void ExportMessagesThread::work()
{
    jobProgress().invokeUpdateProgress(
        translated(QT_TRANSLATE_NOOP("ExportMessagesThread", "IDS_EXPORTING_MESSAGES_TO_FILE")), -1, QString());
    ExportRun run(format, outPath);
    try {
        if (format.perChat())
            run.makeFolder();
        const std::vector<ChatEntry> entries = exportOrder(messages, format, chats);
        // Freed here, not on the window's thread that destroys the job.
        chats = KikMessageChats();
        if (format.perChat()) {
            const QStringList existing = run.planFiles(entries);
            throwIfCancelled();
            if (stopBeforeReplacing && !existing.isEmpty()) {
                m_replaced = existing;
                jobProgress().invokeSucceed(QString());
                return;
            }
        }
        CountReports reports(jobProgress(), int(entries.size()));
        int index = 0;
        for (const ChatEntry& entry : entries) {
            beforeMessage(++index);
            throwIfCancelled();
            if (!entry.chat)
                continue;
            reports.next();
            run.write(entry);
        }
        reports.last();
        run.finish();
        // A cancel confirmed while the last message was written keeps nothing.
        throwIfCancelled();
        run.commit();
        jobProgress().invokeSucceed(successText(reports.count(), run.failedCopies));
    } catch (...) {
        run.abandon();
        throw;
    }
}
