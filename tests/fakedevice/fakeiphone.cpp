// Runs the fake iPhone by hand:
//   fakeiphone [--folder DIR] [--afc DIR] [--kik] [--untrusted] [--cloud-backup] [--encrypt] [UDID...]
// then start the application with the printed USBMUXD_SOCKET_ADDRESS. Commands on standard input:
//   attach UDID | detach UDID (or unplug UDID: ends the phone's connections with the event) | untrusted UDID | pair accept|pending|denied|locked UDID | log | quit

#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeInstallationProxy.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/support/KikPhone.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

using namespace fakedevice;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString folder;
    QString afcFolder; // the phones' AFC area
    bool kik = false;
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
    std::unique_ptr<FakeAfc> afc;
    if (!afcFolder.isEmpty()) {
        afc = std::make_unique<FakeAfc>(afcFolder);
        afc->install(fake);
    }
    // With --kik the phones have Kik with the tests' two chats. The backup
    // service has one script: the backup of the phone that attached last.
    QTemporaryDir kikBackups;
    std::unique_ptr<FakeMobileBackup2> mb2;
    std::unique_ptr<FakeInstallationProxy> installed;
    if (kik) {
        if (!kikBackups.isValid()) {
            fprintf(stderr, "fakeiphone: %s\n", qPrintable(kikBackups.errorString()));
            return 1;
        }
        mb2 = std::make_unique<FakeMobileBackup2>(fake);
        mb2->setKeepBytes(false);
        installed = std::make_unique<FakeInstallationProxy>(fake);
        installed->setApps({ KikPhone::kikApp() });
    }
    QTextStream out(stdout);
    auto attach = [&](const QString& udid) {
        PhoneSpec spec = base;
        spec.udid = udid;
        if (mb2) {
            KikPhone phone(udid);
            phone.spec = spec;
            phone.encrypted = spec.willEncrypt;
            try {
                mb2->setScript(phone.backupScriptThrow(kikBackups.filePath(udid)));
            } catch (const std::exception& e) {
                out << "no Kik backup for " << udid << ": " << e.what() << Qt::endl;
            }
        }
        fake.attach(spec);
    };
    for (const QString& u : udids)
        attach(u);
    out << "export USBMUXD_SOCKET_ADDRESS=UNIX:" << fake.socketPath() << Qt::endl;
    if (kik && base.willEncrypt)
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
