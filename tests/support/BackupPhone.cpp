/*
 * Plays the phone's side of a backup conversation for tests: it keeps a phone's state and turns
 * each request into a list of Mb2Step. script() hands out one deferred step that calls answer(),
 * which passes the request to the backup, restore, password or info steps; these put off later
 * choices to further deferred steps that read what the computer has sent by then. They share one
 * State behind a mutex. A counted backup leaves its UUID, manifest digest and file digests there,
 * and the next can be incremental only against them. Restores and file edits are kept as changes
 * on top of the contents, so later backups show them.
 */
#include "tests/support/BackupPhone.h"

#include "tests/fakedevice/DeviceLink.h"

#include <openssl/evp.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace fakedevice;
using BackupFixture::Entry;

namespace {

// The phone's own folders on the test's side: a UDID that is no plain name (usbmuxd passes any serial on) is named
// by its digest, so that it never leads outside the work folder.
QString folderNameOf(const QString& udid)
{
    // Dots and slashes do not match, so a name like "../x" takes the digest branch below, while
    // "00008030-001A" is used as it stands.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    if (plain.match(udid).hasMatch())
        return udid;
    // The digest name is 45 characters long: "udid-" and the 40 hex digits of a SHA-1.
    return QStringLiteral("udid-")
        + QString::fromLatin1(QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha1).toHex());
}

constexpr quint64 kBusyCode = 1; // the generic MBErrorDomain code

// Digests are kept and compared in this hex form throughout, in State, BackupPlan and Received; a
// raw digest would never match one of them.
QByteArray sha1Hex(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex(); }

// Empty or unreadable bytes give a null handle rather than an error, so a caller tests the handle
// before reading from it.
PlistHandle parsePlist(const QByteArray& bytes)
{
    plist_t p = nullptr;
    if (!bytes.isEmpty())
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &p);
    return PlistHandle(p);
}

QByteArray fileBytes(const QString& path)
{
    // The exception is caught in answer(), which turns it into an error report to the computer.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error((QStringLiteral("BackupPhone: cannot read ") + path).toStdString());
    return f.readAll();
}

// AES-CBC decryption (AES-256 for a 32-byte key, AES-128 for a 16-byte one; a zero IV unless one is given) that
// fails softly (a wrong key is the phone's error, not the test's).
QByteArray aesCbcDecrypt(const QByteArray& key, const QByteArray& data, bool* ok, const QByteArray& givenIv = {})
{
    *ok = false;
    // An empty key, as a failed unwrap gives, ends here with *ok still false. The IV size is
    // checked because 16 bytes are copied from it below.
    if ((key.size() != 32 && key.size() != 16) || (!givenIv.isEmpty() && givenIv.size() != 16))
        return QByteArray();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    if (!givenIv.isEmpty())
        memcpy(iv, givenIv.constData(), 16);
    // OpenSSL may write up to one block more than the input length while decrypting, so the buffer
    // has 32 spare bytes.
    QByteArray out(data.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The chain stops at the first failure, so a null context is never used. The final call checks
    // the padding, which is where a wrong key normally shows.
    const bool good = ctx
        && EVP_DecryptInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr,
               reinterpret_cast<const unsigned char*>(key.constData()), iv)
            == 1
        && EVP_DecryptUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()))
            == 1
        && EVP_DecryptFinal_ex(ctx, o + n1, &n2) == 1;
    // Freeing a null context does nothing, so this also serves the case where it could not be
    // made.
    EVP_CIPHER_CTX_free(ctx);
    if (!good)
        return QByteArray();
    // The true length is known only after the padding is gone: 32 encrypted bytes holding 20 plain
    // ones give n1 = 16 and n2 = 4, so 20 bytes remain.
    out.truncate(n1 + n2);
    *ok = true;
    return out;
}

// The keys of a backup keybag that a password unlocks: class -> key. Empty when the password is wrong or the
// keybag is damaged.
QMap<int, QByteArray> unlockKeybag(const QByteArray& bag, const QByteArray& password)
{
    struct Rec
    {
        QByteArray tag;
        QByteArray value;
    };
    QList<Rec> recs;
    // A record is a four-byte tag, a four-byte big-endian length and the value, so one with a
    // four-byte value moves pos on by 12. Fewer than 8 bytes at the end are ignored.
    for (qsizetype pos = 0; pos + 8 <= bag.size();) {
        const quint32 len = qFromBigEndian<quint32>(bag.constData() + pos + 4);
        // The sum is made in 64 bits, so a length near the 32-bit limit cannot wrap round and
        // pass. A value running past the end rejects the whole keybag.
        if (pos + 8 + qint64(len) > bag.size())
            return {};
        recs.append({ bag.mid(pos, 4), bag.mid(pos + 8, len) });
        pos += 8 + len;
    }
    // A value that is not four bytes long reads as 0. For ITER this rejects the keybag, for DPIC
    // it drops the first derivation, and for WRAP it leaves the class out.
    auto u32 = [](const QByteArray& v) { return v.size() == 4 ? qFromBigEndian<quint32>(v.constData()) : 0u; };
    QByteArray salt, dpsl;
    quint32 iter = 0, dpic = 0;
    int firstClass = -1;
    // Reads the bag's own records, which end at the first CLAS. The UUID and WRAP records met
    // before it are passed over here, as neither is needed to derive the key.
    for (int i = 0; i < recs.size(); ++i) {
        const Rec& r = recs.at(i);
        if (r.tag == "CLAS") {
            firstClass = i;
            break;
        }
        if (r.tag == "SALT")
            salt = r.value;
        else if (r.tag == "ITER")
            iter = u32(r.value);
        else if (r.tag == "DPSL")
            dpsl = r.value;
        else if (r.tag == "DPIC")
            dpic = u32(r.value);
    }
    // Without a salt, a round count or a class there is nothing to unlock, and the caller sees the
    // same empty result as for a wrong password.
    if (salt.isEmpty() || iter == 0 || firstClass < 0)
        return {};
    QByteArray kek = password;
    // The SHA-256 derivation runs first and its result is the password of the SHA-1 one; swapping
    // them gives another key. With the fixture's defaults that is 5 rounds, then 3. A keybag
    // without DPSL or DPIC goes straight to the second.
    if (!dpsl.isEmpty() && dpic > 0)
        kek = BackupFixtureCrypto::pbkdf2(kek, dpsl, int(dpic), true);
    kek = BackupFixtureCrypto::pbkdf2(kek, salt, int(iter), false);
    QMap<int, QByteArray> keys;
    int cls = -1;
    quint32 wrap = 0;
    QByteArray wpky;
    // Closes the run of records of one class. Only bit 2 of WRAP marks a key wrapped with the
    // password key: 3 & 2 is 2, so the key is unwrapped; 1 & 2 is 0, so the class is skipped
    // without an error. One key that fails to unwrap rejects the whole keybag, which is how a
    // wrong password is noticed.
    auto finish = [&] {
        if (cls >= 0 && (wrap & 2) && !wpky.isEmpty()) {
            const QByteArray key = BackupFixtureCrypto::aesUnwrap(kek, wpky);
            if (key.isEmpty())
                return false;
            keys.insert(cls, key);
        }
        return true;
    };
    // Starts at the first CLAS, past that class's own UUID, so the values set above serve as its
    // clean start. Each later UUID ends one class and begins the next.
    for (int i = firstClass; i < recs.size(); ++i) {
        const Rec& r = recs.at(i);
        if (r.tag == "UUID") {
            if (!finish())
                return {};
            // Without this reset, a class that lacks WRAP or WPKY would take over those of the
            // class before it.
            cls = -1;
            wrap = 0;
            wpky.clear();
        } else if (r.tag == "CLAS") {
            cls = int(u32(r.value));
        } else if (r.tag == "WRAP") {
            wrap = u32(r.value);
        } else if (r.tag == "WPKY") {
            wpky = r.value;
        }
    }
    // No UUID follows the last class, so its run is closed here.
    if (!finish())
        return {};
    return keys;
}

// One row of the Files table. readManifestDb() fills it by position, so the order of the fields
// must match the columns of its SELECT.
struct ManifestRow
{
    QString fileId;
    QString domain;
    QString relativePath;
    int flags = 0;
    QByteArray file; // the archived MBFile
};

// The key of an encrypted backup's file from its archived MBFile (descKey opens an encrypted description): the
// EncryptionKey's class (its first four bytes, little-endian) and wrapped key, unwrapped with that class's key.
// Empty when the archive has none or the key does not unwrap.
QByteArray fileKeyOf(const QByteArray& archive, const QMap<int, QByteArray>& classKeys, const QByteArray& descKey)
{
    // The bytes are tried as a plain archive first. Only when they give no dictionary and there is
    // a descKey are they taken as an encrypted description, so both kinds go through the same code
    // below.
    PlistHandle root = parsePlist(archive);
    if ((!root || plist_get_node_type(root.get()) != PLIST_DICT) && !descKey.isEmpty()) {
        // An encrypted description: Base64 of the archive's AES-128-CBC encryption.
        bool ok = false;
        const QByteArray plain
            = aesCbcDecrypt(descKey, QByteArray::fromBase64(archive), &ok, BackupFixtureCrypto::fileDescIv());
        root = parsePlist(ok ? plain : QByteArray());
    }
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return QByteArray();
    // A keyed archive stores its objects flat in "$objects" and refers to them by index; "$top"
    // names where to begin.
    plist_t objects = plist_dict_get_item(root.get(), "$objects");
    plist_t top = plist_dict_get_item(root.get(), "$top");
    // Follows one reference. A missing node, a node that is no UID, or an index past the end gives
    // null, which the code below passes along until it returns empty bytes.
    auto object = [objects](plist_t uidNode) -> plist_t {
        uint64_t uid = 0;
        if (!uidNode || plist_get_node_type(uidNode) != PLIST_UID || !objects)
            return nullptr;
        plist_get_uid_val(uidNode, &uid);
        return uid < plist_array_get_size(objects) ? plist_array_get_item(objects, uint32_t(uid)) : nullptr;
    };
    plist_t mbfile = object(top ? plist_dict_get_item(top, "root") : nullptr);
    plist_t key = mbfile && plist_get_node_type(mbfile) == PLIST_DICT
        ? object(plist_dict_get_item(mbfile, "EncryptionKey"))
        : nullptr;
    // The key may be an archived data object, a dictionary with the bytes in "NS.data", or a data
    // node itself; both end up as the data node here.
    if (key && plist_get_node_type(key) == PLIST_DICT)
        key = plist_dict_get_item(key, "NS.data");
    if (!key || plist_get_node_type(key) != PLIST_DATA)
        return QByteArray();
    // libplist hands over a buffer it has allocated, so the bytes are copied and the buffer is
    // freed.
    char* bytes = nullptr;
    uint64_t n = 0;
    plist_get_data_val(key, &bytes, &n);
    const QByteArray stored(bytes, int(n));
    free(bytes);
    // The first four bytes only name the class. A 32-byte key is 40 bytes when wrapped, so a usual
    // stored key has 44; with 4 or fewer there is nothing to unwrap.
    if (stored.size() <= 4)
        return QByteArray();
    const int cls = int(qFromLittleEndian<quint32>(stored.constData()));
    return BackupFixtureCrypto::aesUnwrap(classKeys.value(cls), stored.mid(4));
}

// The rows of a Manifest.db's Files table and the salt of its encrypted file descriptions (empty when they are
// plain); false when the bytes are no such database.
bool readManifestDb(const QByteArray& bytes, QList<ManifestRow>* rows, QByteArray* salt)
{
    // SQLite opens a database by path, so the bytes go into a temporary folder, which is removed
    // when this function returns. The connection has to be closed by then.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Manifest.db"));
    QFile f(path);
    if (!dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can return a handle even when opening fails, and it has to be closed too.
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* s = nullptr;
    // Opening does not yet read the file, so bytes that are no database, or one without a Files
    // table, are found out here.
    bool ok = sqlite3_prepare_v2(db, "SELECT fileID, domain, relativePath, flags, file FROM Files", -1, &s, nullptr)
        == SQLITE_OK;
    // Ends with ok still true only at SQLITE_DONE. Another result in the middle of the table
    // counts as failure, though the rows read so far stay in the list.
    while (ok) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            ok = false;
            break;
        }
        auto text = [s](int i) { return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, i))); };
        // Copies the blob, as SQLite's pointer is valid only until the next step.
        const QByteArray file(static_cast<const char*>(sqlite3_column_blob(s, 4)), sqlite3_column_bytes(s, 4));
        rows->append({ text(0), text(1), text(2), sqlite3_column_int(s, 3), file });
    }
    sqlite3_finalize(s);
    s = nullptr;
    // A database without a Properties table or a salt row still counts as good: the salt stays as
    // the caller gave it, and an empty one means that the descriptions are plain.
    if (ok && sqlite3_prepare_v2(db, "SELECT value FROM Properties WHERE key = 'salt'", -1, &s, nullptr) == SQLITE_OK
        && sqlite3_step(s) == SQLITE_ROW)
        *salt = QByteArray(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
    // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ok;
}

// Whatever is not an app's, the home, the media or the camera roll domain counts as system:
// "RootDomain" does, "AppDomain-com.example.other0" does not. A restore leaves such domains out
// unless it asks for system files.
bool isSystemDomain(const QString& domain)
{
    return !domain.startsWith(QLatin1String("AppDomain")) && domain != QLatin1String("HomeDomain")
        && domain != QLatin1String("MediaDomain") && domain != QLatin1String("CameraRollDomain");
}

const QString kOtherContainerBase = QStringLiteral("/private/var/mobile/Containers/Data/Application/");

Mb2Step failWith(quint64 code, const QString& description)
{
    return Mb2Step::finalReport(QVariant(qulonglong(code)), description);
}

} // namespace

// What the phone knows, shared by BackupPhone and the deferred steps, whose copies of the pointer
// keep it alive. The mutex is not recursive: helpers marked as called with it held must not lock
// it, while each deferred step that uses the state locks it itself, because answer() has let go of
// it by then.
struct BackupPhone::State
{
    mutable std::mutex mutex;
    QString udid;
    Contents contents;
    BackupFixture::Info info;
    std::optional<BackupFixtureCrypto::Keybag> keybag;
    // Turning encryption on again starts from this one, so its class keys and round counts come
    // back with the new password.
    std::optional<BackupFixtureCrypto::Keybag> lastKeybag; // the one before encryption was turned off
    // Once set, setKeybag() has no effect, so a test's setup cannot undo what the computer
    // changed.
    bool ownPassword = false; // ChangePassword has set the keybag
    int otherAppFiles = 0;
    QHash<QString, QString> domainPaths;
    // When true, a restore is refused before it asks for a file.
    bool findMyIPhone = false;
    bool busy = false;
    // Limits the bytes a restore may bring; a negative value means no limit.
    qint64 freeSpace = -1;
    // Zero ends a run with success. Any other code is reported at the end, and then neither a
    // backup nor a restore is remembered.
    quint64 finalCode = 0;
    QString finalDescription;
    // Stalls a backup or restore just before its final report.
    std::function<bool()> holdUntil;
    // Stalls a backup when all but Status.plist is in place.
    std::function<bool()> holdBeforeStatus;
    int rebootComebackMs = -1;

    // What the phone remembers of its last backup to the computer.
    QString lastUuid;
    // Taken over Manifest.db as it was sent, so over the encrypted bytes when the backup is
    // encrypted.
    QByteArray lastManifestSha1;
    QHash<QString, QByteArray> sentDigests; // backup-relative path of each data file -> SHA-1 of its bytes
    int backups = 0;
    bool lastIncremental = false;
    // Emptied when a restore starts and filled only if it goes through, so it never shows the
    // files of an earlier one.
    QList<Received> received;
    // Files a restore brought or an app on the phone wrote since, by domain and relative path: the phone's from
    // then on, in place of its contents' own or besides them. A file is never in both.
    QHash<QPair<QString, QString>, QByteArray> restored;
    // Files of its contents that the phone no longer holds (a restore or an app removed them).
    QSet<QPair<QString, QString>> gone;

    // The data files of the contents, as the builder lists them. Called with the mutex held.
    QList<Entry> contentFiles() const
    {
        // The builder has no folder because only its entries are wanted and nothing is written.
        // The contents callback runs again on each call and under the mutex, so it must not call a
        // method of the phone that locks.
        BackupFixture::BackupFolderBuilder b { QString() };
        QHash<QString, QString> devicePaths;
        if (contents)
            contents(b, devicePaths);
        QList<Entry> files;
        for (const Entry& e : qAsConst(b.entries)) {
            if (e.kind == Entry::File)
                files.append(e);
        }
        return files;
    }

    // A file as the phone holds it now; false when it has none. Called with the mutex held.
    bool fileNow(const QString& domain, const QString& relativePath, QByteArray* bytes) const
    {
        // The lookup order matters: a removed file is gone even if the contents list it, and a
        // restored or edited version hides the one in the contents.
        const QPair<QString, QString> key(domain, relativePath);
        if (gone.contains(key))
            return false;
        const auto it = restored.constFind(key);
        if (it != restored.cend()) {
            *bytes = *it;
            return true;
        }
        for (const Entry& e : contentFiles()) {
            if (e.domain == domain && e.relativePath == relativePath) {
                *bytes = e.contents;
                return true;
            }
        }
        return false;
    }

    // Every data file the phone holds now, by domain and relative path. Called with the mutex held.
    QSet<QPair<QString, QString>> filesNow() const
    {
        QSet<QPair<QString, QString>> files;
        for (const Entry& e : contentFiles())
            files.insert(qMakePair(e.domain, e.relativePath));
        // Removed files are taken out of the contents' list before the restored ones go in;
        // setFile() keeps the two sets apart.
        files.subtract(gone);
        for (auto it = restored.cbegin(); it != restored.cend(); ++it)
            files.insert(it.key());
        return files;
    }

    // The phone holds these bytes as the file now; null bytes: it holds no such file. Called with the mutex held.
    void setFile(const QPair<QString, QString>& key, const QByteArray& bytes)
    {
        // Null and empty differ here: QByteArray() removes the file, while QByteArray("") keeps it
        // with no bytes. Each branch takes the key out of the other set, so a file is never both
        // gone and restored.
        if (bytes.isNull()) {
            restored.remove(key);
            gone.insert(key);
        } else {
            gone.remove(key);
            restored.insert(key, bytes);
        }
    }

    // A path set for the domain wins: with "/a/b", "Documents/x" becomes "/a/b/Documents/x".
    // Otherwise "Library/x" becomes "/private/var/mobile/Library/x" in HomeDomain, and any other
    // domain has its name put in before the relative path.
    QString devicePathOf(const QString& domain, const QString& relativePath) const
    {
        const QString base = domainPaths.value(domain);
        if (!base.isEmpty())
            return relativePath.isEmpty() ? base : base + QLatin1Char('/') + relativePath;
        if (domain == QLatin1String("HomeDomain"))
            return QStringLiteral("/private/var/mobile/") + relativePath;
        return QStringLiteral("/private/var/mobile/") + domain + QLatin1Char('/') + relativePath;
    }
};

BackupPhone::BackupPhone(const QString& udid)
    : d(std::make_shared<State>())
{
    d->udid = udid;
    d->info.udid = udid;
}

BackupFixture::Info BackupPhone::infoOf(const PhoneSpec& given)
{
    const PhoneSpec spec = phoneSpecOf(given);
    BackupFixture::Info info;
    info.udid = spec.udid;
    info.deviceName = spec.deviceName;
    info.productType = spec.productType;
    info.productVersion = spec.productVersion;
    info.buildVersion = spec.buildVersion;
    info.serialNumber = spec.serialNumber;
    return info;
}

void BackupPhone::setContents(Contents contents)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->contents = std::move(contents);
}

void BackupPhone::setInfo(const BackupFixture::Info& info)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->info = info;
    // The UDID given to the constructor stays, whatever the given info says, so that the backup's
    // description and its folder name the same phone.
    d->info.udid = d->udid;
}

void BackupPhone::setKeybag(const std::optional<BackupFixtureCrypto::Keybag>& keybag)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // After a ChangePassword request the computer's choice stands and the call does nothing.
    if (!d->ownPassword)
        d->keybag = keybag;
}

bool BackupPhone::encrypts() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->keybag.has_value();
}

void BackupPhone::setOtherAppFiles(int count)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->otherAppFiles = count;
}

void BackupPhone::setDomainPath(const QString& domain, const QString& path)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->domainPaths.insert(domain, path);
}

void BackupPhone::setFindMyIPhone(bool on)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->findMyIPhone = on;
}

void BackupPhone::setBusy(bool busy)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->busy = busy;
}

void BackupPhone::setFreeSpace(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->freeSpace = bytes;
}

void BackupPhone::setFinalError(quint64 code, const QString& description)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->finalCode = code;
    d->finalDescription = description;
}

void BackupPhone::setHoldUntil(std::function<bool()> released)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->holdUntil = std::move(released);
}

// Hands edit the present bytes of the files, in the order of relativePaths, and stores what it
// returns. Null bytes stand for a file that does not exist, in both directions, so edit can create
// and remove files. It is not called when the phone holds none of them. It runs with the mutex
// held, so it must not call a method of the phone that locks.
bool BackupPhone::changeFiles(const QString& domain, const QStringList& relativePaths,
    const std::function<QList<QByteArray>(const QList<QByteArray>&)>& edit)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QList<QByteArray> now;
    bool any = false;
    for (const QString& path : relativePaths) {
        QByteArray bytes;
        const bool held = d->fileNow(domain, path, &bytes);
        any = any || held;
        // A held file may have null bytes when its contents were never set. It is passed on as
        // empty but not null, or edit would take it for a missing file.
        now.append(held ? (bytes.isNull() ? QByteArray("") : bytes) : QByteArray());
    }
    if (!any)
        return false;
    const QList<QByteArray> after = edit(now);
    // If edit returns a shorter list, the remaining files stay as they are; extra items are
    // ignored.
    for (qsizetype i = 0; i < relativePaths.size() && i < after.size(); ++i)
        d->setFile(qMakePair(domain, relativePaths.at(i)), after.at(i));
    return true;
}

QByteArray BackupPhone::fileNow(const QString& domain, const QString& relativePath) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QByteArray bytes;
    return d->fileNow(domain, relativePath, &bytes) ? bytes : QByteArray();
}

void BackupPhone::setHoldBeforeStatus(std::function<bool()> released)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->holdBeforeStatus = std::move(released);
}

void BackupPhone::setRebootComeback(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->rebootComebackMs = ms;
}

QString BackupPhone::udid() const { return d->udid; }

QList<BackupPhone::Received> BackupPhone::received() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

int BackupPhone::backups() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->backups;
}

bool BackupPhone::lastBackupIncremental() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastIncremental;
}

// Only one step is made up front, since the request is not known until the run reaches it. The
// step holds the shared pointer, so the phone lives as long as the script.
QList<Mb2Step> BackupPhone::script(const std::shared_ptr<BackupPhone>& phone, const QString& workFolder)
{
    return { Mb2Step::then([phone, workFolder](const Mb2Record& rec) { return phone->answer(rec, workFolder); }) };
}

namespace {

// The files of one backup, read into memory when the request comes. The deferred steps share it,
// so changes to the phone during the run do not alter what is being sent.
struct BackupPlan
{
    QString folder;
    QList<Mb2UploadFile> metadata; // Manifest.plist, Manifest.db
    QList<Mb2UploadFile> data; // every data file of the new backup
    QByteArray manifestSha1;
};

// The end of a run: the hold a test asked for, then the final report (the test's error, or success). Called with
// the state's mutex held.
QList<Mb2Step> finalStepsOf(const BackupPhone::State& s);

} // namespace

QList<Mb2Step> BackupPhone::answer(const Mb2Record& rec, const QString& workFolder)
{
    // The lock is held while the functions below build their steps, so they must not take it
    // themselves.
    std::shared_ptr<State> s = d;
    std::lock_guard<std::mutex> lock(s->mutex);
    // Checked ahead of the request's name, so a busy phone refuses every kind of request.
    if (s->busy)
        return { failWith(kBusyCode, QStringLiteral("A backup or restore is already in progress (MBErrorDomain/1)")) };

    if (rec.request == QLatin1String("Backup")) {
        // Making a backup reads and writes files and can throw. The computer then gets an error
        // report, and the cause is written to the test's log.
        try {
            return backupSteps(rec, workFolder);
        } catch (const std::exception& e) {
            qWarning("fake phone: cannot make its backup: %s", e.what());
            return { failWith(kBusyCode, QStringLiteral("Error making the backup (MBErrorDomain/1)")) };
        }
    }
    if (rec.request == QLatin1String("ChangePassword"))
        return passwordSteps(rec);
    if (rec.request == QLatin1String("Info") || rec.request == QLatin1String("List"))
        return infoSteps(rec);
    // Also gets the requests no branch above knows, and answers those as unsupported.
    return restoreSteps(rec);
}

QList<Mb2Step> BackupPhone::passwordSteps(const Mb2Record& rec)
{
    // Turns the encryption of the phone's backups on or off, or changes its password: the old password must be
    // the phone's. The phone's backup setting in lockdown follows.
    std::shared_ptr<State> s = d;
    const QByteArray oldPassword = rec.requestValues.value(QStringLiteral("OldPassword")).toString().toUtf8();
    const QByteArray newPassword = rec.requestValues.value(QStringLiteral("NewPassword")).toString().toUtf8();
    // Presence is asked separately, as a missing password and an empty one would both read as
    // empty bytes above.
    const bool hasOld = rec.requestValues.contains(QStringLiteral("OldPassword"));
    const bool hasNew = rec.requestValues.contains(QStringLiteral("NewPassword"));
    // An encrypting phone needs its present password. One that does not encrypt has none, so
    // giving an old password is an error as well.
    if (s->keybag ? (!hasOld || oldPassword != s->keybag->password) : hasOld)
        return { failWith(BadPassword, QStringLiteral("Invalid password (MBErrorDomain/207)")) };
    // Past the check above, no old password means that the phone does not encrypt, so without a
    // new one there is nothing to do.
    if (!hasNew && !hasOld)
        return { failWith(kBusyCode, QStringLiteral("No password given (MBErrorDomain/1)")) };
    if (hasNew && newPassword.isEmpty())
        return { failWith(kBusyCode, QStringLiteral("Empty password (MBErrorDomain/1)")) };
    // A new password alone turns encryption on, both passwords change it, and the old one alone
    // turns it off in the else branch.
    if (hasNew) {
        // A new keybag as the phone writes them (its round counts as before).
        BackupFixtureCrypto::Keybag bag
            = s->keybag ? *s->keybag : (s->lastKeybag ? *s->lastKeybag : BackupFixtureCrypto::Keybag::current());
        // Only the password changes; the class keys and salts carry over. derivedKey() derives
        // again because one of its fields is different.
        bag.password = newPassword;
        s->keybag = bag;
    } else {
        s->lastKeybag = s->keybag;
        s->keybag.reset();
    }
    s->ownPassword = true;
    // Its next backup is a full one, in the new encryption.
    s->lastUuid.clear();
    // The lockdown value is set ahead of the final report, so it is already in place when the
    // computer learns of the success.
    return { Mb2Step::setLockdownValue(
                 QStringLiteral("com.apple.mobile.backup"), QStringLiteral("WillEncrypt"), s->keybag.has_value()),
        Mb2Step::finalReport(0) };
}

QList<Mb2Step> BackupPhone::infoSteps(const Mb2Record& rec)
{
    // Phones since iOS 10 cannot describe a backup whose manifest is Manifest.db: List looks for the old
    // Manifest.mbdb, Info cannot unlock an encrypted backup and answers a plain one with no DL message at all.
    const QString udid = d->udid;
    if (rec.request == QLatin1String("List")) {
        // The answer does not depend on whether the file exists: the request is made, and the
        // error follows either way.
        return { Mb2Step::download({ udid + QStringLiteral("/Manifest.mbdb") }, 0.0),
            failWith(DownloadErrors,
                QStringLiteral("Error reading backup database (MBErrorDomain/205). Underlying error: No such file or "
                               "directory at path \"%1/Manifest.mbdb\" (MBErrorDomain/4).")
                    .arg(udid)) };
    }
    std::shared_ptr<State> s = d;
    // sentFiles goes on growing over the connection, so the files of this request start at the
    // present count. Index base is the Manifest.plist asked for below.
    const qsizetype base = rec.sentFiles.size();
    return { Mb2Step::download({ udid + QStringLiteral("/Manifest.plist") }, 0.0),
        Mb2Step::then([base](const Mb2Record& seen) -> QList<Mb2Step> {
            // A manifest that did not arrive reads as empty, has no "IsEncrypted", and is answered
            // like a plain backup.
            PlistHandle manifest = parsePlist(seen.sentFiles.size() > base && seen.sentFiles.at(base).endCode == 0
                    ? seen.sentFiles.at(base).data
                    : QByteArray());
            uint8_t encrypted = 0;
            if (plist_t e = manifest ? plist_dict_get_item(manifest.get(), "IsEncrypted") : nullptr)
                plist_get_bool_val(e, &encrypted);
            if (encrypted) {
                return { failWith(BadPassword,
                    QStringLiteral("Invalid password when restoring encrypted backup (MBErrorDomain/207). "
                                   "Underlying error: MKBKeyBagUnlock error (-3) (MBErrorDomain/207).")) };
            }
            return { Mb2Step::msg(plist_new_dict(), false) };
        }) };
}

QList<Mb2Step> BackupPhone::backupSteps(const Mb2Record& rec, const QString& workFolder)
{
    std::shared_ptr<State> s = d;
    const QString udid = s->udid;
    auto finalSteps = [s]() { return finalStepsOf(*s); };
    {
        // The backup as it stands now, in a folder of its own.
        const QString folder
            = QDir(workFolder).filePath(QStringLiteral("%1-%2").arg(folderNameOf(udid)).arg(s->backups + 1));
        // The number goes up only with a counted backup, so a run after a failed one uses the same
        // folder again: after a failed first backup the next is "-1" once more. What is left in it
        // must not get into the new backup.
        QDir(folder).removeRecursively();
        BackupFixture::BackupFolderBuilder b(folder);
        b.manifest = BackupFixture::Manifest::Db;
        b.info = s->info;
        // The phone describes itself in its backup as lockdown does, and dates it now: Manifest.plist and
        // Status.plist tell the same moment.
        auto own = [&rec](const char* key, QString& field) {
            // What the lockdown record says wins over the info set by the test; an empty or
            // missing value leaves the latter.
            const QString v = rec.lockdown.value(QLatin1String(key)).toString();
            if (!v.isEmpty())
                field = v;
        };
        own("DeviceName", b.info.deviceName);
        own("ProductType", b.info.productType);
        own("ProductVersion", b.info.productVersion);
        own("BuildVersion", b.info.buildVersion);
        own("SerialNumber", b.info.serialNumber);
        // Cut to whole seconds, so that no fraction can make the dates in the two files differ.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        b.info.date = now;
        QHash<QString, QString> devicePaths;
        if (s->contents)
            s->contents(b, devicePaths);
        // The phone's files as they are now: changed, gone, or added since.
        QSet<QPair<QString, QString>> added(s->restored.keyBegin(), s->restored.keyEnd());
        // The index moves on only when the entry stays, because removing one brings the next to
        // the same index.
        for (qsizetype i = 0; i < b.entries.size();) {
            Entry& e = b.entries[i];
            const QPair<QString, QString> key(e.domain, e.relativePath);
            if (e.kind == Entry::File && s->gone.contains(key)) {
                b.entries.removeAt(i);
                continue;
            }
            const auto it = s->restored.constFind(key);
            if (e.kind == Entry::File && it != s->restored.cend())
                e.contents = *it;
            added.remove(key);
            ++i;
        }
        QList<QPair<QString, QString>> newFiles(added.cbegin(), added.cend());
        // A set has no fixed order; sorting puts the new files into the backup in the same order
        // each time.
        std::sort(newFiles.begin(), newFiles.end());
        for (const QPair<QString, QString>& key : newFiles) {
            b.add(Entry::file(key.first, key.second, s->restored.value(key)));
            devicePaths.insert(BackupFixture::fileId(key.first, key.second), s->devicePathOf(key.first, key.second));
        }
        // Spreads the files over apps by hundreds: file 99 belongs to app 0 and file 250 to app 2.
        // The container's name holds the app number plus one in eight hex digits, so app 0 has
        // "00000001-0000-4000-8000-000000000000" and app 9 starts with "0000000A".
        for (int i = 0; i < s->otherAppFiles; ++i) {
            const int app = i / 100;
            const QString domain = QStringLiteral("AppDomain-com.example.other%1").arg(app);
            const QString container = kOtherContainerBase
                + QStringLiteral("%1-0000-4000-8000-000000000000").arg(app + 1, 8, 16, QLatin1Char('0')).toUpper();
            const QString rel = QStringLiteral("Documents/file%1.dat").arg(i);
            b.add(Entry::file(domain, rel, QByteArray("other app file ") + QByteArray::number(i)));
            devicePaths.insert(BackupFixture::fileId(domain, rel), container + QLatin1Char('/') + rel);
            // Remembered so that a later restore reports these files under the same container
            // path.
            s->domainPaths.insert(domain, container);
        }
        // Has to come after the last entry is added: encryptWith() goes through the entries to
        // give them their keys, and one added later would have none.
        if (s->keybag)
            b.encryptWith(*s->keybag, true);
        b.writeThrow();

        auto plan = std::make_shared<BackupPlan>();
        plan->folder = folder;
        for (const QString& rel : FakeMobileBackup2::filesOf(folder)) {
            if (rel == QLatin1String("Info.plist") || rel == QLatin1String("Status.plist"))
                continue; // the computer writes the first, the phone sends the second last
            Mb2UploadFile u;
            // A data file is named by its file ID, which is the key of devicePaths. Manifest files
            // are not in there and get the phone's backup folder as their path.
            const QString id = rel.section(QLatin1Char('/'), -1);
            u.devicePath = devicePaths.value(id, QStringLiteral("/var/mobile/Library/Backup/") + rel);
            u.backupPath = rel;
            u.data = fileBytes(QDir(folder).filePath(rel));
            // Data files lie in subfolders named by the first two characters of their ID, the
            // manifests at the top, so a slash tells them apart.
            if (rel.contains(QLatin1Char('/')))
                plan->data.append(u);
            else
                plan->metadata.append(u);
            if (rel == QLatin1String("Manifest.db"))
                plan->manifestSha1 = sha1Hex(u.data);
        }

        // Files sent earlier on this connection lie below this index and must not be taken for the
        // answer to the download that follows.
        const qsizetype base = rec.sentFiles.size();
        const bool forceFull = rec.options.value(QStringLiteral("ForceFullBackup")).toBool();
        // Asks for the computer's copy of the last backup. If there is none the run still goes on,
        // as a full backup.
        QList<Mb2Step> steps { Mb2Step::download(
            { udid + QStringLiteral("/Status.plist"), udid + QStringLiteral("/Manifest.db") }, 0.0) };
        // Put off until those two files are here, since they decide between a full and an
        // incremental backup. answer() has returned by then, so the lock is taken anew.
        steps.append(Mb2Step::then([s, plan, base, forceFull, udid, finalSteps, now](const Mb2Record& seen) {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Incremental only onto the computer's copy of the phone's last backup.
            QByteArray status, manifest;
            for (qsizetype i = base; i < seen.sentFiles.size(); ++i) {
                const Mb2SentFile& f = seen.sentFiles.at(i);
                if (f.endCode != 0)
                    continue;
                if (f.path == udid + QLatin1String("/Status.plist"))
                    status = f.data;
                else if (f.path == udid + QLatin1String("/Manifest.db"))
                    manifest = f.data;
            }
            PlistHandle st = parsePlist(status);
            // Each condition has to hold: no full backup asked for, the computer's UUID is that of
            // the last counted backup, that one was finished, and Manifest.db is unchanged since.
            // lastUuid is empty before the first backup and after a password change, which makes
            // those full ones.
            const bool incremental = !forceFull && st && !s->lastUuid.isEmpty()
                && plistString(plist_dict_get_item(st.get(), "UUID")) == s->lastUuid
                && plistString(plist_dict_get_item(st.get(), "SnapshotState")) == QLatin1String("finished")
                && sha1Hex(manifest) == s->lastManifestSha1;

            QList<Mb2UploadFile> uploads;
            QMap<QString, QString> moves;
            QSet<QString> prefixes;
            QHash<QString, QByteArray> digests;
            quint64 total = 0;
            // Sends a file into the Snapshot folder first and notes where it goes afterwards:
            // "U/Snapshot/ab/ab12" is to be moved to "U/ab/ab12". The backup already there is not
            // touched until all uploads are done.
            auto take = [&](Mb2UploadFile u) {
                const QString rel = u.backupPath;
                u.backupPath = udid + QStringLiteral("/Snapshot/") + rel;
                moves.insert(u.backupPath, udid + QLatin1Char('/') + rel);
                total += quint64(u.data.size());
                uploads.append(u);
            };
            for (const Mb2UploadFile& u : plan->data) {
                const QByteArray digest = sha1Hex(u.data);
                // Noted for unchanged files too, since the next backup compares against the whole
                // list and not just against what is sent now.
                digests.insert(u.backupPath, digest);
                if (incremental && s->sentDigests.value(u.backupPath) == digest)
                    continue;
                prefixes.insert(u.backupPath.section(QLatin1Char('/'), 0, 0));
                take(u);
            }
            // The manifests go with each backup, even when no data file has changed.
            for (const Mb2UploadFile& u : plan->metadata)
                take(u);
            QStringList removed;
            if (incremental) {
                // Files of the last backup that the new one no longer has. A full backup names
                // none.
                for (auto it = s->sentDigests.cbegin(); it != s->sentDigests.cend(); ++it)
                    if (!digests.contains(it.key()))
                        removed.append(udid + QLatin1Char('/') + it.key());
                removed.sort();
            }

            // The finished Status.plist, sent once everything else is in place.
            const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            PlistHandle sp(plist_new_dict());
            plist_dict_set_item(sp.get(), "BackupState", plist_new_string("new"));
            // Property list dates count from the start of 2001 in UTC. libplist takes seconds and
            // microseconds, so the milliseconds left over are multiplied by 1000; with whole
            // seconds they are 0.
            const qint64 ms = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).msecsTo(now);
            plist_dict_set_item(sp.get(), "Date", plist_new_date(int32_t(ms / 1000), int32_t((ms % 1000) * 1000)));
            plist_dict_set_item(sp.get(), "IsFullBackup", plist_new_bool(!incremental));
            plist_dict_set_item(sp.get(), "SnapshotState", plist_new_string("finished"));
            plist_dict_set_item(sp.get(), "UUID", plist_new_string(uuid.toUtf8().constData()));
            plist_dict_set_item(sp.get(), "Version", plist_new_string("3.3"));
            char* bin = nullptr;
            uint32_t binLen = 0;
            plist_to_bin(sp.get(), &bin, &binLen);
            Mb2UploadFile statusFile;
            statusFile.devicePath = QStringLiteral("/var/mobile/Library/Backup/Status.plist");
            statusFile.backupPath = udid + QStringLiteral("/Status.plist");
            // Copies the bytes, because the buffer belongs to this code and is freed next.
            statusFile.data = QByteArray(bin, int(binLen));
            free(bin);

            QList<Mb2Step> steps { Mb2Step::msg("DLMessageGetFreeDiskSpace", {}) };
            steps.append(Mb2Step::then([total](const Mb2Record& r) -> QList<Mb2Step> {
                const Mb2StatusResponse answer = r.statuses.isEmpty() ? Mb2StatusResponse() : r.statuses.last();
                PlistHandle v = parsePlist(answer.valueXml.toUtf8());
                // Asks for 1 MiB more than the uploads need: for 5,000,000 bytes the computer must
                // have at least 6,048,576 free. An error code or an unreadable answer counts as
                // too little space.
                if (answer.code != 0 || !v || plistUInt(v.get()) < total + 1024 * 1024) {
                    return { failWith(InsufficientSpace,
                        QStringLiteral("Insufficient free disk space on drive to back up (MBErrorDomain/105)")) };
                }
                return {};
            }));
            steps.append(Mb2Step::msg("DLContentsOfDirectory",
                { plist_new_string((udid + QStringLiteral("/Snapshot")).toUtf8().constData()) }));
            steps.append(Mb2Step::then([udid](const Mb2Record& r) -> QList<Mb2Step> {
                // A Snapshot folder left by a broken backup goes first.
                PlistHandle listing
                    = parsePlist(r.statuses.isEmpty() ? QByteArray() : r.statuses.last().valueXml.toUtf8());
                if (listing && plist_get_node_type(listing.get()) == PLIST_DICT
                    && plist_dict_get_size(listing.get()) > 0) {
                    plist_t paths = plist_new_array();
                    plist_array_append_item(
                        paths, plist_new_string((udid + QStringLiteral("/Snapshot")).toUtf8().constData()));
                    return { Mb2Step::msg("DLMessageRemoveItems", { paths, plist_new_dict(), plist_new_real(0.0) }) };
                }
                return {};
            }));
            steps.append(Mb2Step::msg("DLMessageCreateDirectory",
                { plist_new_string((udid + QStringLiteral("/Snapshot")).toUtf8().constData()) }));
            // Each two-character folder must exist in Snapshot before the upload. They are sorted
            // to give the messages a fixed order.
            QStringList sortedPrefixes(prefixes.begin(), prefixes.end());
            sortedPrefixes.sort();
            for (const QString& p : sortedPrefixes)
                steps.append(Mb2Step::msg("DLMessageCreateDirectory",
                    { plist_new_string((udid + QStringLiteral("/Snapshot/") + p).toUtf8().constData()) }));
            steps.append(Mb2Step::upload(uploads, total, 10.0));
            // The computer's folders of the moved files exist before the move.
            for (const QString& p : sortedPrefixes)
                steps.append(Mb2Step::msg("DLMessageCreateDirectory",
                    { plist_new_string((udid + QLatin1Char('/') + p).toUtf8().constData()) }));
            plist_t moveDict = plist_new_dict();
            for (auto it = moves.cbegin(); it != moves.cend(); ++it)
                plist_dict_set_item(
                    moveDict, it.key().toUtf8().constData(), plist_new_string(it.value().toUtf8().constData()));
            steps.append(Mb2Step::msg("DLMessageMoveItems", { moveDict, plist_new_dict(), plist_new_real(90.0) }));
            steps.append(Mb2Step::then([](const Mb2Record& r) -> QList<Mb2Step> {
                // Files that did not reach their place leave the backup incomplete: the phone stops here.
                if (r.statuses.isEmpty() || r.statuses.last().code != 0) {
                    const QString text = r.statuses.isEmpty() ? QString() : r.statuses.last().text;
                    return { failWith(
                        kBusyCode, QStringLiteral("Error moving files: %1 (MBErrorDomain/1)").arg(text)) };
                }
                return {};
            }));
            // Outdated files are removed only after the move has succeeded, so a failed move does
            // not cost the older backup its files.
            if (!removed.isEmpty()) {
                plist_t paths = plist_new_array();
                for (const QString& p : removed)
                    plist_array_append_item(paths, plist_new_string(p.toUtf8().constData()));
                steps.append(Mb2Step::msg("DLMessageRemoveItems", { paths, plist_new_dict(), plist_new_real(95.0) }));
            }
            plist_t snapshot = plist_new_array();
            plist_array_append_item(
                snapshot, plist_new_string((udid + QStringLiteral("/Snapshot")).toUtf8().constData()));
            // The uploaded files have moved out by now, so the Snapshot folder can go before the
            // status is sent.
            steps.append(Mb2Step::msg("DLMessageRemoveItems", { snapshot, plist_new_dict(), plist_new_real(99.0) }));
            if (s->holdBeforeStatus)
                steps.append(Mb2Step::stallUntil(s->holdBeforeStatus));
            steps.append(Mb2Step::upload({ statusFile }, quint64(statusFile.data.size()), 100.0));
            steps.append(Mb2Step::then([s, uuid, digests, incremental, plan](const Mb2Record&) {
                std::lock_guard<std::mutex> lock(s->mutex);
                // With an error set by the test nothing is remembered. The UUID just sent then
                // differs from lastUuid, so a computer that kept that Status.plist gets a full
                // backup next.
                if (s->finalCode == 0) {
                    s->lastUuid = uuid;
                    s->lastManifestSha1 = plan->manifestSha1;
                    s->sentDigests = digests;
                    ++s->backups;
                    s->lastIncremental = incremental;
                }
                return QList<Mb2Step>();
            }));
            // Evaluated now, under the lock taken above, so the report carries the error that is
            // set at this point and not one set later in the run.
            steps.append(finalSteps());
            return steps;
        }));
        return steps;
    }
}

QList<Mb2Step> BackupPhone::restoreSteps(const Mb2Record& rec)
{
    std::shared_ptr<State> s = d;
    const QString udid = s->udid;
    auto finalSteps = [s]() { return finalStepsOf(*s); };
    if (rec.request == QLatin1String("Restore")) {
        if (s->findMyIPhone) {
            // Cleared on refusal too, so that a test does not see the files of an earlier restore.
            s->received.clear();
            return { failWith(
                FindMyIPhone, QStringLiteral("Find My iPhone must be disabled before restoring (MBErrorDomain/211)")) };
        }
        const qsizetype base = rec.sentFiles.size();
        const QByteArray password = rec.options.value(QStringLiteral("Password")).toString().toUtf8();
        const bool systemFiles = rec.options.value(QStringLiteral("RestoreSystemFiles")).toBool();
        // A phone restarts to apply a restore unless it is told not to.
        const bool reboot = rec.options.value(QStringLiteral("RestoreShouldReboot"), true).toBool();
        const bool removeOthers = rec.options.value(QStringLiteral("RemoveItemsNotRestored")).toBool();
        QList<Mb2Step> steps;
        // The backup's descriptions come first, because the list of data files to ask for is in
        // Manifest.db. Info.plist is asked for as well, but its bytes are not read here.
        for (const char* name : { "Status.plist", "Manifest.plist", "Manifest.db", "Info.plist" })
            steps.append(Mb2Step::download({ udid + QLatin1Char('/') + QLatin1String(name) }, 0.0));
        steps.append(Mb2Step::then([s, base, password, systemFiles, reboot, removeOthers, udid, finalSteps](
                                       const Mb2Record& seen) -> QList<Mb2Step> {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->received.clear();
            // Keyed by the path without the phone's folder, so "U/Manifest.db" is found as
            // "Manifest.db". Files that failed to arrive are left out, read as empty below and
            // lead to an error.
            QHash<QString, QByteArray> got;
            for (qsizetype i = base; i < seen.sentFiles.size(); ++i) {
                const Mb2SentFile& f = seen.sentFiles.at(i);
                if (f.endCode == 0)
                    got.insert(f.path.section(QLatin1Char('/'), 1), f.data);
            }
            auto fail205 = [](const QString& what) {
                return QList<Mb2Step> { failWith(DownloadErrors, what + QStringLiteral(" (MBErrorDomain/205)")) };
            };
            PlistHandle status = parsePlist(got.value(QStringLiteral("Status.plist")));
            // A backup broken off before its last Status.plist is not marked finished and cannot
            // be restored.
            if (!status || plistString(plist_dict_get_item(status.get(), "SnapshotState")) != QLatin1String("finished"))
                return fail205(QStringLiteral("Error reading backup properties"));
            PlistHandle manifest = parsePlist(got.value(QStringLiteral("Manifest.plist")));
            if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT)
                return fail205(QStringLiteral("Error reading backup properties"));
            QByteArray db = got.value(QStringLiteral("Manifest.db"));
            uint8_t encrypted = 0;
            if (plist_t e = plist_dict_get_item(manifest.get(), "IsEncrypted"))
                plist_get_bool_val(e, &encrypted);
            QMap<int, QByteArray> keys; // of the keybag's classes
            if (encrypted) {
                // Gives empty bytes when the manifest lacks the key; freeing the null pointer then
                // does nothing.
                auto dataOf = [&](const char* key) {
                    char* p = nullptr;
                    uint64_t n = 0;
                    if (plist_t node = plist_dict_get_item(manifest.get(), key))
                        plist_get_data_val(node, &p, &n);
                    QByteArray r(p, int(n));
                    free(p);
                    return r;
                };
                keys = unlockKeybag(dataOf("BackupKeyBag"), password);
                // An empty password is refused even if it should open the keybag.
                if (keys.isEmpty() || password.isEmpty()) {
                    return { failWith(BadPassword,
                        QStringLiteral("Invalid password when restoring encrypted backup (MBErrorDomain/207). "
                                       "Underlying error: MKBKeyBagUnlock error (-3) (MBErrorDomain/207).")) };
                }
                const QByteArray stored = dataOf("ManifestKey");
                // encryptWith() stores a manifest key only for two-step keybags. Without one, the
                // database is read as plain while its files may still be encrypted.
                if (stored.size() > 4) {
                    const int cls = int(qFromLittleEndian<quint32>(stored.constData()));
                    // The stored key begins with its class, little-endian, and the rest is
                    // unwrapped with that class's key. No IV is passed below, which means 16 zero
                    // bytes.
                    const QByteArray key = BackupFixtureCrypto::aesUnwrap(keys.value(cls), stored.mid(4));
                    bool ok = false;
                    db = aesCbcDecrypt(key, db, &ok);
                    if (!ok)
                        return fail205(QStringLiteral("Error opening the backup's manifest"));
                }
            }
            QList<ManifestRow> rows;
            QByteArray salt;
            if (!readManifestDb(db, &rows, &salt))
                return fail205(QStringLiteral("Error opening the backup's manifest"));
            QStringList paths;
            QHash<QString, QString> devicePaths;
            QHash<QString, QPair<QString, QString>> names; // domain and relative path
            QHash<QString, QByteArray> fileKeys; // of an encrypted backup's files
            QSet<QString> domains; // that the restore names
            for (const ManifestRow& r : rows) {
                // Domains left out here do not get into domains either, so removing the items not
                // restored does not touch them.
                if (!systemFiles && isSystemDomain(r.domain))
                    continue;
                // Noted before the check for files, so a domain for which the backup holds only
                // folders still counts as named.
                domains.insert(r.domain);
                // Only rows with the value 1 have data to ask for; the others are passed over.
                if (r.flags != 1)
                    continue;
                // File ID "ab12" is found at "U/ab/ab12", the layout that the upload also uses.
                const QString path = udid + QLatin1Char('/') + r.fileId.left(2) + QLatin1Char('/') + r.fileId;
                paths.append(path);
                devicePaths.insert(path, s->devicePathOf(r.domain, r.relativePath));
                names.insert(path, qMakePair(r.domain, r.relativePath));
                if (encrypted) {
                    const QByteArray key = fileKeyOf(
                        r.file, keys, salt.isEmpty() ? QByteArray() : BackupFixtureCrypto::fileDescKey(password, salt));
                    // One file without a key ends the whole restore before any data is asked for.
                    if (key.isEmpty())
                        return fail205(QStringLiteral("No key for %1-%2").arg(r.domain, r.relativePath));
                    fileKeys.insert(path, key);
                }
            }
            // The manifests lie below this index, the data files asked for next from here on.
            const qsizetype dataBase = seen.sentFiles.size();
            QList<Mb2Step> steps { Mb2Step::download(paths, 50.0) };
            steps.append(Mb2Step::then([s, paths, devicePaths, names, fileKeys, domains, dataBase, reboot, removeOthers,
                                           finalSteps](const Mb2Record& r) -> QList<Mb2Step> {
                std::lock_guard<std::mutex> lock(s->mutex);
                // Points into the record instead of copying the bytes, so it is valid only within
                // this step. If a path was sent twice, the later one counts.
                QHash<QString, const Mb2SentFile*> got;
                for (qsizetype i = dataBase; i < r.sentFiles.size(); ++i)
                    got.insert(r.sentFiles.at(i).path, &r.sentFiles.at(i));
                // Files are gathered in local lists first. The phone's own change only after all
                // have arrived, been decrypted and been found to fit.
                QList<Received> taken;
                QHash<QString, QByteArray> contents; // as the phone keeps them: decrypted
                qint64 total = 0;
                for (const QString& p : paths) {
                    const Mb2SentFile* f = got.value(p);
                    if (!f || f->endCode != 0)
                        return { failWith(
                            DownloadErrors, QStringLiteral("Multiple errors downloading files (MBErrorDomain/205)")) };
                    // The digest is that of the bytes as the computer sent them, before
                    // decryption, so a test can compare it with the file in the backup folder.
                    taken.append({ devicePaths.value(p), f->size, sha1Hex(f->data) });
                    total += f->size;
                    bool ok = true;
                    // An empty file is kept as it is: padded CBC data has at least one block, so
                    // no bytes at all would fail to decrypt.
                    const bool sealed = fileKeys.contains(p) && !f->data.isEmpty();
                    contents.insert(p, sealed ? aesCbcDecrypt(fileKeys.value(p), f->data, &ok) : f->data);
                    if (!ok)
                        return { failWith(DownloadErrors,
                            QStringLiteral("Error decrypting %1 (MBErrorDomain/205)").arg(devicePaths.value(p))) };
                }
                if (s->freeSpace >= 0 && total > s->freeSpace) {
                    return { failWith(InsufficientSpace,
                        QStringLiteral("Insufficient free disk space on device to restore (MBErrorDomain/105)")) };
                }
                // Sorted by device path, so the result does not depend on the order of the rows in
                // the database.
                std::sort(taken.begin(), taken.end(),
                    [](const Received& a, const Received& b) { return a.devicePath < b.devicePath; });
                if (s->finalCode == 0) {
                    s->received = taken;
                    QSet<QPair<QString, QString>> named;
                    for (const QString& p : paths) {
                        const QByteArray bytes = contents.value(p);
                        // Null bytes would make setFile() remove the file, so an empty one is
                        // passed as empty but not null.
                        s->setFile(names.value(p), bytes.isNull() ? QByteArray("") : bytes);
                        named.insert(names.value(p));
                    }
                    if (removeOthers) {
                        // Goes through a copy made by filesNow(), so setFile() may change the sets
                        // meanwhile. A file goes only if the restore names its domain but not the
                        // file itself.
                        for (const QPair<QString, QString>& held : s->filesNow()) {
                            if (domains.contains(held.first) && !named.contains(held))
                                s->setFile(held, QByteArray());
                        }
                    }
                }
                // The phone restarts only after a restore that went through; with an error set by
                // the test it just reports that.
                if (s->finalCode == 0 && reboot)
                    return QList<Mb2Step> { Mb2Step::rebootAfterRun(s->rebootComebackMs) } + finalSteps();
                return finalSteps();
            }));
            return steps;
        }));
        return steps;
    }
    return { failWith(kBusyCode, QStringLiteral("Unsupported request %1 (MBErrorDomain/1)").arg(rec.request)) };
}

namespace {

QList<Mb2Step> finalStepsOf(const BackupPhone::State& s)
{
    QList<Mb2Step> steps;
    // The hold stands before the report, so the computer goes on waiting for the end of the run
    // until the test releases it.
    if (s.holdUntil)
        steps.append(Mb2Step::stallUntil(s.holdUntil));
    steps.append(s.finalCode ? failWith(s.finalCode, s.finalDescription) : Mb2Step::finalReport(0));
    return steps;
}

} // namespace
