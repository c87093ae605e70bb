#pragma once

// The fake iPhone of the backup-service benchmarks: a phone whose backup
// service plays a script of uploads, and idevicebackup2 through the same fake
// as the baseline.

#include "BenchRounds.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/fakedevice/FakeMobileBackup2.h"
#include "tests/fakedevice/FakeNotificationProxy.h"
#include "tests/support/BackupFixture.h"

#include <plist/plist.h>

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

namespace benchphone {

const QString kUdid = QStringLiteral("00008101-000E2D4C3B2A1900");

inline void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// Runs idevicebackup2 on the phone to its end.
inline void runTool(const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("idevicebackup2"), QStringList { QStringLiteral("-u"), kUdid } + args);
    if (!p.waitForStarted() || !p.waitForFinished(timeoutMs))
        throw std::runtime_error("idevicebackup2 did not run");
    (void)p.readAll();
}

// An empty folder at dir.
inline void fresh(const QString& dir)
{
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
}

// The fake with the phone's backup service (which keeps no file bytes) and
// its notification service; the services named unavailable answer
// "InvalidService". attach() once every service is set up.
struct Phone
{
    fakedevice::FakeDevice fake;
    std::unique_ptr<fakedevice::FakeMobileBackup2> mb2;
    std::unique_ptr<fakedevice::FakeNotificationProxy> np;

    Phone(const QString& dir, std::initializer_list<const char*> unavailable)
        : fake(dir)
    {
        check(fake.start(), "fake device did not start");
        fake.exportAddress();
        mb2 = std::make_unique<fakedevice::FakeMobileBackup2>(fake);
        mb2->setKeepBytes(false);
        np = std::make_unique<fakedevice::FakeNotificationProxy>(fake);
        for (const char* service : unavailable)
            fake.setServiceError(QString::fromLatin1(service), QStringLiteral("InvalidService"));
    }

    void attach()
    {
        fakedevice::PhoneSpec spec;
        spec.udid = kUdid;
        fake.attach(spec);
    }
};

// A file of the phone: its path there, and the HomeDomain path its backup
// name is made from.
struct PhoneFile
{
    QString devicePath;
    QString homePath;
};

// A backup run that pushes files: a folder for each name prefix, one upload
// of every file (all with the same bytes), the final report.
struct BackupScript
{
    QList<fakedevice::Mb2UploadFile> uploads;
    QList<fakedevice::Mb2Step> steps;
    QSet<QString> folders; // the name prefixes
};

inline BackupScript backupScript(int files, const QByteArray& data, const std::function<PhoneFile(int)>& file)
{
    using fakedevice::Mb2Step;
    BackupScript s;
    s.steps.append(Mb2Step::msg("DLMessageGetFreeDiskSpace", {}));
    for (int i = 0; i < files; ++i) {
        const PhoneFile pf = file(i);
        const QString id = BackupFixture::fileId(QStringLiteral("HomeDomain"), pf.homePath);
        fakedevice::Mb2UploadFile f;
        f.devicePath = pf.devicePath;
        f.backupPath = kUdid + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id;
        f.data = data;
        s.uploads.append(f);
        if (!s.folders.contains(id.left(2))) {
            s.folders.insert(id.left(2));
            s.steps.append(Mb2Step::msg(
                "DLMessageCreateDirectory", { plist_new_string((kUdid + QLatin1Char('/') + id.left(2)).toUtf8()) }));
        }
    }
    s.steps.append(Mb2Step::upload(s.uploads, quint64(files) * quint64(data.size()), 10));
    s.steps.append(Mb2Step::finalReport(0));
    return s;
}

// One baseline round: idevicebackup2 "backup" of the script into an empty
// root; the time it took.
inline double toolBackup(Phone& phone, const QList<fakedevice::Mb2Step>& script, const QString& root, int timeoutMs)
{
    fresh(root);
    phone.mb2->setScript(script);
    phone.mb2->clearRecord();
    const double t = bench::timed([&] { runTool({ QStringLiteral("backup"), root }, timeoutMs); });
    phone.mb2->waitIdle(60000);
    check(phone.mb2->record().scriptDone, "idevicebackup2 did not finish the backup script");
    return t;
}

} // namespace benchphone
