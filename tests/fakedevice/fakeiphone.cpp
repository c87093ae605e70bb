// Runs the fake iPhone by hand:
//   fakeiphone [--folder DIR] [--afc DIR] [--untrusted] [--cloud-backup] [--encrypt] [UDID...]
// then start the application with the printed USBMUXD_SOCKET_ADDRESS. Commands on standard input:
//   attach UDID | detach UDID | untrusted UDID | pair accept|pending|denied|locked UDID | log | quit

#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace fakedevice;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString folder;
    QString afcFolder; // the phones' AFC area
    PhoneSpec base;
    QStringList udids;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--folder") && i + 1 < args.size())
            folder = args.at(++i);
        else if (a == QLatin1String("--afc") && i + 1 < args.size())
            afcFolder = args.at(++i);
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
    for (const QString& u : udids) {
        PhoneSpec spec = base;
        spec.udid = u;
        fake.attach(spec);
    }
    QTextStream out(stdout);
    out << "export USBMUXD_SOCKET_ADDRESS=UNIX:" << fake.socketPath() << Qt::endl;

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
            PhoneSpec spec = base;
            spec.udid = udid;
            fake.attach(spec);
        } else if (cmd == QLatin1String("detach") && w.size() == 2) {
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
