#include "kikapp/IOSRestoreKikMsgThread.h"

#include "chat/KikData.h"
#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/JobProgress.h"
#include "foundation/PlistCFType.h"
#include "foundation/UserError.h"
#include "kikapp/IOSKikDb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <memory>
#include <stdexcept>

namespace {

// Keys are marked where they are looked up (QT_TRANSLATE_NOOP), so that lupdate
// keeps them in the catalogue.
QString translated(const char* key) { return QCoreApplication::translate("IOSRestoreKikMsgThread", key); }

using vm::fail;

// Writes a side file of the mirror in full, or fails and leaves no part of it.
void writeSideFileThrow(const QString& path, const PlistCFType& plist)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("can not create %1. %2").arg(path.right(50), file.errorString()));
    const QByteArray bytes = plist.CFPropertyListToBytes(kCFPropertyListBinaryFormat_v1_0);
    if (bytes.isEmpty() || file.write(bytes) != bytes.size()) {
        file.close();
        file.remove();
        fail(QStringLiteral("write %1 error. %2").arg(path, file.errorString()));
    }
    file.close();
}

// Whether a SQLite database keeps its changes in a WAL: its header's write and read versions are 2.
bool walModeThrow(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("can not open %1. %2").arg(path, file.errorString()));
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith("SQLite format 3") && header.at(18) == 2 && header.at(19) == 2;
}

// An empty regular file at path, replacing what is there.
void writeEmptyFileThrow(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("can not create %1. %2").arg(path, file.errorString()));
    file.close();
}

// Kik's metadata archive of one attachment: the template's keyed archive
// with the content id, the app id and the file address put in by position.
PlistCFType metadataArchiveThrow(const _KikMessage& m)
{
    const PlistCFType t = PlistCFType::createCFPropertyListFromFile(QStringLiteral(":res/ios_meta_cache_demo.plist"));
    const PlistCFType o = t.get(QStringLiteral("$objects"));
    if (!t.isCFDictionary() || !o.isCFArray() || o.array_size() < 13)
        fail(QCoreApplication::translate(
            "IOSRestoreKikMsgThread", "The metadata template :res/ios_meta_cache_demo.plist is missing or damaged."));

    PlistCFType objects = PlistCFType::createCFArray();
    for (int j = 0; j < o.array_size(); ++j) {
        if (j == 8)
            objects.append(PlistCFType::createCFString(m.content_id));
        else if (j == 10)
            objects.append(PlistCFType::createCFString(m.app_id));
        else if (j == 12)
            objects.append(PlistCFType::createCFString(m.fileUrl()));
        else
            objects.append(PlistCFType::clone(o.at(j)));
    }
    PlistCFType archive = PlistCFType::createCFDictionary();
    for (const PlistCFType& key : t.dict_keys()) {
        if (key.CFStringQString() == QLatin1String("$objects"))
            archive.put(key, objects);
        else
            archive.put(key, PlistCFType::clone(t.get(key)));
    }
    return archive;
}

} // namespace

IOSRestoreKikMsgThread::IOSRestoreKikMsgThread(
    QSharedPointer<IOSDevice> device, QList<_KikMessage*> const& messages, JobProgress& form, QObject* parent)
    : JobThread(form, parent)
    , device(std::move(device))
    , messages(messages)
    , form(&form)
{
    const QList<int> version = this->device ? this->device->versionList() : QList<int>();
    iosMajor = version.isEmpty() ? 0 : version.first();
}

IOSRestoreKikMsgThread::~IOSRestoreKikMsgThread() = default;

void IOSRestoreKikMsgThread::afterMessageProgress(int) { }

void IOSRestoreKikMsgThread::uploadFileThrow(QString localFile, QString relativePath, bool overwrite, QString domain)
{
    if (noUpload)
        return;
    if (iosMajor >= 1 && iosMajor <= 7)
        domain = QStringLiteral("AppDomain-com.kik.chat");
    static const QRegularExpression leadingSlash(QStringLiteral("^/"));
    relativePath.replace(leadingSlash, QString());
    uploadItems.append(IOSMergeWAFiles2iTunesBKThread::_Item(domain, localFile, relativePath, overwrite, false));
}

void IOSRestoreKikMsgThread::work()
{
    form->invokeUpdateProgress(
        translated(QT_TRANSLATE_NOOP("IOSRestoreKikMsgThread", "IDS_RESTORING_KIK_MSG_TO_IOS")), 0, QString());
    restoreThrow();
    form->invokeSucceed(QString());
}

QString IOSRestoreKikMsgThread::errorText(const std::exception& e) const
{
    return QStringLiteral("Please restart your phone to try again.<br/><br/>") + QString::fromUtf8(e.what());
}

void IOSRestoreKikMsgThread::restoreThrow()
{
    const QDir root = device->kikRootDir();
    // Destroyed in every ending; before the commit, closing it drops the
    // run's uncommitted rows.
    const auto db = std::make_unique<IOSKikDb>(root);
    const QString p = db->dataPrefix;
    const QString domain = db->backupDomain;
    const QString data = root.absolutePath() + QLatin1Char('/') + p;
    const QString attachments = data + QStringLiteral("attachments");
    const QString dataCache = data + QStringLiteral("content_manager/data_cache");
    const QString metadataCache = data + QStringLiteral("content_manager/metadata_cache");
    for (const QString& folder : { attachments, dataCache, metadataCache })
        QDir().mkpath(folder);

    db->openCheckThrow();
    db->beginTran();
    db->indexStanzaIdsThrow();
    restoredMsgCount = 0;
    QHash<const _KikChat*, long long> partners; // the source's chat -> its chat's Z_PK in the store
    QHash<long long, int> lastKind; // a chat's Z_PK -> the group kind its flags were last set for
    const int n = messages.size();
    for (int i = 1; i <= n; ++i) {
        const _KikMessage* m = messages.at(i - 1);
        throwIfCancelled();
        form->invokeUpdateProgress(
            QString(), int(double(i) / double(n) * 100.0), QStringLiteral("Messages: %1/%2").arg(i).arg(n));
        afterMessageProgress(i);
        // Into every chat it goes to: a message in several chats keeps all of
        // its links.
        long long k = 0;
        for (const _KikChat* chat : chats.of(m)) {
            if (!chat->user)
                continue;
            // Each partner's user and chat are looked up (or made) once per run.
            // The chat's flags are set again only when a chat of the other group
            // kind shares its user, as a look-up per message would have done.
            const int kind = chat->user->is_group ? 1 : 0;
            const auto known = partners.constFind(chat);
            long long c = 0;
            if (known != partners.constEnd() && lastKind.value(known.value()) == kind) {
                c = known.value();
            } else {
                long long u = db->findUserThrow(chat->user);
                if (u == 0)
                    u = db->insertUserThrow(chat->user);
                c = db->findChatThrow(u, chat, true);
                if (c == 0)
                    c = db->insertChatThrow(chat, u);
                partners.insert(chat, c);
                lastKind.insert(c, kind);
            }
            if (k == 0)
                k = db->findMessageThrow(m->uid);
            if (k == 0)
                k = db->insertMessageThrow(m);
            db->bindChatMessageThrow(c, k);
        }
        if (k == 0)
            continue;
        ++restoredMsgCount;

        if (m->attachment.isEmpty() || m->content_id.isEmpty())
            continue;
        const QString cid = m->content_id;
        // The content id names the side files: it must stay inside their folders.
        const QString a = g_joinPathInside(attachments, cid);
        const QString e = g_joinPathInside(metadataCache, cid);
        if (a.isNull() || e.isNull() || a == QDir::cleanPath(attachments) || e == QDir::cleanPath(metadataCache)) {
            qWarning("IOSRestoreKikMsgThread: no side files for the content id \"%s\"", qUtf8Printable(cid));
            continue;
        }

        if (QFileInfo(a).size() == 0)
            writeSideFileThrow(a, m->attaToPlist());
        uploadFileThrow(a, QLatin1Char('/') + p + QStringLiteral("attachments/") + cid, false, domain);

        if (QFileInfo(m->content_path).size() <= 0)
            continue;
        uploadFileThrow(
            m->content_path, QLatin1Char('/') + p + QStringLiteral("content_manager/data_cache/") + cid, false, domain);

        if (QFileInfo(e).size() == 0)
            writeSideFileThrow(e, metadataArchiveThrow(*m));
        uploadFileThrow(
            e, QLatin1Char('/') + p + QStringLiteral("content_manager/metadata_cache/") + cid, false, domain);
    }
    db->commitTran();
    db->updateMsgZSortAndDbStatThrow();
    db->close();

    const QString store = data + QStringLiteral("kik.sqlite");
    uploadFileThrow(store, QLatin1Char('/') + p + QStringLiteral("kik.sqlite"), true, domain);
    // Closed, a store in WAL mode holds everything: SQLite has moved its WAL into it and removed the side files.
    // The phone's old WAL beside the new store would hide what was written (a restore that does not name a file
    // leaves the phone's own), so empty side files go with the store and replace the old ones.
    const bool wal = walModeThrow(store);
    for (const QString& name : { QStringLiteral("kik.sqlite-shm"), QStringLiteral("kik.sqlite-wal") }) {
        const QString side = data + name;
        if (QFileInfo(side).size() <= 0) {
            if (!wal)
                continue;
            writeEmptyFileThrow(side);
        }
        uploadFileThrow(side, QLatin1Char('/') + p + name, true, domain);
    }
}
