// Key derivation of a current encrypted backup (10,000,000 rounds of
// PBKDF2-HMAC-SHA256, then 10,000 of PBKDF2-HMAC-SHA1) through our keybag
// code, against `openssl kdf` doing the same two steps in the same run.
#include "BenchRounds.h"
#include "backup/Keybag.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

// One keybag record: the tag's four bytes, the value's length as a big-endian 32-bit number, then
// the value. The tag must have at least four characters, since exactly four are read.
QByteArray rec(const char* tag, const QByteArray& value)
{
    QByteArray out(tag, 4);
    char len[4];
    qToBigEndian<quint32>(quint32(value.size()), len);
    return out + QByteArray(len, 4) + value;
}

QByteArray be32(quint32 v)
{
    char b[4];
    qToBigEndian<quint32>(v, b);
    // The explicit length keeps zero bytes: 10000 is 00 00 27 10, which would end at its first
    // byte if read as a C string.
    return QByteArray(b, 4);
}

// Runs one PBKDF2 step in a child process and returns the 32 raw bytes, or an empty array when the
// process fails. Password and salt travel as hex because the second step's password is binary.
QByteArray opensslKdf(const char* digest, const QByteArray& pass, const QByteArray& salt, int iter)
{
    QProcess p;
    p.start(QStringLiteral("openssl"),
        { QStringLiteral("kdf"), QStringLiteral("-keylen"), QStringLiteral("32"), QStringLiteral("-kdfopt"),
            QStringLiteral("digest:") + QLatin1String(digest), QStringLiteral("-kdfopt"),
            QStringLiteral("hexpass:") + QString::fromLatin1(pass.toHex()), QStringLiteral("-kdfopt"),
            QStringLiteral("hexsalt:") + QString::fromLatin1(salt.toHex()), QStringLiteral("-kdfopt"),
            QStringLiteral("iter:%1").arg(iter), QStringLiteral("PBKDF2") });
    // No time limit: ten million rounds may outlast QProcess's default of 30 seconds.
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return QByteArray();
    return QByteArray::fromHex(p.readAllStandardOutput().trimmed().replace(':', ""));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int dpic = 10000000;
    const int iter = 10000;
    const QByteArray password("correct horse battery staple");
    const QByteArray salt = QByteArray::fromHex("1f2e3d4c5b6a79880102030405060708090a0b0c");
    const QByteArray dpsl = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4");
    const _KeybagInfo bag
        = parseKeybag(rec("SALT", salt) + rec("ITER", be32(iter)) + rec("DPSL", dpsl) + rec("DPIC", be32(dpic)));

    // Single runs of either side vary by half on a shared machine: the two
    // take turns, the one going first changing every round.
    QByteArray baseline;
    QByteArray ours;
    // Set by a throw in any round and never reset, so one failed derivation fails the whole run.
    bool failed = false;
    const bench::Rounds r = bench::alternate(
        bench::kMinRounds,
        [&] {
            return bench::timed([&] {
                try {
                    ours = deriveKeybagKeyThrow(password, bag);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "derivation failed: %s\n", e.what());
                    failed = true;
                }
            });
        },
        [&] {
            // The inner call runs first: its SHA-256 result, from dpsl and dpic, is the password
            // of the SHA-1 step with salt and iter. The time includes starting two processes.
            return bench::timed(
                [&] { baseline = opensslKdf("SHA1", opensslKdf("SHA256", password, dpsl, dpic), salt, iter); });
        });
    if (failed || baseline.size() != 32) {
        std::fprintf(stderr, "a derivation did not run\n");
        return 1;
    }

    std::printf("keybag key derivation, %d x SHA-256 + %d x SHA-1\n", dpic, iter);
    bench::printTimes("deriveKeybagKeyThrow vs openssl kdf", r, "<= 1.05");
    std::printf("  same key: %s\n", ours == baseline ? "yes" : "NO");
    // A key mismatch fails the run through the exit code, after the times are printed.
    return ours == baseline ? 0 : 1;
}
