#include "backup/Keybag.h"

#include "backup/QOpenSSLEVPAES.h"
#include "foundation/JobProgress.h"
#include "foundation/TestSwitches.h"
#include "foundation/UserError.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QStringList>
#include <QtEndian>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Phones write 10,000,000 and 10,000 rounds; twice that is the most a
// keybag of ours may ask for. One try at 100,000,000 of each took minutes.
constexpr quint32 kMaxIterations = 20000000;

void checkIterationsThrow(quint32 iterations)
{
    if (iterations < 1 || iterations > kMaxIterations)
        vm::fail(QStringLiteral("The backup's keybag is damaged: its key derivation iteration count is out of range."));
}

QByteArray pbkdf2Throw(const QByteArray& password, const QByteArray& salt, quint32 iterations, bool sha256)
{
    checkIterationsThrow(iterations);
    QByteArray key(32, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
        reinterpret_cast<const unsigned char*>(salt.constData()), salt.size(), int(iterations),
        sha256 ? EVP_sha256() : EVP_sha1(), key.size(), reinterpret_cast<unsigned char*>(key.data()));
    if (ok != 1)
        vm::fail(QStringLiteral("The backup password could not be checked: the key derivation failed."));
    return key;
}

// What one derivation needs, copied: it may outlive its caller.
struct DerivationInput
{
    QByteArray password;
    QByteArray salt;
    quint32 iterations = 0;
    bool twoStep = false;
    QByteArray dpsl;
    quint32 dpic = 0;

    bool operator==(const DerivationInput& o) const
    {
        return iterations == o.iterations && twoStep == o.twoStep && dpic == o.dpic && password == o.password
            && salt == o.salt && dpsl == o.dpsl;
    }
};

QByteArray deriveNow(const DerivationInput& in)
{
    if (!in.twoStep)
        return pbkdf2Throw(in.password, in.salt, in.iterations, false);
    const QByteArray intermediate = pbkdf2Throw(in.password, in.dpsl, in.dpic, true);
    return pbkdf2Throw(intermediate, in.salt, in.iterations, false);
}

// Shared by the derivation's thread and its callers; whichever lets go last
// frees it, so a caller that has left is never written to.
struct Derivation
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    QByteArray key;
    std::exception_ptr error;
};

std::mutex g_runningMutex;
std::condition_variable g_noneRunning;
int g_running = 0;

// The derivations that run now, by what they derive. A caller that asks for
// one of them again (a retry after a cancel, with the same password) waits
// for it instead of starting another: however often a user retries, one
// core at most derives for them.
struct Running
{
    DerivationInput in;
    std::shared_ptr<Derivation> derivation;
};
std::vector<Running> g_byInput; // under g_runningMutex

std::shared_ptr<Derivation> runningLocked(const DerivationInput& in)
{
    for (const Running& r : g_byInput)
        if (r.in == in)
            return r.derivation;
    return nullptr;
}

void forgetLocked(const std::shared_ptr<Derivation>& derivation)
{
    for (auto it = g_byInput.begin(); it != g_byInput.end(); ++it) {
        if (it->derivation == derivation) {
            g_byInput.erase(it);
            return;
        }
    }
}

// The derivation of `in`: the one that runs already, or a new one on a
// thread of its own.
std::shared_ptr<Derivation> startOrJoinThrow(DerivationInput in)
{
    std::lock_guard<std::mutex> registry(g_runningMutex);
    if (std::shared_ptr<Derivation> running = runningLocked(in))
        return running;

    auto shared = std::make_shared<Derivation>();
    std::function<void()> before = TestSwitches::get().beforeKeyDerivation;
    g_byInput.push_back({ in, shared });
    ++g_running;
    auto derive = [shared, in = std::move(in), before = std::move(before)]() mutable {
        QByteArray key;
        std::exception_ptr error;
        try {
            if (before)
                before();
            key = deriveNow(in);
        } catch (...) {
            error = std::current_exception();
        }
        in = DerivationInput();
        before = nullptr;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->key = std::move(key);
            shared->error = error;
            shared->done = true;
        }
        shared->ended.notify_all();
        {
            // Its password goes with it; a later ask starts afresh.
            std::lock_guard<std::mutex> lock(g_runningMutex);
            forgetLocked(shared);
        }
        shared.reset();
        // OpenSSL's state of this thread goes before the program may end.
        OPENSSL_thread_stop();
        {
            std::lock_guard<std::mutex> lock(g_runningMutex);
            --g_running;
        }
        g_noneRunning.notify_all();
    };
    try {
        std::thread(std::move(derive)).detach();
    } catch (...) {
        forgetLocked(shared);
        --g_running;
        g_noneRunning.notify_all();
        throw;
    }
    return shared;
}

QByteArray deriveOnThreadThrow(DerivationInput in, const std::function<bool()>& stopped)
{
    const std::shared_ptr<Derivation> shared = startOrJoinThrow(std::move(in));
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (stopped) {
        while (!shared->ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return shared->done; })) {
            if (stopped())
                throw JobCancelled {};
        }
    } else {
        shared->ended.wait(lock, [&] { return shared->done; });
    }
    if (shared->error)
        std::rethrow_exception(shared->error);
    return shared->key;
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

QByteArray deriveKeybagKeyThrow(
    const QByteArray& password, const _KeybagInfo& keybag, const std::function<bool()>& stopped)
{
    DerivationInput in;
    in.password = password;
    in.salt = keybag.attributes.value(QStringLiteral("SALT"));
    in.iterations = keybag.attributeInt32(QStringLiteral("ITER"));
    in.twoStep = keybag.hasManifestKeyDerivation();
    // Both counts are judged before either derivation runs.
    checkIterationsThrow(in.iterations);
    if (in.twoStep) {
        in.dpsl = keybag.attributes.value(QStringLiteral("DPSL"));
        in.dpic = keybag.attributeInt32(QStringLiteral("DPIC"));
        checkIterationsThrow(in.dpic);
    }
    if (!stopped) {
        // The same derivation running already (a cancelled check's) is
        // waited for rather than run a second time.
        std::unique_lock<std::mutex> registry(g_runningMutex);
        const bool running = runningLocked(in) != nullptr;
        registry.unlock();
        if (!running)
            return deriveNow(in);
    }
    return deriveOnThreadThrow(std::move(in), stopped);
}

bool unlockWithPasscode(const QByteArray& password, _KeybagInfo& keybag, const std::function<bool()>& stopped)
{
    const QString wpkyTag = QStringLiteral("WPKY");
    const QString wrapTag = QStringLiteral("WRAP");
    QByteArray kek; // derived on first need: a bag with nothing to unwrap costs no derivation
    for (auto it = keybag.classKeys.begin(); it != keybag.classKeys.end(); ++it) {
        _KeybagPros& classKey = it.value();
        if (!classKey.contains(wpkyTag) || (classKey.getInt32(wrapTag) & 2) == 0)
            continue;
        if (kek.isEmpty())
            kek = deriveKeybagKeyThrow(password, keybag, stopped);
        const QByteArray key = QOpenSSLEVPAES::aeswrap(kek, classKey.value(wpkyTag), false);
        if (key.isEmpty())
            return false;
        classKey.insert(QStringLiteral("KEY"), key);
    }
    return true;
}

void waitForKeyDerivations()
{
    std::unique_lock<std::mutex> lock(g_runningMutex);
    g_noneRunning.wait(lock, [] { return g_running == 0; });
}

int runningKeyDerivations()
{
    std::lock_guard<std::mutex> lock(g_runningMutex);
    return g_running;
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
