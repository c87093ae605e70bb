#include "backup/Keybag.h"

#include "backup/QOpenSSLEVPAES.h"

#include <openssl/evp.h>

#include <QStringList>
#include <QtEndian>

#include <stdexcept>

namespace {

quint32 firstInt32(const QByteArray& value)
{
    if (value.size() < 4)
        return 0;
    return qFromBigEndian<quint32>(value.constData());
}

bool isClassKeyTag(const QString& tag)
{
    // The tags that a class key owns: "CLAS WRAP WPKY KTYP PBKY".
    static const QStringList tags = QStringLiteral("CLAS WRAP WPKY KTYP PBKY").split(QLatin1Char(' '));
    return tags.contains(tag);
}

// Devices write at most 10,000,000 rounds; a count far beyond would hold the
// password check, which cannot be cancelled, for hours.
constexpr quint32 kMaxIterations = 100000000;

void checkIterationsThrow(quint32 iterations)
{
    if (iterations < 1 || iterations > kMaxIterations)
        throw std::runtime_error("The backup's keybag is damaged: its key derivation iteration count is out of range.");
}

QByteArray pbkdf2Throw(const QByteArray& password, const QByteArray& salt, quint32 iterations, bool sha256)
{
    checkIterationsThrow(iterations);
    QByteArray key(32, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
        reinterpret_cast<const unsigned char*>(salt.constData()), salt.size(), int(iterations),
        sha256 ? EVP_sha256() : EVP_sha1(), key.size(), reinterpret_cast<unsigned char*>(key.data()));
    if (ok != 1)
        throw std::runtime_error("The backup password could not be checked: the key derivation failed.");
    return key;
}

} // namespace

quint32 _KeybagPros::getInt32(const QString& tag) const { return firstInt32(value(tag)); }

quint32 _KeybagInfo::attributeInt32(const QString& tag) const { return firstInt32(attributes.value(tag)); }

bool _KeybagInfo::hasManifestKeyDerivation() const
{
    return attributes.contains(QStringLiteral("DPIC")) && attributes.contains(QStringLiteral("DPSL"));
}

_KeybagInfo parseKeybag(const QByteArray& data)
{
    const QString uuidTag = QStringLiteral("UUID");
    const QString wrapTag = QStringLiteral("WRAP");
    const QString clasTag = QStringLiteral("CLAS");

    _KeybagInfo info;
    _KeybagPros current;
    qsizetype pos = 0;
    const qsizetype total = data.size();
    while (total - pos >= 8) {
        const QString tag = QString::fromLatin1(data.constData() + pos, 4);
        const quint32 announced = qFromBigEndian<quint32>(data.constData() + pos + 4);
        pos += 8;
        const qsizetype length = qMin<qsizetype>(qsizetype(announced), total - pos);
        const QByteArray value = data.mid(pos, length);
        pos += length;

        if (tag == uuidTag && !info.attributes.contains(uuidTag)) {
            info.attributes.insert(tag, value);
        } else if (tag == wrapTag && !info.attributes.contains(wrapTag)) {
            info.attributes.insert(tag, value);
        } else if (tag != uuidTag) {
            if (isClassKeyTag(tag))
                current.insert(tag, value);
            else
                info.attributes.insert(tag, value);
        } else {
            // A later "UUID" starts the next class key; the finished one is
            // already stored (below) when it has a "CLAS".
            current = _KeybagPros();
            current.insert(tag, value);
        }
        if (current.contains(clasTag))
            info.classKeys.insert(int(current.getInt32(clasTag)), current);
    }
    // Fewer than eight bytes left cannot hold a record header; they are ignored.
    return info;
}

QByteArray deriveKeybagKeyThrow(const QByteArray& password, const _KeybagInfo& keybag)
{
    const QByteArray salt = keybag.attributes.value(QStringLiteral("SALT"));
    const quint32 iterations = keybag.attributeInt32(QStringLiteral("ITER"));
    if (keybag.hasManifestKeyDerivation()) {
        // Both counts are judged before either derivation runs.
        checkIterationsThrow(iterations);
        const QByteArray intermediate = pbkdf2Throw(password, keybag.attributes.value(QStringLiteral("DPSL")),
            keybag.attributeInt32(QStringLiteral("DPIC")), true);
        return pbkdf2Throw(intermediate, salt, iterations, false);
    }
    return pbkdf2Throw(password, salt, iterations, false);
}

bool unlockWithPasscode(const QByteArray& password, _KeybagInfo& keybag)
{
    const QString wpkyTag = QStringLiteral("WPKY");
    const QString wrapTag = QStringLiteral("WRAP");
    QByteArray kek; // derived on first need: a bag with nothing to unwrap costs no derivation
    for (auto it = keybag.classKeys.begin(); it != keybag.classKeys.end(); ++it) {
        _KeybagPros& classKey = it.value();
        if (!classKey.contains(wpkyTag) || (classKey.getInt32(wrapTag) & 2) == 0)
            continue;
        if (kek.isEmpty())
            kek = deriveKeybagKeyThrow(password, keybag);
        const QByteArray key = QOpenSSLEVPAES::aeswrap(kek, classKey.value(wpkyTag), false);
        if (key.isEmpty())
            return false;
        classKey.insert(QStringLiteral("KEY"), key);
    }
    return true;
}

QByteArray unwrapKeyForClass(const _KeybagInfo& keybag, int protectionClass, const QByteArray& wrappedKey)
{
    const auto it = keybag.classKeys.constFind(protectionClass);
    if (it == keybag.classKeys.constEnd() || wrappedKey.size() != 40)
        return QByteArray();
    const QByteArray classKey = it.value().value(QStringLiteral("KEY"));
    if (classKey.isEmpty())
        return QByteArray();
    return QOpenSSLEVPAES::aeswrap(classKey, wrappedKey, false);
}
