#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>

// The keybag of an encrypted backup ("BackupKeyBag" of Manifest.plist): a flat
// run of tag/length/value records. The first "UUID" and "WRAP" belong to the
// bag, each later "UUID" opens a class key.

// One class key: its records by tag. After a successful unlock an unwrapped
// key carries the extra entry "KEY" (32 bytes).
struct _KeybagPros : public QMap<QString, QByteArray>
{
    // Big-endian value of the first four bytes of the tag's value; 0 when the
    // tag is missing or its value is shorter than four bytes.
    quint32 getInt32(const QString& tag) const;
};

struct _KeybagInfo
{
    QMap<QString, QByteArray> attributes; // the bag's own records
    QMap<int, _KeybagPros> classKeys; // by protection class, tried in ascending order

    // Big-endian value of the first four bytes of an attribute; 0 when missing
    // or shorter than four bytes.
    quint32 attributeInt32(const QString& tag) const;
    // The bag has "DPIC" and "DPSL": Manifest.db is encrypted with its own key.
    bool hasManifestKeyDerivation() const;
};

// Never fails; reading stays inside the data (a last record that announces
// more bytes than remain keeps what is there).
_KeybagInfo parseKeybag(const QByteArray& data);

// The 32-byte key that unwraps the class keys: PBKDF2-HMAC-SHA256 over "DPSL" /
// "DPIC" followed by PBKDF2-HMAC-SHA1 over "SALT" / "ITER" when the bag has
// both "DPIC" and "DPSL", else the SHA-1 step alone on the password. Throws
// std::runtime_error for an iteration count outside 1..20,000,000 (a damaged
// keybag: phones write 10,000,000 and 10,000), judged before any derivation
// runs, or when OpenSSL fails.
//
// With `stopped`, the derivation runs on a thread of its own while the caller
// waits in short steps and asks stopped() between them; once it answers true
// the caller throws JobCancelled at once, and the derivation, which OpenSSL
// cannot interrupt, ends on its own (see waitForKeyDerivations). A caller that
// asks for a derivation of the same password and keybag values while one runs
// (a retry after a cancel) waits for that one and takes its result: one
// derivation at a time runs for each.
QByteArray deriveKeybagKeyThrow(
    const QByteArray& password, const _KeybagInfo& keybag, const std::function<bool()>& stopped = {});

// Unwraps every class key that is wrapped with the password-derived key
// ("WPKY" present, bit value 2 of "WRAP") and stores it as "KEY". False when
// one of them does not unwrap: the password is wrong. Throws what
// deriveKeybagKeyThrow throws. No derivation runs when no class key needs it.
bool unlockWithPasscode(const QByteArray& password, _KeybagInfo& keybag, const std::function<bool()>& stopped = {});

// Returns once no derivation runs on a thread of its own (one left behind by
// a stopped caller included). The program's end waits here: OpenSSL's
// clean-up at exit must not run under one.
void waitForKeyDerivations();
// How many derivations run on threads of their own now.
int runningKeyDerivations();

// The key wrapped (RFC 3394, 40 bytes) with the unlocked key of a protection
// class; empty when the class is unknown, not unlocked or the wrap is not
// 40 bytes or does not unwrap.
QByteArray unwrapKeyForClass(const _KeybagInfo& keybag, int protectionClass, const QByteArray& wrappedKey);
