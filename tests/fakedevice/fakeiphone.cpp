// Runs the fake iPhone by hand:
//   fakeiphone [--folder DIR] [--afc DIR] [--kik] [--untrusted] [--cloud-backup] [--encrypt] [--other-apps N]
//              [--small-keybag] [--reboot-ms MS] [UDID...]
// then start the application with the printed USBMUXD_SOCKET_ADDRESS. Commands on standard input:
//   attach UDID | detach UDID (or unplug UDID: ends the phone's connections with the event) | untrusted UDID
//   pair accept|pending|denied|locked UDID (what the phone's user answers; an untrusted phone is pending until
//   then, and keeps the answer when it is attached again) | log | quit
//   received UDID: one line per file the phone took in its last restore, "<device path> <size> <sha1>"
//   message CHAT TEXT UDID: Kik on the phone receives TEXT in the chat CHAT (Ann or Bob with --kik); later
//   backups carry it
//   wait UDID: returns once the phone is attached (a phone restarts after a restore it applied, --reboot-ms MS
//   after it went away, 5000 unless told)
//   echo TEXT: prints TEXT (a script knows the commands before it are done)
//   findmy on|off UDID | busy on|off UDID | space BYTES|plenty UDID | error CODE [TEXT] UDID | error 0 UDID
//   (Find My iPhone, a backup already running, the phone's free space, a final ErrorCode of every run)
// Every phone serves AFC (over a temporary folder without --afc), the notification proxy, the installation proxy,
// the sync service and the backup service; its backups are incremental after the first and use a current
// phone's keybag (key derivation of seconds).

#include "tests/fakedevice/DeviceLink.h"
#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/fakedevice/FakeMobileSync.h"
#include "tests/fakedevice/FakeNotificationProxy.h"
#include "tests/support/KikPhone.h"

#include <plist/plist.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

using namespace fakedevice;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString folder;
    QString afcFolder; // the phones' AFC area
    bool kik = false;
    int otherApps = 0;
    bool smallKeybag = false; // the tests' round counts instead of a phone's
    int rebootMs = 5000; // how long a phone takes to restart after a restore
    PhoneSpec base;
    QStringList udids;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--folder") && i + 1 < args.size())
            folder = args.at(++i);
        else if (a == QLatin1String("--afc") && i + 1 < args.size())
            afcFolder = args.at(++i);
        else if (a == QLatin1String("--kik"))
            kik = true;
        else if (a == QLatin1String("--untrusted"))
            base.trusted = false;
        else if (a == QLatin1String("--cloud-backup"))
            base.cloudBackupEnabled = true;
        else if (a == QLatin1String("--encrypt"))
            base.willEncrypt = true;
        else if (a == QLatin1String("--other-apps") && i + 1 < args.size())
            otherApps = args.at(++i).toInt();
        else if (a == QLatin1String("--small-keybag"))
            smallKeybag = true;
        else if (a == QLatin1String("--reboot-ms") && i + 1 < args.size())
            rebootMs = args.at(++i).toInt();
        else
            udids << a;
    }
    if (udids.isEmpty())
        udids << QStringLiteral("00008030-000A1B2C3D4E5F60");

    FakeDevice fake(folder);
    if (!fake.start()) {
        fprintf(stderr, "fakeiphone: %s\n", qPrintable(fake.error()));
        return 1;
    }
    // Every service a phone has, whatever the options.
    QTemporaryDir work;
    if (!work.isValid()) {
        fprintf(stderr, "fakeiphone: %s\n", qPrintable(work.errorString()));
        return 1;
    }
    if (afcFolder.isEmpty()) {
        afcFolder = work.filePath(QStringLiteral("afc"));
        QDir().mkpath(afcFolder);
    }
    FakeAfc afc(afcFolder);
    afc.install(fake);
    FakeNotificationProxy notifications(fake);
    FakeMobileSync sync;
    sync.install(fake);
    FakeInstallationProxy installed(fake);
    installed.setApps(kik ? QList<FakeApp> { KikPhone::kikApp() } : QList<FakeApp>());
    // Icons for the computer's Info.plist: the phone's apps have none to give.
    fake.setServiceHandler(QStringLiteral("com.apple.springboardservices"), [&fake](ServiceConnection& conn) {
        for (;;) {
            PlistHandle msg(conn.readPlist(1024 * 1024));
            if (!msg)
                return;
            fake.reportUnknown(QStringLiteral("springboardservices: ") + plistXml(msg.get()));
        }
    });
    // The backup service answers for the phone the request names. With --kik the phones have Kik with the
    // tests' two chats.
    FakeMobileBackup2 mb2(fake);
    QHash<QString, KikPhone> phones;
    std::mutex phonesMutex;
    const QString backups = work.filePath(QStringLiteral("backups"));
    mb2.setScript({ Mb2Step::then([&](const Mb2Record& rec) -> QList<Mb2Step> {
        std::shared_ptr<BackupPhone> agent;
        {
            std::lock_guard<std::mutex> lock(phonesMutex);
            auto it = phones.find(rec.targetIdentifier);
            if (it != phones.end())
                agent = it->agent();
        }
        if (!agent)
            return { Mb2Step::finalReport(1, QStringLiteral("No such phone (MBErrorDomain/1)")) };
        return agent->answer(rec, backups);
    }) });
    QTextStream out(stdout);
    auto attach = [&](const QString& udid) {
        PhoneSpec spec = base;
        spec.udid = udid;
        {
            std::lock_guard<std::mutex> lock(phonesMutex);
            auto it = phones.find(udid);
            const bool known = it != phones.end();
            if (!known)
                it = phones.insert(udid, KikPhone(udid));
            KikPhone& phone = *it;
            // A phone attached again keeps the backup encryption it has now.
            if (known)
                spec.willEncrypt = phone.agent()->encrypts();
            phone.spec = spec;
            phone.kik = kik ? KikPhone::Kik::Chats : KikPhone::Kik::NotInstalled;
            phone.encrypted = spec.willEncrypt;
            phone.phoneRoundCounts = !smallKeybag;
            phone.otherAppFiles = otherApps;
            // A restore's reboot takes its time.
            phone.agent()->setRebootComeback(rebootMs);
            try {
                phone.backupScriptThrow(backups);
            } catch (const std::exception& e) {
                out << "no backup for " << udid << ": " << e.what() << Qt::endl;
            }
        }
        fake.attach(spec);
    };
    auto agentOf = [&](const QString& udid) {
        std::lock_guard<std::mutex> lock(phonesMutex);
        auto it = phones.find(udid);
        return it == phones.end() ? std::shared_ptr<BackupPhone>() : it->agent();
    };
    for (const QString& u : udids)
        attach(u);
    out << "export USBMUXD_SOCKET_ADDRESS=UNIX:" << fake.socketPath() << Qt::endl;
    if (base.willEncrypt)
        out << "backup password: " << KikPhone::password() << Qt::endl;

    QTextStream in(stdin);
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList w = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (w.isEmpty())
            continue;
        const QString cmd = w.first();
        const QString udid = w.value(w.size() - 1);
        if (cmd == QLatin1String("quit")) {
            break;
        } else if (cmd == QLatin1String("attach") && w.size() == 2) {
            attach(udid);
        } else if ((cmd == QLatin1String("detach") || cmd == QLatin1String("unplug")) && w.size() == 2) {
            fake.detach(udid);
        } else if (cmd == QLatin1String("untrusted") && w.size() == 2) {
            fake.setTrusted(udid, false);
        } else if (cmd == QLatin1String("pair") && w.size() == 3) {
            const QString a = w.at(1);
            fake.setPairAnswer(udid,
                a == QLatin1String("pending")      ? PairAnswer::DialogPending
                    : a == QLatin1String("denied") ? PairAnswer::UserDenied
                    : a == QLatin1String("locked") ? PairAnswer::PasswordProtected
                                                   : PairAnswer::Accept);
        } else if (cmd == QLatin1String("received") && w.size() == 2) {
            const std::shared_ptr<BackupPhone> agent = agentOf(udid);
            if (!agent) {
                out << "no such phone: " << udid << Qt::endl;
                continue;
            }
            for (const BackupPhone::Received& r : agent->received())
                out << r.devicePath << ' ' << r.size << ' ' << r.sha1 << Qt::endl;
        } else if (cmd == QLatin1String("echo")) {
            out << line.mid(5) << Qt::endl;
        } else if ((cmd == QLatin1String("findmy") || cmd == QLatin1String("busy")) && w.size() == 3) {
            const std::shared_ptr<BackupPhone> agent = agentOf(udid);
            const bool on = w.at(1) == QLatin1String("on");
            if (!agent)
                out << "no such phone: " << udid << Qt::endl;
            else if (cmd == QLatin1String("findmy"))
                agent->setFindMyIPhone(on);
            else {
                // The other sync holds the lock the computer's backup client takes, and the backup service
                // refuses.
                agent->setBusy(on);
                afc.setFailure(QStringLiteral("FileLock /com.apple.itunes.lock_sync"),
                    on ? FakeAfc::OpWouldBlock : FakeAfc::Success);
            }
        } else if (cmd == QLatin1String("space") && w.size() == 3) {
            if (const std::shared_ptr<BackupPhone> agent = agentOf(udid))
                agent->setFreeSpace(w.at(1) == QLatin1String("plenty") ? -1 : w.at(1).toLongLong());
            else
                out << "no such phone: " << udid << Qt::endl;
        } else if (cmd == QLatin1String("error") && w.size() >= 3) {
            if (const std::shared_ptr<BackupPhone> agent = agentOf(udid))
                agent->setFinalError(w.at(1).toULongLong(), w.mid(2, w.size() - 3).join(QLatin1Char(' ')));
            else
                out << "no such phone: " << udid << Qt::endl;
        } else if (cmd == QLatin1String("message") && w.size() >= 4) {
            // Kik on the phone receives a message, which its next backup carries.
            std::lock_guard<std::mutex> lock(phonesMutex);
            auto it = phones.find(udid);
            if (it == phones.end()) {
                out << "no such phone: " << udid << Qt::endl;
                continue;
            }
            try {
                it->addMessageThrow(w.at(1), w.mid(2, w.size() - 3).join(QLatin1Char(' ')));
            } catch (const std::exception& e) {
                out << "no message: " << e.what() << Qt::endl;
            }
        } else if (cmd == QLatin1String("wait") && w.size() == 2) {
            // Until the phone is attached (back from a restart), at most a minute.
            QElapsedTimer waited;
            waited.start();
            while (!fake.isAttached(udid) && waited.elapsed() < 60000)
                QThread::msleep(20);
            out << (fake.isAttached(udid) ? "attached " : "not attached ") << udid << Qt::endl;
        } else if (cmd == QLatin1String("log")) {
            for (const QString& e : fake.log())
                out << e << Qt::endl;
        } else {
            out << "unknown command: " << line << Qt::endl;
        }
    }
    fake.stop();
    return fake.unknownRequests().isEmpty() ? 0 : 2;
}
