// The trimmed Manifest.db that a restore sends in place of the backup's own, so
// that the restore touches only Kik's containers and a few fixed entries.
#include "backup/BackupManifest.h"

#include "backup/StagedManifest.h"
#include "foundation/FileUtils.h"
#include "foundation/ReplacingFile.h"
#include "foundation/Sqlite3DB.h"
#include "foundation/UserError.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

using vm::fail;

// What fvalid is registered with; lives for one saveManifestDbAsThrow.
struct sqlite3fun_fvalid_ctx
{
    QDir dir;
    bool keepNonApp = false;
    QSet<QString> domains;
};

// The home domain's root, Library, Library/Preferences and the setup
// assistant's preferences file: kept whenever they exist.
const QSet<QString>& keepItemsSet()
{
    static const QSet<QString> set {
        QStringLiteral("70765829101933f25994c71bbee6dfd685535bff"),
        QStringLiteral("c159d5c126017800b79c85665222fbe894c3dd77"),
        QStringLiteral("5f5e43af7970eafdc1329b189f273793e709c809"),
        QStringLiteral("80fa782261261e54bb73c0253e5b6beefb6a2f39"),
    };
    return set;
}

QString valueText(sqlite3_value* value)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return QString::fromUtf8(text, sqlite3_value_bytes(value));
}

// fvalid(fileid, domain, flags): 1 keeps the row, 0 deletes it. Malformed
// calls keep the row.
void sqlite3fun_fvalid(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    const auto* ctx = static_cast<const sqlite3fun_fvalid_ctx*>(sqlite3_user_data(context));
    if (argc != 3 || !ctx || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 1);
        return;
    }
    const QString fileId = valueText(argv[0]);
    if (sqlite3_value_bytes(argv[0]) < 3) {
        sqlite3_result_int(context, 1);
        return;
    }
    const QString domain = valueText(argv[1]);

    bool exists = false;
    if (sqlite3_value_type(argv[2]) != SQLITE_NULL) {
        const sqlite3_int64 flags = sqlite3_value_int64(argv[2]);
        if (flags == 2) {
            exists = true;
        } else if (flags == 1) {
            // The fileID comes from the file: one that would lead outside the
            // backup folder names no data file of it.
            const QString path = g_joinPathInside(ctx->dir.absolutePath(), fileId.left(2) + QLatin1Char('/') + fileId);
            exists = !path.isNull() && QFileInfo::exists(path);
        }
    }

    bool keep;
    if (keepItemsSet().contains(fileId.toLower()) || ctx->domains.contains(domain))
        keep = exists;
    else
        keep = exists && ctx->keepNonApp
            && (!domain.startsWith(QLatin1String("AppDomain"), Qt::CaseInsensitive)
                || domain.contains(QLatin1String("com.apple."), Qt::CaseInsensitive));
    sqlite3_result_int(context, keep ? 1 : 0);
}

// fplainpath(relativePath): 1 for a path that stays inside its domain (empty
// and NULL included), 0 for one that is absolute or has a "." or ".."
// component. The reader skips such records, so the restore must not send them.
void sqlite3fun_fplainpath(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    static const QString base = QStringLiteral("/domain");
    const bool plain = argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL
        || !g_joinPathInside(base, valueText(argv[0])).isNull();
    sqlite3_result_int(context, plain ? 1 : 0);
}

void renameOverThrow(const QString& from, const QString& to)
{
    QString error;
    if (!g_renameOver(from, to, &error))
        fail(QCoreApplication::translate("BackupManifest", "can not write %1. %2").arg(to, error));
}

} // namespace

void BackupManifest::saveManifestDbAsThrow(
    bool keepNonApp, QSet<QString> domains, QString destPath, void (*callback)(Sqlite3DB*))
{
    const bool encrypted = !manifestDbKey.isEmpty();
    const QString source = encrypted ? decryptedManifestPath : dir.absoluteFilePath(QStringLiteral("Manifest.db"));

    // The working copy and the plain result of an encrypted manifest are plain
    // text of the user's file list: they stay in our private folder, never
    // beside the user's backup.
    const QString name = QFileInfo(destPath).fileName();
    const QString workPath = encrypted ? QDir(privateDirPathThrow()).absoluteFilePath(name + QStringLiteral(".tmp"))
                                       : destPath + QStringLiteral(".tmp");
    if (QFileInfo::exists(workPath))
        QFile::remove(workPath);
    // A sparse manifest of gigabytes keeps its holes: the copy costs no more
    // disk than the manifest does.
    g_copyOutsideFileThrow(source, workPath);

    {
        Sqlite3DB db;
        db.openThrow(workPath, Sqlite3DB::OpenReadWrite);
        sqlite3fun_fvalid_ctx ctx;
        ctx.dir = dir;
        ctx.keepNonApp = keepNonApp;
        ctx.domains = std::move(domains);
        sqlite3_create_function_v2(
            db.handle(), "fvalid", 3, SQLITE_ANY, &ctx, sqlite3fun_fvalid, nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(
            db.handle(), "fplainpath", 1, SQLITE_ANY, nullptr, sqlite3fun_fplainpath, nullptr, nullptr, nullptr);
        db.executeThrow(
            Sqlite3Sql("delete from files where not fvalid(fileid, domain, flags) or not fplainpath(relativePath)"));
        if (callback)
            callback(&db);
        db.executeThrow(Sqlite3Sql("vacuum"));
        db.close();
    }

    if (!encrypted) {
        renameOverThrow(workPath, destPath);
        return;
    }

    const QString plainPath = workPath.chopped(4) + QStringLiteral("-decrypt");
    if (QFileInfo::exists(plainPath))
        QFile::remove(plainPath);
    renameOverThrow(workPath, plainPath);
    // Written beside destPath and renamed over it: a failure leaves the old one.
    encryptFileThrow(plainPath, destPath, manifestDbKey);
}
