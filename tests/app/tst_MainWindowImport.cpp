// The import of Kik chats from a backup folder into a local database, driven
// through the modal watcher: fixture backups in the test HOME's default backup
// folder, plain and encrypted.
#include "backup/BackupManifest.h"
#include "chat/KikData.h"
#include "chat/KikDataReleaser.h"
#include "foundation/DayLog.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/ProcessSetup.h"
#include "foundation/Tips.h"
#include "kikapp/IOSLoadKikFromiTunesThread.h"
#include "tests/app/BoxAnswers.h"
#include "tests/app/KikBackupAnswers.h"
#include "tests/app/LocalDbAnswer.h"
#include "tests/app/PipeHold.h"
#include "tests/app/WindowTestTools.h"
#include "tests/support/JobRun.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/PipeWatchdog.h"

#include <QAction>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace WindowTestTools;
using Kind = ModalWatcher::Kind;
using namespace KikBackupAnswers;

namespace {

const char kNoKik[] = "Found no Kik data in your iTunes Backup.";

QStringList bodies(const QString& name)
{
    return TestTools::sqlite3Lines(localDbPath(name), QStringLiteral("select body from kik_message order by body;"));
}

// Writes the phone's backup; returns its password when encrypted.
QString writeBackup(bool encrypted, Content content)
{
    Spec spec;
    spec.encrypted = encrypted;
    spec.layout = encrypted ? BackupFixture::Manifest::Db : BackupFixture::Manifest::Mbdb;
    spec.content = content;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    return made.password;
}

// Holds the copy job before it copies the named file: the job's thread opens
// a pipe of the test's own until the pipe's hold lets it go.
struct CopyHold
{
    CopyHold(const QString& pipe, const QString& file)
    {
        if (::mkfifo(QFile::encodeName(pipe).constData(), 0600) != 0)
            qFatal("mkfifo failed");
        TestSwitches::get().beforeBackupFileCopy = [pipe, file](const QString& name) {
            if (name == file) {
                QFile f(pipe);
                f.open(QIODevice::ReadOnly);
            }
        };
    }
    ~CopyHold() { TestSwitches::get().beforeBackupFileCopy = nullptr; }
};

// The import's mirror of the backup: the copy job's default cache folder.
QString mirrorCache()
{
    BackupManifest m(backupFolder());
    return g_privateTempDirThrow() + QStringLiteral("/vellomarine-itunes_cache/") + m.dirPathMd5();
}

// Whether a progress dialog is on screen.
bool progressFormShown()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QLatin1String("ProgressForm") && top->isVisible())
            return true;
    }
    return false;
}

// The files and folders below path with their kinds and modes ("rel d700",
// "rel f600"), sorted.
QStringList modesBelow(const QString& path)
{
    QStringList out;
    QDirIterator it(
        path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        struct stat st
        {
        };
        ::lstat(QFile::encodeName(entry).constData(), &st);
        out << QDir(path).relativeFilePath(entry)
                + QStringLiteral(" %1%2")
                      .arg(QLatin1String(S_ISDIR(st.st_mode) ? "d" : "f"))
                      .arg(st.st_mode & 07777, 0, 8);
    }
    out.sort();
    return out;
}

} // namespace

class tst_MainWindowImport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void importsUnderDeviceName_data();
    void importsUnderDeviceName();
    void importIntoDatabaseMerges();
    void importTwiceAddsNothing();
    void backupWithoutKik();
    void unreadablePreferencesTold();
    void journalPipeBesideManifest();
    void overlongNameIsCounted();
    void damagedRecordCostsItsFile_data();
    void damagedRecordCostsItsFile();
    void manyDeepRowsRefused();
    void cancelledCopyShowsNoBox_data();
    void cancelledCopyShowsNoBox();
    void linksAsInTheStore();
    void encryptedImportLeavesNoCache_data();
    void encryptedImportLeavesNoCache();
    void importedSetGoesBeforeLoad();
    void importedSetGoesOnJobThread();
    void unfinishedImportKeepsNoNewDatabase_data();
    void unfinishedImportKeepsNoNewDatabase();
    void importedDatabaseIsTheUsersAlone();

private:
    WindowTestTools::FakeWindowEnv env;
};

void tst_MainWindowImport::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_MainWindowImport::cleanupTestCase() { env.stop(); }

void tst_MainWindowImport::init()
{
    clearFolders();
    env.resetSwitches();
}

void tst_MainWindowImport::cleanup()
{
    RESET_AND_VERIFY_BACKUP_ANSWERS(env.resetSwitches());
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

void tst_MainWindowImport::importsUnderDeviceName_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// A wrong password keeps the password dialog open; the right one imports
// every message under the device name + "_Backup", which becomes current.
void tst_MainWindowImport::importsUnderDeviceName()
{
    QFETCH(bool, encrypted);
    const QString password = writeBackup(encrypted, Content::Kik);
    auto w = env.build();

    ModalWatcher watcher;
    QList<QPointer<QWidget>> passwordDialogs;
    LoadItunesBackupDlg::setNextAnswer(0);
    const QString refused = QStringLiteral("Invalid password.");
    if (encrypted) {
        typePassword(watcher, QStringLiteral("wrong"), &passwordDialogs);
        Tips::setNextAnswer(QMessageBox::Ok); // the warning
        // Only once the warning is answered: the dialog is busy with its check before.
        typePassword(watcher, password, &passwordDialogs,
            [refused](const QWidget*) { return Tips::answeredTexts().contains(refused); });
    }
    const QString name = QStringLiteral("Test iPhone_Backup");
    LocalDbSelForm::setNextAnswer(name);
    Tips::setNextAnswer(QMessageBox::Ok); // the backup job's success box
    w->actImportiTunes->trigger(); // the File menu's entry
    VERIFY_WATCHER_DONE(watcher);

    QStringList expected;
    if (encrypted) {
        expected << refused;
        QCOMPARE(passwordDialogs.size(), 2);
        QVERIFY(passwordDialogs.at(0) == passwordDialogs.at(1));
    }
    expected << QStringLiteral("Successfully backed up 3 messages.");
    VERIFY_BOXES_ANSWERED(watcher, expected);
    VERIFY_DB_NAMES_ANSWERED(QStringList { name });
    auto* node = childNamed(w->modelMain->rootLocalDb, name);
    QVERIFY(node);
    QCOMPARE(currentTreeNode(*w), node);
    QCOMPARE(node->children.size(), 2);
    QCOMPARE(localDbRows(name, "kik_chat"), 2);
    QCOMPARE(bodies(name),
        (QStringList { QStringLiteral("hi Ann"), QStringLiteral("hi from Ann"), QStringLiteral("hi from Bob") }));
}

// From a database's context menu the chats merge into that database.
void tst_MainWindowImport::importIntoDatabaseMerges()
{
    writeBackup(false, Content::Kik);
    {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(QStringLiteral("Work")));
        const qint64 cy = b.addUser(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com"));
        b.addMessage(b.addChat(cy, 1600000000000), 1600000000000, QStringLiteral("kept"));
        b.writeThrow();
    }
    auto w = env.build();
    auto* work = childNamed(w->modelMain->rootLocalDb, QStringLiteral("Work"));
    QVERIFY(work);
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(work));

    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    LocalDbSelForm::setNextAnswer(QStringLiteral("Work"));
    Tips::setNextAnswer(QMessageBox::Ok); // the backup job's success box
    QMetaObject::invokeMethod(w.get(), "miImportiTunesToLocalDb");
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up 3 messages.") });

    VERIFY_DB_NAMES_ANSWERED(QStringList { QStringLiteral("Work") });
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1);
    QCOMPARE(currentTreeNode(*w), work);
    QCOMPARE(work->children.size(), 3);
    QCOMPARE(bodies(QStringLiteral("Work")),
        (QStringList { QStringLiteral("hi Ann"), QStringLiteral("hi from Ann"), QStringLiteral("hi from Bob"),
            QStringLiteral("kept") }));
}

// A second import of the same backup merges without duplicates; neither
// leaves its mirror behind.
void tst_MainWindowImport::importTwiceAddsNothing()
{
    writeBackup(false, Content::Kik);
    auto w = env.build();
    const QString name = QStringLiteral("Test iPhone_Backup");
    QList<int> counts;
    for (int run = 0; run < 2; ++run) {
        env.resetSwitches();
        ModalWatcher watcher;
        LoadItunesBackupDlg::setNextAnswer(0);
        LocalDbSelForm::setNextAnswer(name);
        Tips::setNextAnswer(QMessageBox::Ok); // the backup job's success box
        w->actImportiTunes->trigger(); // the File menu's entry
        VERIFY_WATCHER_DONE(watcher);
        VERIFY_DB_NAMES_ANSWERED(QStringList { name });
        VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up 3 messages.") });
        for (const char* table : { "kik_message", "kik_chat", "kik_chat_messages", "kik_user" })
            counts << localDbRows(name, table);
        QVERIFY(!QFileInfo::exists(mirrorCache()));
    }
    QCOMPARE(counts.mid(0, 4), counts.mid(4, 4));
    QCOMPARE(counts.mid(0, 3), (QList<int> { 3, 2, 3 }));
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1);
}

// The copy job's error, told once, after its progress dialog has closed; no
// database is touched.
void tst_MainWindowImport::backupWithoutKik()
{
    writeBackup(false, Content::NoKik);
    auto w = env.build();
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    QList<bool> progressShown;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) { progressShown << progressFormShown(); });
    w->actImportiTunes->trigger(); // the File menu's entry
    VERIFY_WATCHER_DONE(watcher);
    const QStringList texts = watcher.messageTexts();
    QCOMPARE(texts.size(), 1);
    const QString full = QLatin1String(kNoKik) + QStringLiteral(" Please check if you have installed");
    QVERIFY2(texts.at(0).contains(full), qPrintable(texts.at(0)));
    QCOMPARE(progressShown, QList<bool> { false });
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
    QCOMPARE(LoadItunesBackupDlg::listedRows(), QList<int> { 1 }); // the chooser was answered
    for (const ModalWatcher::Shown& s : watcher.shown(Kind::Dialog))
        QVERIFY(s.objectName != QLatin1String("LocalDbSelForm"));
}

// Kik's store is in the backup, but the group preferences that name its
// folder are too large to be read: the box says so, not only the day log.
void tst_MainWindowImport::unreadablePreferencesTold()
{
    writeBackup(false, Content::LargePreferences);
    auto w = env.build();
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the error
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is larger than 16 MiB and is not read")));
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY(watcher.shown(Kind::MessageBox).isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.at(0).contains(QLatin1String(kNoKik)
                 + QStringLiteral("<br/><br/>AppDomainGroup-group.com.kik.chat/Library/Preferences/"
                                  "group.com.kik.chat.plist is larger than 16 MiB and is not read: it is damaged or "
                                  "not what its name says.")),
        qPrintable(texts.at(0)));
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
}

// A FIFO named like a hot journal beside the chosen backup's Manifest.db
// would freeze the window for ever once SQLite looked at it: the import stops
// with one box that names it.
void tst_MainWindowImport::journalPipeBesideManifest()
{
    Spec spec;
    spec.layout = BackupFixture::Manifest::Db;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    const QString journal = backupFolder() + QStringLiteral("/Manifest.db-journal");
    QCOMPARE(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
    auto w = env.build();
    ModalWatcher watcher; // closes a window the switches were not told about
    LoadItunesBackupDlg::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the error
    {
        PipeWatchdog watchdog({ journal }, 20000);
        w->actImportiTunes->trigger();
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the window waited on the FIFO");
    }
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY(watcher.shown(Kind::MessageBox).isEmpty());
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.at(0).contains(
                 journal + QStringLiteral(" is not a regular file (it is a folder, a link, a pipe or a device)")),
        qPrintable(texts.at(0)));
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
}

// A file of Kik's container whose name no file system holds is left out of
// the mirror; the import goes on, and its closing box counts the file with
// those that could not be copied.
void tst_MainWindowImport::overlongNameIsCounted()
{
    Spec spec;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    made.builder.add(BackupFixture::Entry::file(spec.domain, QStringLiteral("Library/") + QString(256, u'n'), "long"));
    made.builder.writeThrow();
    auto w = env.build();
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    const QString name = QStringLiteral("Test iPhone_Backup");
    LocalDbSelForm::setNextAnswer(name);
    Tips::setNextAnswer(QMessageBox::Ok); // the backup job's success box
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("longer than 255 bytes")));
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { name });
    VERIFY_BOXES_ANSWERED(watcher,
        QStringList { QStringLiteral("Successfully backed up 3 messages.<br/><br/>1 attachment or photo files could "
                                     "not be copied; today's log ")
            + logsaver_currentFile() + QStringLiteral(" names them.") });
    QCOMPARE(localDbRows(name, "kik_message"), 3);
}

void tst_MainWindowImport::damagedRecordCostsItsFile_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("deep"); // else a sparse data file of 3 GB
    QTest::newRow("sparse 3 GB") << false << false;
    QTest::newRow("sparse 3 GB, encrypted") << true << false;
    QTest::newRow("50,000 components") << false << true;
}

// A data file far larger than its record says (here a sparse one of 3 GB,
// which costs the backup nothing on disk) is refused as damaged: nothing of
// it is written, the import goes on, and its closing box counts the file. A
// record whose path no file system holds (50,000 components, a 240 KB
// manifest) is left out of the tree at once, and the import goes on.
void tst_MainWindowImport::damagedRecordCostsItsFile()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, deep);
    Spec spec;
    spec.encrypted = encrypted;
    spec.layout = encrypted || deep ? BackupFixture::Manifest::Db : BackupFixture::Manifest::Mbdb;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    const QString rel
        = deep ? QStringList(50000, QStringLiteral("abcd")).join(QLatin1Char('/')) : QStringLiteral("attachments/big");
    const BackupFixture::Entry big = BackupFixture::Entry::file(spec.domain, rel, "four");
    made.builder.add(big);
    made.builder.writeThrow();
    const QString data = made.builder.dataFilePath(big);
    if (!deep)
        QVERIFY(QFile::resize(data, qint64(3) << 30));
    auto w = env.build();

    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    if (encrypted)
        PasscodeDlg::setNextAnswer(made.password);
    qint64 used = -1;
    QStringList copied;
    typeLocalDbAndConfirm(watcher, QStringLiteral("Big"), [&](QWidget*) {
        used = TestTools::diskBytesBelow(g_privateTempDirThrow());
        copied = modesBelow(mirrorCache());
    });
    Tips::setNextAnswer(QMessageBox::Ok);
    if (deep) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipped a damaged record")));
    } else {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(
                QStringLiteral("could not copy \"big\".*%1 holds 3221225472 bytes, more than the 4 bytes")
                    .arg(QRegularExpression::escape(data))));
    }
    QElapsedTimer clock;
    clock.start();
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    // A bound only a hang reaches.
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QString box = QStringLiteral("Successfully backed up 3 messages.");
    if (!deep)
        box += QStringLiteral("<br/><br/>1 attachment or photo files could not be copied; today's log ")
            + logsaver_currentFile() + QStringLiteral(" names them.");
    QCOMPARE(Tips::answeredTexts(), QStringList { box });
    QCOMPARE(localDbRows(QStringLiteral("Big"), "kik_message"), 3);
    // While the mirror was there: the store copied, the damaged file not,
    // and what the private folder held was small.
    const QString listed = copied.join(QLatin1Char('\n'));
    QVERIFY2(listed.contains(QLatin1String("com.kik.chat/cores/private/c1/kik.sqlite f")), qPrintable(listed));
    QVERIFY2(!listed.contains(QLatin1String(deep ? "abcd" : "attachments/big")), qPrintable(listed));
    QVERIFY2(used >= 0 && used < 16 * 1024 * 1024, qPrintable(QString::number(used)));
}

// 2,000 rows of Kik's group container, each 255 components deep with
// folders of its own (a backup folder of a few hundred KB): the manifest is
// read behind a progress dialog and refused with one box before anything is
// made: no mirror, no database, and the private folder stays small.
void tst_MainWindowImport::manyDeepRowsRefused()
{
    Spec spec;
    spec.layout = BackupFixture::Manifest::Db;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    const QString chain = QStringList(250, QStringLiteral("d")).join(QLatin1Char('/'));
    for (int i = 0; i < 2000; ++i) {
        made.builder.add(BackupFixture::Entry::file(
            spec.domain, QStringLiteral("cores/private/c1/r%1/%2/f").arg(i).arg(chain), "row"));
    }
    made.builder.writeThrow();
    const int records = int(made.builder.entries.size());
    auto w = env.build();

    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    Tips::setNextAnswer(QMessageBox::Ok); // the refusal
    WindowTestTools::ProgressFormsShown forms;
    QElapsedTimer clock;
    clock.start();
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    // A bound only a build of every row's folders reaches.
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.at(0).contains(QStringLiteral("The backup %1 cannot be opened: its manifest is damaged. Its %2 "
                                                 "records would need more than %3 folders that none of them names.")
                                      .arg(backupFolder())
                                      .arg(records)
                                      .arg(records + 4096)),
        qPrintable(texts.at(0)));
    // Read behind its own progress dialog; no copy began.
    QCOMPARE(forms.statuses, QStringList { QStringLiteral("Reading the backup's list of files...") });
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
    QVERIFY(!QFileInfo::exists(mirrorCache()));
    const qint64 used = TestTools::diskBytesBelow(g_privateTempDirThrow());
    QVERIFY2(used < 16 * 1024 * 1024, qPrintable(QString::number(used)));
}

void tst_MainWindowImport::cancelledCopyShowsNoBox_data()
{
    QTest::addColumn<bool>("late");
    QTest::newRow("confirmed while the copy runs") << false;
    QTest::newRow("confirmed after the copy ended") << true;
}

// A confirmed cancel of the copy shows no box, asks for no database, writes
// none and leaves no mirror, also when the copy had ended before the answer.
// The job is held at the first file of Kik's container until the question is
// open.
void tst_MainWindowImport::cancelledCopyShowsNoBox()
{
    QFETCH(bool, late);
    writeBackup(false, Content::HeldFirst);
    QTemporaryDir pipes;
    const QString pipe = pipes.filePath(QStringLiteral("hold"));
    CopyHold held(pipe, QStringLiteral("a-held"));
    auto w = env.build();

    ModalWatcher watcher;
    // A flow that went on would ask for the database: closed, so that the
    // test ends and the check below tells.
    ModalWatcher goingOn;
    goingOn.closeDialog(QStringLiteral("LocalDbSelForm"));
    {
        PipeHold hold(pipe, true);
        LoadItunesBackupDlg::setNextAnswer(0);
        if (late) {
            // The question stays open while the copy ends: the watcher answers it.
            cancelAfterJobEnds(watcher, {}, [&hold] { hold.release(); });
        } else {
            watcher.answer(
                Kind::Dialog, QStringLiteral("ProgressForm"),
                [&hold](QWidget* form) {
                    form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
                    // Confirmed: let the copy of the pipe end, so that the job
                    // reaches its next check of the cancel.
                    hold.release();
                },
                QStringLiteral("cancel the copy"));
            Tips::setNextAnswer(QMessageBox::Yes);
        }
        w->actImportiTunes->trigger(); // the File menu's entry
    }
    VERIFY_WATCHER_DONE(watcher);
    const QStringList question { QStringLiteral("Are You Sure You Want To Cancel?") };
    if (late) {
        QCOMPARE(watcher.messageTexts(), question);
        QCOMPARE(Tips::answeredTexts(), QStringList());
    } else {
        VERIFY_BOXES_ANSWERED(watcher, question);
    }
    for (const ModalWatcher::Shown& s : watcher.shown(Kind::Dialog))
        QVERIFY(s.objectName != QLatin1String("LocalDbSelForm"));
    QVERIFY(!QFileInfo::exists(mirrorCache()));
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
}

// A message that Kik's store links to two chats is in both after the
// import: the local database holds the store's links, and a second import
// adds none.
void tst_MainWindowImport::linksAsInTheStore()
{
    Spec spec;
    spec.sharedMessage = true;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    auto w = env.build();
    const QString name = QStringLiteral("Test iPhone_Backup");
    const QString linksSql
        = QStringLiteral("select u.jid || ' ' || m.body from kik_chat_messages l join kik_chat c on c._id=l.chat_id "
                         "join kik_user u on u._id=c.user_id join kik_message m on m._id=l.message_id order by 1;");
    // The store's links: chat 10 (Ann) lists 100 and 101, chat 11 (Bob) 101 and 102.
    const QStringList store
        = { QStringLiteral("ann_a1@talk.kik.com hi Ann"), QStringLiteral("ann_a1@talk.kik.com hi from Ann"),
              QStringLiteral("bob_b2@talk.kik.com hi Ann"), QStringLiteral("bob_b2@talk.kik.com hi from Bob") };
    for (int run = 0; run < 2; ++run) {
        env.resetSwitches();
        ModalWatcher watcher;
        LoadItunesBackupDlg::setNextAnswer(0);
        LocalDbSelForm::setNextAnswer(name);
        Tips::setNextAnswer(QMessageBox::Ok); // the backup job's success box
        w->actImportiTunes->trigger();
        VERIFY_WATCHER_DONE(watcher);
        VERIFY_DB_NAMES_ANSWERED(QStringList { name });
        VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up 3 messages.") });
        QCOMPARE(TestTools::sqlite3Lines(localDbPath(name), linksSql), store);
        QCOMPARE(localDbRows(name, "kik_chat_messages"), 4);
        QCOMPARE(localDbRows(name, "kik_message"), 3);
    }
    // The reloaded database lists the message in both chats.
    auto* node = childNamed(w->modelMain->rootLocalDb, name);
    QVERIFY(node);
    int listed = 0;
    for (const _KikChat* chat : static_cast<_AbsDBItemNode*>(node)->kikData.chats())
        listed += int(chat->messages.size());
    QCOMPARE(listed, 4);
}

void tst_MainWindowImport::encryptedImportLeavesNoCache_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("success") << "success";
    QTest::newRow("wrong data") << "wrong data";
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("failed copy") << "failed copy";
}

// The import's decrypted copy of Kik's folders is its user's alone while it
// lasts, and goes when the import ends, whatever the ending.
void tst_MainWindowImport::encryptedImportLeavesNoCache()
{
    QFETCH(QString, ending);
    Spec spec;
    spec.encrypted = true;
    spec.layout = BackupFixture::Manifest::Db;
    if (ending == QLatin1String("wrong data"))
        spec.content = Content::DamagedStore;
    Made made;
    KikBackupAnswers::writeBackup(spec, made);
    if (ending == QLatin1String("failed copy")) {
        // The store's data file does not decrypt: the copy fails part-way.
        const auto store = std::find_if(made.builder.entries.cbegin(), made.builder.entries.cend(),
            [](const BackupFixture::Entry& e) { return e.relativePath.endsWith(QLatin1String("/kik.sqlite")); });
        QVERIFY(store != made.builder.entries.cend());
        QVERIFY(TestTools::writeFile(made.builder.dataFilePath(*store), QByteArray(17, 'x')));
    }
    auto w = env.build();

    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    PasscodeDlg::setNextAnswer(made.password);
    QStringList modes;
    if (ending == QLatin1String("success")) {
        typeLocalDbAndConfirm(watcher, QStringLiteral("Enc"), [&](QWidget*) { modes = modesBelow(mirrorCache()); });
        Tips::setNextAnswer(QMessageBox::Ok);
    } else if (ending == QLatin1String("cancel")) {
        watcher.pressDialogButton(QStringLiteral("LocalDbSelForm"), QStringLiteral("btnClose"),
            [&](QWidget*) { modes = modesBelow(mirrorCache()); });
    } else {
        Tips::setNextAnswer(QMessageBox::Ok); // the error
    }
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);

    QVERIFY2(watcher.shown(Kind::MessageBox).isEmpty(), qPrintable(watcher.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(Tips::pendingAnswers(), 0);
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), ending == QLatin1String("cancel") ? 0 : 1);
    if (ending == QLatin1String("success"))
        QCOMPARE(texts.first(), QStringLiteral("Successfully backed up 3 messages."));
    else if (ending != QLatin1String("cancel"))
        QVERIFY2(texts.first().contains(QLatin1String("An Error Occurred.")), qPrintable(texts.first()));
    if (ending == QLatin1String("success"))
        QCOMPARE(localDbRows(QStringLiteral("Enc"), "kik_message"), 3);
    const bool inspected = ending == QLatin1String("success") || ending == QLatin1String("cancel");
    QCOMPARE(!modes.isEmpty(), inspected);
    if (inspected) {
        // While the import runs: folders 0700, decrypted files 0600.
        QVERIFY2(modes.contains(QStringLiteral("com.kik.chat/cores/private/c1/kik.sqlite f600")),
            qPrintable(modes.join(QLatin1Char('\n'))));
        for (const QString& m : std::as_const(modes))
            QVERIFY2(m.endsWith(QLatin1String(" d700")) || m.endsWith(QLatin1String(" f600")), qPrintable(m));
    }
    QVERIFY(!QFileInfo::exists(mirrorCache()));
    QCOMPARE(modesBelow(IOSLoadKikFromiTunesThread::importCachesDirThrow()), QStringList());
}

// The imported set is done with once its messages are stored: it goes before
// the database is read, so that from the backup's end on no more data sets
// are alive at once than then, and only the database's is left of the flow.
void tst_MainWindowImport::importedSetGoesBeforeLoad()
{
    writeBackup(false, Content::Kik);
    auto w = env.build();
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    const QString name = QStringLiteral("Test iPhone_Backup");
    LocalDbSelForm::setNextAnswer(name);
    int atBackupEnd = -1;
    watcher.pressButton(QMessageBox::Ok, [&atBackupEnd](QWidget*) {
        atBackupEnd = __KikData::live();
        __KikData::resetPeak();
    });
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { name });

    QCOMPARE(watcher.messageTexts(), QStringList { QStringLiteral("Successfully backed up 3 messages.") });
    QVERIFY(atBackupEnd > 0);
    QCOMPARE(__KikData::peak(), atBackupEnd);
    // The imported set is gone, the database's read in its place (a node not
    // read yet holds none).
    QCOMPARE(__KikData::live(), atBackupEnd);
    auto* node = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, name));
    QVERIFY(node);
    QCOMPARE(node->kikData.p()->messages.size(), 3);
}

// Releasing a large history takes a while: from the backup's end on, every
// data set the flow drops goes on a job's thread, the imported one included.
void tst_MainWindowImport::importedSetGoesOnJobThread()
{
    writeBackup(false, Content::Kik);
    auto w = env.build();
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    const QString name = QStringLiteral("Test iPhone_Backup");
    LocalDbSelForm::setNextAnswer(name);
    QMutex mutex;
    QList<qsizetype> onWindowThread;
    QList<qsizetype> elsewhere;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) {
        TestSwitches::get().releaseObserver = [&](qsizetype messages) {
            QMutexLocker lock(&mutex);
            (QThread::currentThread() == qApp->thread() ? onWindowThread : elsewhere).append(messages);
        };
    });
    auto restore = qScopeGuard([] { TestSwitches::get().releaseObserver = nullptr; });
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { name });
    TestSwitches::get().releaseObserver = nullptr;

    QCOMPARE(watcher.messageTexts(), QStringList { QStringLiteral("Successfully backed up 3 messages.") });
    QCOMPARE(onWindowThread, QList<qsizetype>());
    QVERIFY2(elsewhere.contains(3), "the imported set was not released");
    auto* node = static_cast<_LocalDbItemNode*>(childNamed(w->modelMain->rootLocalDb, name));
    QVERIFY(node);
    QCOMPARE(node->kikData.p()->messages.size(), 3);
}

void tst_MainWindowImport::unfinishedImportKeepsNoNewDatabase_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("existing"); // into a database that holds a message
    QTest::newRow("Escape in the database choice") << QStringLiteral("escape") << false;
    QTest::newRow("write cancelled, new database") << QStringLiteral("cancel") << false;
    QTest::newRow("write cancelled, existing database") << QStringLiteral("cancel") << true;
}

// An import that ends before its messages are stored (the database dialog
// escaped, the write's cancel confirmed) drops the imported set on the
// releaser's thread, not the window's, and leaves no database it made: no
// node, no folder. A database that was there keeps every message. The write
// is held in its sort, before the store is opened, until the cancel is
// confirmed; it then makes the store and stops at its first message.
void tst_MainWindowImport::unfinishedImportKeepsNoNewDatabase()
{
    QFETCH(QString, ending);
    QFETCH(bool, existing);
    writeBackup(false, Content::Kik);
    const QString name = existing ? QStringLiteral("Work") : QStringLiteral("Test iPhone_Backup");
    if (existing) {
        LocalDbFixture::LocalDbBuilder b(g_localDbDir().absoluteFilePath(name));
        const qint64 cy = b.addUser(QStringLiteral("Cy"), QStringLiteral("cy_c1@talk.kik.com"));
        b.addMessage(b.addChat(cy, 1600000000000), 1600000000000, QStringLiteral("kept"));
        b.writeThrow();
    }
    auto w = env.build();
    const qsizetype databases = w->modelMain->rootLocalDb->children.size();

    QMutex mutex;
    QList<qsizetype> onWindowThread;
    QList<qsizetype> elsewhere;
    QSemaphore held;
    // From the database dialog on: the imported set is read by then.
    const auto observe = [&](QWidget*) {
        TestSwitches::get().releaseObserver = [&](qsizetype messages) {
            QMutexLocker lock(&mutex);
            (QThread::currentThread() == qApp->thread() ? onWindowThread : elsewhere).append(messages);
        };
        TestSwitches::get().sortObserver = [&held](qsizetype) {
            if (QThread::currentThread() != qApp->thread())
                held.tryAcquire(1, 60000);
        };
    };
    auto restore = qScopeGuard([&held] {
        held.release(100);
        TestSwitches::get().releaseObserver = nullptr;
        TestSwitches::get().sortObserver = nullptr;
    });
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    if (ending == QLatin1String("escape")) {
        watcher.pressDialogKey(QStringLiteral("LocalDbSelForm"), Qt::Key_Escape, observe);
    } else {
        typeLocalDbAndConfirm(watcher, name, observe);
        watcher.answerWhen(
            Kind::Dialog, QStringLiteral("ProgressForm"),
            ModalWatcher::statusIs(QStringLiteral("Backing up Kik messages...")),
            [&held](QWidget* form) {
                form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
                held.release();
            },
            QStringLiteral("cancel the write"));
        Tips::setNextAnswer(QMessageBox::Yes); // the cancel question
    }
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(),
        ending == QLatin1String("cancel") ? QStringList { QStringLiteral("Are You Sure You Want To Cancel?") }
                                          : QStringList());
    w->releaser->wait();
    {
        QMutexLocker lock(&mutex);
        QCOMPARE(onWindowThread, QList<qsizetype>());
        QVERIFY2(elsewhere.contains(3), "the imported set was not released");
    }
    restore.dismiss();
    TestSwitches::get().releaseObserver = nullptr;
    TestSwitches::get().sortObserver = nullptr;

    QCOMPARE(w->modelMain->rootLocalDb->children.size(), databases);
    const QString folder = g_localDbDir().absoluteFilePath(name);
    if (existing) {
        QVERIFY(childNamed(w->modelMain->rootLocalDb, name));
        QCOMPARE(bodies(name), QStringList { QStringLiteral("kept") });
    } else {
        QCOMPARE(childNamed(w->modelMain->rootLocalDb, name), nullptr);
        QVERIFY(!QFileInfo::exists(folder));
    }
    QVERIFY(!QFileInfo::exists(mirrorCache()));
}

// Under the common umask 022, with the program's start-up setting, the
// database that an import of an encrypted backup makes (its store decrypted)
// and everything beside it are the user's alone.
void tst_MainWindowImport::importedDatabaseIsTheUsersAlone()
{
    const mode_t old = ::umask(022);
    auto restore = qScopeGuard([old] { ::umask(old); });
    // As the program's start does (the data folder is one that earlier
    // tests made under the wider umask).
    g_makeNewFilesPrivate();
    g_makeTreePrivate(g_dataSaveDir().absolutePath());
    const QString password = writeBackup(true, Content::Kik);
    auto w = env.build();
    ModalWatcher watcher;
    LoadItunesBackupDlg::setNextAnswer(0);
    PasscodeDlg::setNextAnswer(password);
    const QString name = QStringLiteral("Walk v1.2 Private");
    LocalDbSelForm::setNextAnswer(name);
    Tips::setNextAnswer(QMessageBox::Ok);
    w->actImportiTunes->trigger();
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_BOXES_ANSWERED(watcher, QStringList { QStringLiteral("Successfully backed up 3 messages.") });
    QCOMPARE(localDbRows(name, "kik_message"), 3);

    const QStringList modes = modesBelow(g_dataSaveDir().absolutePath());
    QVERIFY2(modes.contains(QStringLiteral("local_databases/%1/vellomarine-kik.db f600").arg(name)),
        qPrintable(modes.join(QLatin1Char('\n'))));
    QVERIFY2(
        modes.contains(QStringLiteral("local_databases/%1 d700").arg(name)), qPrintable(modes.join(QLatin1Char('\n'))));
    for (const QString& m : modes)
        QVERIFY2(m.endsWith(QLatin1String(" d700")) || m.endsWith(QLatin1String(" f600")), qPrintable(m));
}

QTEST_MAIN(tst_MainWindowImport)
#include "tst_MainWindowImport.moc"
