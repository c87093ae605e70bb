#include "backup/BackupManifest.h"

#include "backup/QOpenSSLEVPAES.h"

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace {

constexpr int kChunk = 8192;

// Texts looked up in the context of BackupManifest (a plain QObject subclass
// without Q_OBJECT, whose own tr() would use the context QObject).
QString trText(const char* text)
{
    return QCoreApplication::translate("BackupManifest", text);
}

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

} // namespace

BackupManifest::BackupManifest(const QString& path, QObject* parent)
    : QObject(parent)
    , dir(path)
{
}

BackupManifest::~BackupManifest() = default;

void BackupManifest::decryptFileThrow(const QByteArray& key, const QString& src, const QString& dst, void* context,
    ProgressCallback callback) const
{
    Q_UNUSED(context);
    Q_UNUSED(callback);

    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(trText("can not open %1. %2").arg(src, in.errorString()));

    const QString dstDir = QFileInfo(dst).absolutePath();
    if (!QFileInfo::exists(dstDir))
        QDir().mkpath(dstDir);

    // A destination that cannot be made is an error: a caller must never take
    // a missing copy for a decrypted one.
    QFile out(dst);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        fail(trText("can not create %1. %2").arg(dst, out.errorString()));

    QOpenSSLEVPAES aes;
    aes.init(EVP_aes_256_cbc(), key, QByteArray(16, '\0'), false);
    if (aes.updateAll(&in, &out, kChunk) < 0 || aes.finalAll(&out, kChunk) < 0)
        fail(QStringLiteral("BackupManifest::decryptFile: decrypt failed. %1").arg(aes.lastError));
}

void BackupManifest::encryptFileThrow(const QString& src, const QString& dst, const QByteArray& key)
{
    if (key.isEmpty()) {
        QFile source(src);
        if (!source.copy(dst))
            fail(trText("can not write %1. %2").arg(dst, source.errorString()));
        return;
    }

    QFile in(src);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        fail(trText("can not open %1. %2").arg(src, in.errorString()));

    // The destination may be a file of the user's backup (a data file, the
    // encrypted Manifest.db): write beside it and rename over it at the end,
    // so a failure leaves the old file whole.
    QSaveFile out(dst);
    if (!out.open(QIODevice::WriteOnly))
        fail(trText("can not create %1. %2").arg(dst, out.errorString()));

    QOpenSSLEVPAES aes;
    aes.init(EVP_aes_256_cbc(), key, QByteArray(16, '\0'), true);
    if (aes.updateAll(&in, &out, kChunk) < 0 || aes.finalAll(&out, kChunk) < 0)
        fail(QStringLiteral("BackupManifest::encryptFileThrow: encrypt failed. %1").arg(aes.lastError));
    if (!out.commit())
        fail(trText("can not write %1. %2").arg(dst, out.errorString()));
}
