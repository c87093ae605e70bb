#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

// The cryptography of an encrypted backup folder, written straight from the
// format on top of OpenSSL, for building fixtures. It shares no code with the
// backup library, so that a fixture judges the library rather than agreeing
// with it by construction.
namespace BackupFixtureCrypto {

// AES-CBC with PKCS#7 padding; the key size (16, 24, 32) picks AES-128/192/256.
// An empty IV is 16 zero bytes. Aborts the test run (qFatal) on failure.
QByteArray aesCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool encrypt);
// RFC 3394 key wrap / unwrap; unwrap gives empty bytes when the check fails.
QByteArray aesWrap(const QByteArray& kek, const QByteArray& plainKey);
QByteArray aesUnwrap(const QByteArray& kek, const QByteArray& wrapped);
QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations, bool sha256);
// Reproducible pseudo-random bytes.
QByteArray bytes(int count, quint32 seed);

// One class key of a fixture keybag.
struct ClassKey
{
    int protectionClass = 0;
    QByteArray key; // 32 plain bytes
    quint32 wrap = 3; // "WRAP" flags; bit value 2 = wrapped with the password key
    bool hasWrap = true; // false: the record has no "WRAP"
    bool hasWpky = true; // false: the record has no "WPKY"
    QByteArray wrappedOverride; // when set, stored as "WPKY" in place of the real wrap
    quint32 keyType = 0; // "KTYP": 0 a symmetric key, 1 a Curve25519 pair (with "PBKY")
    QByteArray publicKey; // "PBKY", written after "WPKY" when set
};

// A keybag in the layout of current backups: bag records (VERS, TYPE, UUID,
// HMCK, WRAP, SALT, ITER, and DPWT, DPIC, DPSL when twoStep), then one run of
// UUID, CLAS, WRAP, KTYP, WPKY per class key. Small iteration counts by default.
struct Keybag
{
    QByteArray password = "fixture-password";
    QByteArray salt = bytes(20, 1);
    quint32 iterations = 3;
    bool twoStep = true;
    QByteArray dpsl = bytes(20, 2);
    quint32 dpic = 5;
    QList<ClassKey> classKeys;
    // derivedKey() and the fields it was derived from: a field changed since derives again.
    mutable QByteArray derivedCache;
    mutable QByteArray derivedFrom;

    // Classes 1 to 4 wrapped with the password key, class 5 with WRAP 1.
    static Keybag standard();
    // A keybag as a current phone writes it: classes 1 to 11, class 2 an asymmetric key with its public key
    // ("KTYP" 1, "PBKY"), and the phone's round counts (10,000 of PBKDF2-SHA1 after 10,000,000 of
    // PBKDF2-SHA256: seconds of work). A test passes small counts to stay fast.
    static Keybag current(quint32 iterations = 10000, quint32 dpic = 10000000);

    // Derived once per set of fields and kept: the phone's round counts cost seconds.
    QByteArray derivedKey() const;
    QByteArray serialize() const;
    const ClassKey* classKey(int protectionClass) const;
    // What a manifest stores as a file's (or the manifest's) key: four bytes
    // holding the class (little-endian), then the key wrapped with the class key.
    QByteArray storedFileKey(int protectionClass, const QByteArray& fileKey) const;
};

// The fixed IV of encrypted Manifest.db file descriptions.
QByteArray fileDescIv();
// First 16 bytes of SHA-1(password + salt).
QByteArray fileDescKey(const QByteArray& password, const QByteArray& salt);
// Base64 of the AES-128-CBC encryption of an archive with that key and IV.
QByteArray encryptFileDesc(const QByteArray& archive, const QByteArray& key);

} // namespace BackupFixtureCrypto
