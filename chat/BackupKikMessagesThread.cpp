#include "chat/BackupKikMessagesThread.h"

#include "chat/KikData.h"
#include "chat/KikLocalDb.h"
#include "chat/KikOrdering.h"
#include "foundation/DayLog.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/Sqlite3DB.h"
#include "foundation/TestSwitches.h"
#include "foundation/UserError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <memory>
#include <stdexcept>

namespace {

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("BackupKikMessagesThread", key); }

// Copies a file into the store without ever replacing one. A missing source
// or a taken target is not an error (the file came with an earlier run or never
// existed). A copy that was tried and could not be made does not undo the
// messages: it is named in the day log and counted for the closing box. The
// sources lie in a local database's folders or a phone's mirror: a FIFO or a
// device there is such a failed copy, never waited on.
void copyNew(const QString& source, const QString& target, int& failed)
{
    if (source.isEmpty() || target.isEmpty())
        return;
    const QFileInfo src(source);
    if (!src.exists() || src.isDir())
        return;
    const QFileInfo dst(target);
    if (dst.exists() || dst.isSymLink())
        return;
    if (const auto& hook = TestSwitches::get().beforeLocalDbFileCopy)
        hook(source);
    try {
        g_copyOutsideFileThrow(source, target);
    } catch (const std::runtime_error& e) {
        ++failed;
        qWarning("BackupKikMessagesThread: could not copy \"%s\" to \"%s\": %s",
            qUtf8Printable(QDir::toNativeSeparators(source)), qUtf8Printable(QDir::toNativeSeparators(target)),
            e.what());
    }
}

void copyPhoto(const KikLocalDb& db, const _KikUser* user, int& failed)
{
    if (!user || user->photo_path.isEmpty())
        return;
    copyNew(user->photo_path, KikLocalDb::pathInside(db.prof, g_formatFileName(user->jid)), failed);
}

// Nothing of an unfinished run is kept: closing the connection rolls the open
// transaction back.
void discard(std::unique_ptr<KikLocalDb>& db)
{
    if (db)
        db->close();
    db.reset();
}

// The row of a chat in the store, found or written with its user, members
// and photos the first time. A chat's row is looked up once per run; the
// rows of this run are the job's own until it commits.
long long chatRowThrow(KikLocalDb& db, const _KikChat* chat, QHash<const _KikChat*, long long>& chatRows, int& failed)
{
    long long chatId = chatRows.value(chat, 0);
    if (chatId != 0)
        return chatId;
    const _KikUser* user = chat->user;
    long long userId = db.findUserThrow(user);
    if (userId == 0)
        userId = db.insertUserThrow(user);
    chatId = db.findChatThrow(userId);
    if (chatId == 0) {
        chatId = db.insertChatThrow(userId, chat);
        for (const _KikMember& member : user->members) {
            db.saveMemberThrow(userId, member);
            copyPhoto(db, member.member, failed);
        }
        copyPhoto(db, user, failed);
    }
    chatRows.insert(chat, chatId);
    return chatId;
}

// The attachment's pictures and content file, beside the message's row.
void copyAttachmentFiles(const KikLocalDb& db, const _KikMessage* m, int& failed)
{
    if (m->attachment.isEmpty())
        return;
    static const char* const keys[] = { "image:preview", "image:icon", "image:png-preview" };
    const QString* sources[] = { &m->preview_path, &m->icon_path, &m->png_preview_path };
    // Without a source file there is nothing to copy, nor a target to work out.
    for (int k = 0; k < 3; ++k) {
        if (sources[k]->isEmpty())
            continue;
        const QString name = m->attachment.value(QLatin1String(keys[k])).toString();
        if (!name.isEmpty())
            copyNew(*sources[k], KikLocalDb::pathInside(db.thumbs, name), failed);
    }
    if (!m->content_id.isEmpty() && !m->content_path.isEmpty())
        copyNew(m->content_path, KikLocalDb::pathInside(db.files, m->content_id), failed);
}

// The failure of a run whose store was deleted or moved while it wrote.
QString goneText(const QDir& dbDir)
{
    return translated(QT_TRANSLATE_NOOP("BackupKikMessagesThread",
                          "The database \"%1\" was deleted or moved while the messages were written into it (%2): "
                          "they were not kept."))
        .arg(dbDir.dirName().toHtmlEscaped(), QDir::toNativeSeparators(dbDir.absolutePath()).toHtmlEscaped());
}

QString successText(int messages, int failedCopies)
{
    QString text = translated(QT_TRANSLATE_NOOP("BackupKikMessagesThread", "IDS_SUC_BACKUP_%1_MESSAGES")).arg(messages);
    if (failedCopies > 0)
        text += QStringLiteral("<br/><br/>")
            + translated(QT_TRANSLATE_NOOP("BackupKikMessagesThread",
                             "%1 attachment or photo files could not be copied; "
                             "today's log %2 names them."))
                  .arg(QString::number(failedCopies), QDir::toNativeSeparators(logsaver_currentFile()).toHtmlEscaped());
    return text;
}

} // namespace

BackupKikMessagesThread::BackupKikMessagesThread(
    const QList<_KikMessage*>& messages, QDir dbDir, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , messages(messages)
    , dbDir(std::move(dbDir))
    , form(&form)
{
}

BackupKikMessagesThread::~BackupKikMessagesThread() = default;

void BackupKikMessagesThread::work()
{
    form->invokeUpdateProgress(
        translated(QT_TRANSLATE_NOOP("BackupKikMessagesThread", "IDS_BACKING_UP_KIK_MESSAGES")), 0, QString());
    // Here, not where the job is made: a million messages take a second to
    // sort, and the window's thread makes the job.
    sortKikMessagesAsc(messages, m_keys, [this] { return form->cancelled.load(); });
    throwIfCancelled();
    // And what the run built for itself goes here too, before the run is
    // reported: freeing the map of chats of three million messages takes
    // seconds, and the window waits for this thread once its dialog has
    // closed.
    const auto freeRun = [this] {
        chats = KikMessageChats();
        m_keys = {};
    };
    const auto release = qScopeGuard(freeRun);
    const int n = messages.size();
    int i = 0;
    int reported = 0; // the percent shown
    failedCopies = failedBefore;
    auto db = std::make_unique<KikLocalDb>(dbDir);
    db->mustExist = mustExist;
    try {
        db->openCheckThrow();
        db->beginTran();
        QHash<const _KikChat*, long long> chatRows;
        // The keys stand for the messages as sorted; a list changed since
        // has its times worked out here.
        const bool keyed = m_keys.size() == size_t(n);
        auto run = std::make_unique<KikLocalDb::MessageRun>(*db);
        for (_KikMessage* m : std::as_const(messages)) {
            throwIfCancelled();
            const KikOrder::MsgKey* key = keyed ? &m_keys[size_t(i)] : nullptr;
            ++i;
            // A report per message would flood the dialog with events: one
            // each time the bar moves a whole percent, at most 101 a run.
            const int percent = int(double(i) / n * 100.0);
            if (percent != reported) {
                form->invokeUpdateProgress(QString(), percent, QStringLiteral("Messages: %1/%2").arg(i).arg(n));
                reported = percent;
            }
            // Every chat it is written into: a message in several chats keeps
            // all of its links.
            long long msgId = 0;
            const auto writeInto = [&](const _KikChat* chat) {
                if (!chat->user)
                    return;
                const long long chatId = chatRowThrow(*db, chat, chatRows, failedCopies);
                if (msgId == 0)
                    msgId = run->findMsgThrow(m->uid);
                if (msgId == 0)
                    msgId = db->insertMsgThrow(m);
                const bool keyHolds = key && key->valid && key->internal_id == m->internal_id;
                run->bindChatMsgThrow(chatId, msgId, keyHolds ? key->msecs : qint64(m->ts.toMSecsSinceEpoch()));
            };
            if (const QList<_KikChat*>* listed = chats.listing(m)) {
                for (const _KikChat* chat : *listed)
                    writeInto(chat);
            } else if (m->chat) {
                writeInto(m->chat);
            }
            if (msgId != 0)
                copyAttachmentFiles(*db, m, failedCopies);
        }
        // Its statements end before the store may close.
        run.reset();
        // Inside the transaction, so that a failure here leaves the store as it was.
        db->updateChatLastTSThrow();
        // A cancel confirmed during the last message keeps nothing either.
        throwIfCancelled();
        // Deleted elsewhere while the run wrote: its rows would go into a
        // file that no one reads again.
        if (db->storeMovedThrow())
            vm::fail(goneText(dbDir));
        db->commitTran();
        if (db->storeMovedThrow())
            vm::fail(goneText(dbDir));
        db.reset();
        freeRun();
        form->invokeSucceed(successText(i, failedCopies));
    } catch (const std::runtime_error& e) {
        // A statement that failed because the store was deleted under the
        // run (SQLite refuses to write a file that has moved) says so.
        bool gone = false;
        try {
            gone = db && db->storeMovedThrow();
        } catch (const std::runtime_error&) {
            // Cannot tell: the statement's own failure is reported.
        }
        discard(db);
        if (gone)
            vm::fail(goneText(dbDir));
        // SQLite's text names the store's file; the user chose the database,
        // and needs SQLite's reason (a full disk, a read-only folder).
        const QString reason = Sqlite3DB::failureReason(e);
        if (reason.isEmpty())
            throw;
        qWarning("BackupKikMessagesThread: %s", e.what());
        vm::fail(translated(QT_TRANSLATE_NOOP("BackupKikMessagesThread", "Failed to write to the database %1: %2."))
                     .arg(QDir::toNativeSeparators(dbDir.absolutePath()), reason));
    } catch (...) {
        // A cancel or a failure: the run's rows go before it is reported.
        discard(db);
        throw;
    }
}
