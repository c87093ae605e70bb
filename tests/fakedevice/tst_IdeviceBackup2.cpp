// libimobiledevice's own backup client, idevicebackup2, against the fakeiphone program: what a phone gives it in
// a backup, a repeat backup, a restore (plain and encrypted) and the failures phones report.

#include "tests/support/BackupFixture.h"
#include "tests/support/TestTools.h"

#include <plist/plist.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kUdid = QStringLiteral("00008030-000A1B2C3D4E5F60");
const QString kPassword = QStringLiteral("fixture-password");

// One fakeiphone process, driven through its standard input.
class FakeIPhone
{
public:
    ~FakeIPhone()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.write("quit\n");
            if (!m_proc.waitForFinished(30000))
                m_proc.kill();
        }
    }

    bool start(const QStringList& args)
    {
        m_proc.setProgram(QStringLiteral(FAKEIPHONE_PATH));
        m_proc.setArguments(args + QStringList { kUdid });
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        if (!m_proc.waitForStarted(30000))
            return false;
        const QString line = readLineStartingWith(QStringLiteral("export USBMUXD_SOCKET_ADDRESS="));
        m_address = line.section(QLatin1Char('='), 1);
        command(QString()); // past the rest of the start-up lines
        return !m_address.isEmpty();
    }
    QString address() const { return m_address; }

    // Runs a command and returns what it printed: the echo after it marks its end.
    QStringList command(const QString& line)
    {
        m_proc.write((line + QStringLiteral("\necho end of command\n")).toUtf8());
        QStringList lines;
        for (;;) {
            const QString l = readLine();
            if (l.isNull() || l == QLatin1String("end of command"))
                return lines;
            lines << l;
        }
    }
    QStringList received() { return command(QStringLiteral("received ") + kUdid); }
    QString errors() { return QString::fromUtf8(m_proc.readAllStandardError()); }

private:
    QString readLine()
    {
        while (!m_proc.canReadLine()) {
            if (m_proc.state() == QProcess::NotRunning || !m_proc.waitForReadyRead(60000))
                return m_proc.canReadLine() ? QString::fromUtf8(m_proc.readLine()).trimmed() : QString();
        }
        return QString::fromUtf8(m_proc.readLine()).trimmed();
    }
    QString readLineStartingWith(const QString& prefix)
    {
        for (;;) {
            const QString l = readLine();
            if (l.isNull() || l.startsWith(prefix))
                return l;
        }
    }

    QProcess m_proc;
    QString m_address;
};

// An owned libplist dictionary read from bytes or a file.
struct PlistNode
{
    plist_t node = nullptr;
    PlistNode() = default;
    PlistNode(const PlistNode&) = delete;
    PlistNode& operator=(const PlistNode&) = delete;
    ~PlistNode();
    bool read(const QByteArray& bytes);
    bool readFile(const QString& path);
};

struct Run
{
    int exitCode = -1;
    QString output;
};

Run idevicebackup2(const QString& address, const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), address);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("idevicebackup2"), args);
    Run r;
    if (!p.waitForStarted(30000) || !p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        r.output = QStringLiteral("idevicebackup2 did not run to its end: ") + QString::fromUtf8(p.readAll());
        return r;
    }
    r.exitCode = p.exitCode();
    r.output = QString::fromUtf8(p.readAll()).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return r;
}

// "<size> <sha1>" of every data file of a backup folder (the two-level "xx/<file id>" files).
QStringList dataFilesOf(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).dir().dirName().size() != 2)
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return { QStringLiteral("cannot read ") + path };
        const QByteArray data = f.readAll();
        files << QStringLiteral("%1 %2")
                     .arg(data.size())
                     .arg(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex()));
    }
    files.sort();
    return files;
}

// The "<size> <sha1>" part of the phone's received lines.
QStringList sizesAndDigests(const QStringList& received)
{
    QStringList r;
    for (const QString& line : received)
        r << line.section(QLatin1Char(' '), -2);
    r.sort();
    return r;
}

PlistNode::~PlistNode()
{
    if (node)
        plist_free(node);
}

bool PlistNode::read(const QByteArray& bytes)
{
    if (node)
        plist_free(node);
    node = nullptr;
    if (!bytes.isEmpty())
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &node);
    return node && plist_get_node_type(node) == PLIST_DICT;
}

bool PlistNode::readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && read(f.readAll());
}

// A string, or a date as seconds since 2001, of a dictionary; "<missing>" when it is not there.
QString valueIn(plist_t dict, const QString& key)
{
    plist_t v = dict ? plist_dict_get_item(dict, key.toUtf8().constData()) : nullptr;
    if (v && plist_get_node_type(v) == PLIST_STRING) {
        char* s = nullptr;
        plist_get_string_val(v, &s);
        const QString r = QString::fromUtf8(s);
        free(s);
        return r;
    }
    if (v && plist_get_node_type(v) == PLIST_DATE) {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(v, &sec, &usec);
        return QStringLiteral("date %1").arg(sec);
    }
    return QStringLiteral("<missing>");
}

} // namespace

class tst_IdeviceBackup2 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void backupTwiceAndRestore_data();
    void backupTwiceAndRestore();
    void dataMovesOn();
    void passwordsInfoAndList();
    void passwordKeptAcrossCommands();
    void restoreAddsAndRemoves();
    void phoneRefuses_data();
    void phoneRefuses();
    void oneStory_data();
    void oneStory();

private:
    // One phone's values as three clients nobody here wrote see them: lockdown (ideviceinfo), and the backup that
    // idevicebackup2 received: the phone's Manifest.plist and Status.plist, and the Info.plist idevicebackup2 wrote
    // from lockdown. Made once, for every row of oneStory.
    struct Story
    {
        QString error;
        PlistNode lockdown;
        QString itunesVersion; // of lockdown's domain com.apple.mobile.iTunes
        PlistNode manifest;
        PlistNode status;
        PlistNode info;
    };
    const Story& story();
    std::unique_ptr<Story> m_story;
    std::unique_ptr<QTemporaryDir> m_storyDir;
};

void tst_IdeviceBackup2::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("idevicebackup2")).isEmpty(),
        "idevicebackup2 is missing: scripts/install-deps.sh installs libimobiledevice-utils");
}

void tst_IdeviceBackup2::backupTwiceAndRestore_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void tst_IdeviceBackup2::backupTwiceAndRestore()
{
    QFETCH(bool, encrypted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString backups = dir.filePath(QStringLiteral("backups"));
    QVERIFY(QDir().mkpath(backups));
    FakeIPhone phone;
    QStringList args { QStringLiteral("--kik"), QStringLiteral("--small-keybag"), QStringLiteral("--other-apps"),
        QStringLiteral("3"), QStringLiteral("--reboot-ms"), QStringLiteral("300") };
    if (encrypted)
        args << QStringLiteral("--encrypt");
    QVERIFY(phone.start(args));

    // The first backup is full: the phone finds no backup of its own on the computer.
    Run first = idevicebackup2(phone.address(), { QStringLiteral("backup"), backups });
    QVERIFY2(
        first.exitCode == 0 && first.output.contains(QStringLiteral("Backup Successful.")), qPrintable(first.output));
    QVERIFY2(first.output.contains(QStringLiteral("Received 12 files from device.")), qPrintable(first.output));
    const QString folder = QDir(backups).filePath(kUdid);
    for (const char* name : { "Info.plist", "Manifest.plist", "Manifest.db", "Status.plist" })
        QVERIFY2(QFile::exists(QDir(folder).filePath(QLatin1String(name))), name);
    QVERIFY2(!QDir(folder).exists(QStringLiteral("Snapshot")), "the snapshot folder stays after the backup");
    const QStringList data = dataFilesOf(folder);
    // Kik's 5 (its store with the WAL and shared memory beside it), the home-domain preferences, 3 of another app.
    QCOMPARE(data.size(), 9);

    // The second asks for the first's Status.plist and Manifest.db and sends only what is new: the manifest
    // files and the status.
    Run second = idevicebackup2(phone.address(), { QStringLiteral("backup"), backups });
    QVERIFY2(second.exitCode == 0 && second.output.contains(QStringLiteral("Backup Successful.")),
        qPrintable(second.output));
    QVERIFY2(second.output.contains(QStringLiteral("Sending '%1/Status.plist'").arg(kUdid)), qPrintable(second.output));
    QVERIFY2(second.output.contains(QStringLiteral("Sending '%1/Manifest.db'").arg(kUdid)), qPrintable(second.output));
    QVERIFY2(second.output.contains(QStringLiteral("Received 3 files from device.")), qPrintable(second.output));
    QCOMPARE(dataFilesOf(folder), data);

    // A restore: the phone asks for every file of the backup and keeps it.
    QStringList restore { QStringLiteral("restore") };
    if (encrypted)
        restore << QStringLiteral("--password") << kPassword;
    restore << backups;
    Run restored = idevicebackup2(phone.address(), restore);
    QVERIFY2(restored.exitCode == 0 && restored.output.contains(QStringLiteral("Restore Successful.")),
        qPrintable(restored.output));
    const QStringList got = phone.received();
    QCOMPARE(sizesAndDigests(got), data);
    QVERIFY2(got.filter(QStringLiteral("/cores/private/c1/kik.sqlite ")).size() == 1,
        qPrintable(got.join(QLatin1Char('\n'))));
    // Having applied it, the phone restarts: it goes away and comes back.
    QVERIFY2(restored.output.contains(QStringLiteral("The device should reboot now.")), qPrintable(restored.output));
    // The phone goes once the computer has closed the link, on the fake's own thread: idevicebackup2 may have
    // ended a moment before.
    QTRY_VERIFY_WITH_TIMEOUT(phone.command(QStringLiteral("log")).contains(QStringLiteral("reboot ") + kUdid), 10000);
    QCOMPARE(phone.command(QStringLiteral("wait ") + kUdid), QStringList { QStringLiteral("attached ") + kUdid });

    if (encrypted) {
        // A wrong password: the phone cannot unlock the backup's keybag and keeps nothing.
        Run wrong = idevicebackup2(phone.address(),
            { QStringLiteral("restore"), QStringLiteral("--password"), QStringLiteral("not-it"), backups });
        QVERIFY2(wrong.output.contains(QStringLiteral("ErrorCode 207: Invalid password")), qPrintable(wrong.output));
        QVERIFY2(wrong.output.contains(QStringLiteral("Restore Failed")), qPrintable(wrong.output));
        QVERIFY(wrong.exitCode != 0);
        QCOMPARE(phone.received(), QStringList());
    }
    const QString errors = phone.errors();
    QVERIFY2(!errors.contains(QStringLiteral("unknown")), qPrintable(errors));
}

void tst_IdeviceBackup2::dataMovesOn()
{
    // The phone receives a message between two backups: the second sends what Kik's store changed with it (its
    // WAL and shared memory, as Kik keeps it), and only that. A full backup asked for once holds for that backup
    // alone.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeIPhone phone;
    QVERIFY(phone.start({ QStringLiteral("--kik") }));
    const QString folder = QDir(dir.path()).filePath(kUdid);
    // The messages of Kik's store in the backup, as the sqlite3 shell reads it with its WAL.
    auto store = [&] {
        return TestTools::sqlite3LinesOfBackup(folder, QStringLiteral("AppDomainGroup-group.com.kik.chat"),
            QStringLiteral("cores/private/c1/kik.sqlite"),
            QStringLiteral("select ZBODY from ZKIKMESSAGE order by Z_PK;"));
    };
    auto backup = [&](const QStringList& options, const QString& received) {
        const Run run = idevicebackup2(
            phone.address(), QStringList { QStringLiteral("backup") } + options + QStringList { dir.path() });
        QVERIFY2(
            run.exitCode == 0 && run.output.contains(QStringLiteral("Backup Successful.")), qPrintable(run.output));
        QVERIFY2(run.output.contains(received), qPrintable(received + QStringLiteral("\n") + run.output));
    };

    backup({}, QStringLiteral("Received 9 files from device."));
    if (QTest::currentTestFailed())
        return;
    const QStringList before = store();
    QCOMPARE(before,
        (QStringList { QStringLiteral("hi from Ann"), QStringLiteral("hello Ann"), QStringLiteral("Bob here") }));
    QCOMPARE(phone.command(QStringLiteral("message Ann a new one from Ann ") + kUdid), QStringList());
    QCOMPARE(phone.command(QStringLiteral("message Nobody hi ") + kUdid).size(), 1);
    // The manifest files, the store's WAL and shared memory, and the status.
    backup({}, QStringLiteral("Received 5 files from device."));
    if (QTest::currentTestFailed())
        return;
    const QStringList after = store();
    QCOMPARE(after, QStringList(before) << QStringLiteral("a new one from Ann"));

    // All of it once, then only what changed again.
    backup({ QStringLiteral("--full") }, QStringLiteral("Received 9 files from device."));
    backup({}, QStringLiteral("Received 3 files from device."));
    QCOMPARE(store(), after);
    const QString errors = phone.errors();
    QVERIFY2(!errors.contains(QStringLiteral("unknown")), qPrintable(errors));
}

void tst_IdeviceBackup2::passwordsInfoAndList()
{
    // The backup password is changed, turned off and on again as on a phone (lockdown's WillEncrypt follows, and
    // the next backup and restore use the new one); info and list fail as on phones since iOS 10.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeIPhone phone;
    QVERIFY(phone.start({ QStringLiteral("--kik"), QStringLiteral("--encrypt"), QStringLiteral("--small-keybag"),
        QStringLiteral("--reboot-ms"), QStringLiteral("300") }));
    auto run = [&](const QStringList& args, const QString& expected) {
        const Run r = idevicebackup2(phone.address(), args + QStringList { dir.path() });
        QVERIFY2(r.output.contains(expected), qPrintable(expected + QStringLiteral("\n") + r.output));
    };
    auto willEncrypt = [&] {
        QProcess info;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), phone.address());
        info.setProcessEnvironment(env);
        info.start(QStringLiteral("ideviceinfo"),
            { QStringLiteral("-q"), QStringLiteral("com.apple.mobile.backup"), QStringLiteral("-k"),
                QStringLiteral("WillEncrypt") });
        info.waitForFinished(60000);
        return QString::fromUtf8(info.readAllStandardOutput()).trimmed();
    };
    QCOMPARE(willEncrypt(), QStringLiteral("true"));
    run({ QStringLiteral("encryption"), QStringLiteral("on"), QStringLiteral("x") },
        QStringLiteral("ERROR: Backup encryption is already enabled. Aborting."));
    run({ QStringLiteral("changepw"), QStringLiteral("wrong"), QStringLiteral("second") },
        QStringLiteral("Could not change backup encryption password."));
    run({ QStringLiteral("changepw"), kPassword, QStringLiteral("second") },
        QStringLiteral("Backup encryption password has been changed successfully."));
    run({ QStringLiteral("encryption"), QStringLiteral("off"), kPassword },
        QStringLiteral("Could not disable backup encryption."));
    run({ QStringLiteral("encryption"), QStringLiteral("off"), QStringLiteral("second") },
        QStringLiteral("Backup encryption has been disabled successfully."));
    QCOMPARE(willEncrypt(), QStringLiteral("false"));
    run({ QStringLiteral("backup") }, QStringLiteral("Backup will be unencrypted."));
    run({ QStringLiteral("info") }, QStringLiteral("ERROR: Could not receive from mobilebackup2"));
    run({ QStringLiteral("encryption"), QStringLiteral("on"), QStringLiteral("third") },
        QStringLiteral("Backup encryption has been enabled successfully."));
    QCOMPARE(willEncrypt(), QStringLiteral("true"));
    run({ QStringLiteral("backup") }, QStringLiteral("Backup Successful."));
    run({ QStringLiteral("list") },
        QStringLiteral("ErrorCode 205: Error reading backup database (MBErrorDomain/205)."));
    run({ QStringLiteral("info") }, QStringLiteral("ErrorCode 207: Invalid password when restoring encrypted backup"));
    run({ QStringLiteral("restore"), QStringLiteral("--password"), QStringLiteral("third") },
        QStringLiteral("Restore Successful."));
    QVERIFY(!phone.received().isEmpty());
    const QString errors = phone.errors();
    QVERIFY2(!errors.contains(QStringLiteral("unknown")), qPrintable(errors));
}

void tst_IdeviceBackup2::passwordKeptAcrossCommands()
{
    // The password and the encryption that the phone's own backup service set stay the phone's while it receives
    // messages and is attached again: its backups and restores go on with them.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeIPhone phone;
    QVERIFY(phone.start({ QStringLiteral("--kik"), QStringLiteral("--encrypt"), QStringLiteral("--small-keybag"),
        QStringLiteral("--reboot-ms"), QStringLiteral("300") }));
    auto run = [&](const QStringList& args, const QString& expected) {
        const Run r = idevicebackup2(phone.address(), args + QStringList { dir.path() });
        QVERIFY2(r.output.contains(expected), qPrintable(expected + QStringLiteral("\n") + r.output));
    };
    auto encryptedBackup = [&] {
        PlistNode manifest;
        if (!manifest.readFile(QDir(dir.path()).filePath(kUdid + QStringLiteral("/Manifest.plist"))))
            return QStringLiteral("no Manifest.plist");
        plist_t v = plist_dict_get_item(manifest.node, "IsEncrypted");
        uint8_t on = 0;
        if (!v || plist_get_node_type(v) != PLIST_BOOLEAN)
            return QStringLiteral("no IsEncrypted");
        plist_get_bool_val(v, &on);
        return on ? QStringLiteral("encrypted") : QStringLiteral("plain");
    };
    // What the phone is told besides: a message, an attach of the phone again.
    auto commands = [&](const QString& body) {
        QCOMPARE(phone.command(QStringLiteral("message Ann %1 ").arg(body) + kUdid), QStringList());
        QCOMPARE(phone.command(QStringLiteral("attach ") + kUdid), QStringList());
    };

    run({ QStringLiteral("changepw"), kPassword, QStringLiteral("second") },
        QStringLiteral("Backup encryption password has been changed successfully."));
    commands(QStringLiteral("after the change"));
    if (QTest::currentTestFailed())
        return;
    run({ QStringLiteral("backup") }, QStringLiteral("Backup Successful."));
    QCOMPARE(encryptedBackup(), QStringLiteral("encrypted"));
    run({ QStringLiteral("restore"), QStringLiteral("--password"), kPassword, QStringLiteral("--no-reboot") },
        QStringLiteral("ErrorCode 207: Invalid password"));
    run({ QStringLiteral("restore"), QStringLiteral("--password"), QStringLiteral("second"),
            QStringLiteral("--no-reboot") },
        QStringLiteral("Restore Successful."));
    QVERIFY(!phone.received().isEmpty());

    run({ QStringLiteral("encryption"), QStringLiteral("off"), QStringLiteral("second") },
        QStringLiteral("Backup encryption has been disabled successfully."));
    commands(QStringLiteral("after encryption went off"));
    if (QTest::currentTestFailed())
        return;
    run({ QStringLiteral("backup") }, QStringLiteral("Backup will be unencrypted."));
    QCOMPARE(encryptedBackup(), QStringLiteral("plain"));
    const QString errors = phone.errors();
    QVERIFY2(!errors.contains(QStringLiteral("unknown")), qPrintable(errors));
}

void tst_IdeviceBackup2::restoreAddsAndRemoves()
{
    // A restore brings a file the phone did not hold, and its later backups carry it. A file of a domain the
    // restore names that it does not carry stays on the phone, unless the restore says to remove such files.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeIPhone phone;
    QVERIFY(phone.start({ QStringLiteral("--kik"), QStringLiteral("--reboot-ms"), QStringLiteral("300") }));
    auto run = [&](const QStringList& args, const QString& expected) {
        const Run r = idevicebackup2(phone.address(), args + QStringList { dir.path() });
        QVERIFY2(r.output.contains(expected), qPrintable(expected + QStringLiteral("\n") + r.output));
    };
    const QString folder = QDir(dir.path()).filePath(kUdid);
    const QString manifest = QDir(folder).filePath(QStringLiteral("Manifest.db"));
    const QString app = QStringLiteral("AppDomain-com.kik.chat");
    auto idOf = [&app](const QString& path) { return BackupFixture::fileId(app, path); };
    auto appFiles = [&] {
        return TestTools::sqlite3Lines(manifest,
            QStringLiteral("select relativePath from Files where domain='%1' and flags=1 order by 1;").arg(app));
    };
    run({ QStringLiteral("backup") }, QStringLiteral("Backup Successful."));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(appFiles(), QStringList { QStringLiteral("Documents/app-note.txt") });

    // The computer's backup gains a file and loses the note.
    const QString note = idOf(QStringLiteral("Documents/app-note.txt"));
    const QString added = idOf(QStringLiteral("Documents/added.txt"));
    QVERIFY(TestTools::writeFile(QDir(folder).filePath(added.left(2) + QLatin1Char('/') + added), "added"));
    TestTools::sqlite3Lines(manifest,
        QStringLiteral("insert into Files select '%1', domain, 'Documents/added.txt', flags, file from Files where "
                       "fileID='%2'; delete from Files where fileID='%2';")
            .arg(added, note));
    QCOMPARE(appFiles(), QStringList { QStringLiteral("Documents/added.txt") });

    run({ QStringLiteral("restore"), QStringLiteral("--no-reboot") }, QStringLiteral("Restore Successful."));
    run({ QStringLiteral("backup") }, QStringLiteral("Backup Successful."));
    QCOMPARE(
        appFiles(), (QStringList { QStringLiteral("Documents/added.txt"), QStringLiteral("Documents/app-note.txt") }));
    QCOMPARE(TestTools::readFile(QDir(folder).filePath(added.left(2) + QLatin1Char('/') + added)), QByteArray("added"));

    TestTools::sqlite3Lines(manifest, QStringLiteral("delete from Files where fileID='%1';").arg(note));
    run({ QStringLiteral("restore"), QStringLiteral("--no-reboot"), QStringLiteral("--remove") },
        QStringLiteral("Restore Successful."));
    run({ QStringLiteral("backup") }, QStringLiteral("Backup Successful."));
    QCOMPARE(appFiles(), QStringList { QStringLiteral("Documents/added.txt") });
    const QString errors = phone.errors();
    QVERIFY2(!errors.contains(QStringLiteral("unknown")), qPrintable(errors));
}

void tst_IdeviceBackup2::phoneRefuses_data()
{
    QTest::addColumn<QString>("setting"); // the fakeiphone command, before the UDID
    QTest::addColumn<bool>("restore"); // the refused run is a restore (else a backup)
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("outcome"); // idevicebackup2's last word; empty: it left before the run

    QTest::newRow("Find My iPhone on") << QStringLiteral("findmy on") << true
                                       << QStringLiteral("ErrorCode 211: Find My iPhone must be disabled")
                                       << QStringLiteral("Restore Failed (Error Code 211).");
    QTest::newRow("too little space on the phone")
        << QStringLiteral("space 1000") << true << QStringLiteral("ErrorCode 105: Insufficient free disk space")
        << QStringLiteral("Restore Failed (Error Code 105).");
    // idevicebackup2 tries to take the sync lock for ten seconds, then gives up before asking the backup service.
    QTest::newRow("a backup already running")
        << QStringLiteral("busy on") << false << QStringLiteral("ERROR: timeout while locking for sync") << QString();
    QTest::newRow("a final error") << QStringLiteral("error 212 Unable to backup until Setup is finished") << false
                                   << QStringLiteral("ErrorCode 212: Unable to backup until Setup is finished")
                                   << QStringLiteral("Backup Failed (Error Code 212).");
}

void tst_IdeviceBackup2::phoneRefuses()
{
    QFETCH(QString, setting);
    QFETCH(bool, restore);
    QFETCH(QString, error);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeIPhone phone;
    QVERIFY(phone.start({ QStringLiteral("--kik") }));
    if (restore) {
        Run made = idevicebackup2(phone.address(), { QStringLiteral("backup"), dir.path() });
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));
    }
    phone.command(setting + QLatin1Char(' ') + kUdid);
    Run refused = idevicebackup2(
        phone.address(), { restore ? QStringLiteral("restore") : QStringLiteral("backup"), dir.path() });
    QVERIFY2(refused.output.contains(error), qPrintable(refused.output));
    if (!outcome.isEmpty())
        QVERIFY2(refused.output.contains(outcome), qPrintable(refused.output));
    QVERIFY2(!refused.output.contains(QStringLiteral("Successful")), qPrintable(refused.output));
    QVERIFY(refused.exitCode != 0);
    QCOMPARE(phone.received(), QStringList());
}

const tst_IdeviceBackup2::Story& tst_IdeviceBackup2::story()
{
    if (m_story)
        return *m_story;
    m_story = std::make_unique<Story>();
    m_storyDir = std::make_unique<QTemporaryDir>();
    Story& st = *m_story;
    FakeIPhone phone;
    if (!phone.start({ QStringLiteral("--kik") })) {
        st.error = QStringLiteral("fakeiphone did not start");
        return st;
    }
    QProcess info;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), phone.address());
    info.setProcessEnvironment(env);
    info.start(QStringLiteral("ideviceinfo"), { QStringLiteral("-x"), QStringLiteral("-u"), kUdid });
    if (!info.waitForFinished(60000) || info.exitCode() != 0 || !st.lockdown.read(info.readAllStandardOutput())) {
        st.error = QStringLiteral("ideviceinfo -x gave no values: ") + QString::fromUtf8(info.readAllStandardError());
        return st;
    }
    info.start(QStringLiteral("ideviceinfo"),
        { QStringLiteral("-q"), QStringLiteral("com.apple.mobile.iTunes"), QStringLiteral("-k"),
            QStringLiteral("MinITunesVersion") });
    if (info.waitForFinished(60000) && info.exitCode() == 0)
        st.itunesVersion = QString::fromUtf8(info.readAllStandardOutput()).trimmed();
    const Run made = idevicebackup2(phone.address(), { QStringLiteral("backup"), m_storyDir->path() });
    if (made.exitCode != 0) {
        st.error = made.output;
        return st;
    }
    const QDir folder(QDir(m_storyDir->path()).filePath(kUdid));
    if (!st.manifest.readFile(folder.filePath(QStringLiteral("Manifest.plist")))
        || !st.status.readFile(folder.filePath(QStringLiteral("Status.plist")))
        || !st.info.readFile(folder.filePath(QStringLiteral("Info.plist"))))
        st.error = QStringLiteral("the backup lacks a readable Manifest.plist, Status.plist or Info.plist");
    return st;
}

void tst_IdeviceBackup2::oneStory_data()
{
    // A key of lockdown (DOMAIN/KEY outside its own dictionary), the key of the Manifest.plist's Lockdown
    // dictionary (none: not there) and the key of Info.plist that carry the same value.
    QTest::addColumn<QString>("lockdownKey");
    QTest::addColumn<QString>("manifestKey");
    QTest::addColumn<QString>("infoKey");
    QTest::newRow("name") << "DeviceName"
                          << "DeviceName"
                          << "Device Name";
    QTest::newRow("model") << "ProductType"
                           << "ProductType"
                           << "Product Type";
    QTest::newRow("iOS version") << "ProductVersion"
                                 << "ProductVersion"
                                 << "Product Version";
    QTest::newRow("build") << "BuildVersion"
                           << "BuildVersion"
                           << "Build Version";
    QTest::newRow("serial number") << "SerialNumber"
                                   << "SerialNumber"
                                   << "Serial Number";
    QTest::newRow("UDID") << "UniqueDeviceID"
                          << "UniqueDeviceID"
                          << "Target Identifier";
    // Read by idevicebackup2 from the phone's iTunes domain; not in the manifest.
    QTest::newRow("iTunes version") << "com.apple.mobile.iTunes/MinITunesVersion" << QString() << "iTunes Version";
}

void tst_IdeviceBackup2::oneStory()
{
    QFETCH(QString, lockdownKey);
    QFETCH(QString, manifestKey);
    QFETCH(QString, infoKey);
    const Story& st = story();
    QVERIFY2(st.error.isEmpty(), qPrintable(st.error));
    const QString phoneSays
        = lockdownKey.contains(QLatin1Char('/')) ? st.itunesVersion : valueIn(st.lockdown.node, lockdownKey);
    QVERIFY2(phoneSays != QLatin1String("<missing>") && !phoneSays.isEmpty(), qPrintable(lockdownKey));
    if (!manifestKey.isEmpty())
        QCOMPARE(valueIn(plist_dict_get_item(st.manifest.node, "Lockdown"), manifestKey), phoneSays);
    QCOMPARE(valueIn(st.info.node, infoKey), phoneSays);
    // The backup is of this moment: Manifest.plist and Status.plist carry the one date.
    const QString date = valueIn(st.manifest.node, QStringLiteral("Date"));
    QVERIFY2(date.startsWith(QLatin1String("date ")), qPrintable(date));
    QCOMPARE(valueIn(st.status.node, QStringLiteral("Date")), date);
}

QTEST_GUILESS_MAIN(tst_IdeviceBackup2)
#include "tst_IdeviceBackup2.moc"
