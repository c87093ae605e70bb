// The import of Kik chats from a backup folder into a local database, driven
// through the modal watcher: fixture backups in the test HOME's default backup
// folder, plain and encrypted.
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "backup/BackupManifest.h"
#include "chat/KikLocalDb.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "resources/Catalogue.h"
#include "tests/app/LocalDbAnswer.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/KikBackupFixture.h"
#include "tests/support/KikFixture.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace fakedevice;
using BackupFixture::BackupFolderBuilder;
using BackupFixture::Entry;
using Kind = ModalWatcher::Kind;

namespace {

const char kNoKik[] = "Found no Kik data in your iTunes Backup.";
const QString kUdid = QStringLiteral("00008030-001A2C3E0E88802E");

QString backupFolder() { return KikBackupFixture::defaultBackupRoot() + QLatin1Char('/') + kUdid; }

QString dbPath(const QString& name)
{
    return QDir(g_localDbDir().absoluteFilePath(name)).absoluteFilePath(LocalDbFixture::dbFileName());
}

int rowCount(const QString& name, const char* table)
{
    const QStringList lines
        = TestTools::sqlite3Lines(dbPath(name), QStringLiteral("select count(*) from %1;").arg(QLatin1String(table)));
    return lines.size() == 1 ? lines.first().toInt() : -1;
}

QStringList bodies(const QString& name)
{
    return TestTools::sqlite3Lines(dbPath(name), QStringLiteral("select body from kik_message order by body;"));
}

enum class Content { Kik, NoKik, HeldFirst };

// The phone's backup in the default backup folder: Ann's chat of two
// messages and Bob's of one. HeldFirst puts a pipe first in the group
// container, which holds the copy job until the test opens its other end.
// Returns the password of an encrypted backup; pipe gets the pipe's path.
QString writeBackup(bool encrypted, Content content, QString* pipe = nullptr)
{
    QTemporaryDir tmp;
    KikFixture::MirrorBuilder mirror(tmp.filePath(QStringLiteral("mirror")));
    mirror.core = QStringLiteral("c1");
    mirror.addUser(1, QStringLiteral("ann_a1@talk.kik.com"), QStringLiteral("Ann"));
    mirror.addUser(2, QStringLiteral("bob_b2@talk.kik.com"), QStringLiteral("Bob"));
    mirror.addChat(10, 1, 6.95e8);
    mirror.addChat(11, 2, 7.1e8);
    mirror.addMessage(100, 1, 6.9e8, QVariant(), QStringLiteral("hi from Ann"));
    mirror.addMessage(101, 2, 6.95e8, QVariant(), QStringLiteral("hi Ann"));
    mirror.addMessage(102, 1, 7.1e8, QVariant(), QStringLiteral("hi from Bob"));
    mirror.chatMessages = { { 10, 100 }, { 10, 101 }, { 11, 102 } };
    mirror.writeThrow();

    BackupFolderBuilder b(backupFolder());
    b.manifest = encrypted ? BackupFixture::Manifest::Db : BackupFixture::Manifest::Mbdb;
    const QString group = QLatin1String(KikBackupFixture::kGroupDomain);
    if (content != Content::NoKik)
        KikBackupFixture::addMirror(b, mirror.root());
    if (content == Content::HeldFirst) // right after the container's root
        b.entries.insert(1, Entry::file(group, QStringLiteral("a-held"), QByteArray()));
    b.add(Entry::folder(QStringLiteral("AppDomain-com.other.app"), QString()));
    b.add(Entry::file(QStringLiteral("AppDomain-com.other.app"), QStringLiteral("note.txt"), "other"));
    const QString password = encrypted ? KikBackupFixture::encrypt(b) : QString();
    b.writeThrow();
    if (content == Content::HeldFirst) {
        const QString data = b.dataFilePath(b.entries.at(1));
        QFile::remove(data);
        if (::mkfifo(QFile::encodeName(data).constData(), 0600) != 0)
            qFatal("mkfifo failed");
        if (pipe)
            *pipe = data;
    }
    return password;
}

// The import's mirror of the backup: the copy job's default cache folder.
QString mirrorCache()
{
    BackupManifest m(backupFolder());
    return g_privateTempDirThrow() + QStringLiteral("/vellomarine-itunes_cache/") + m.dirPathMd5();
}

// The user picks the first listed backup and presses Load.
void pickBackup(ModalWatcher& watcher)
{
    watcher.answer(
        Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
        [](QWidget* d) {
            auto* list = d->findChild<QTreeView*>(QStringLiteral("listBackups"));
            list->setCurrentIndex(list->model()->index(0, 0));
            d->findChild<QPushButton*>(QStringLiteral("btnLoad"))->click();
        },
        QStringLiteral("pick the backup"));
}

// Types into the password dialog and presses OK (the button acts on press).
void typePassword(ModalWatcher& watcher, const QString& password, QList<QPointer<QWidget>>* dialogs)
{
    watcher.answer(
        Kind::Dialog, QStringLiteral("PasscodeDlg"),
        [password, dialogs](QWidget* d) {
            dialogs->append(d);
            d->findChild<QLineEdit*>(QStringLiteral("txtPasscode"))->setText(password);
            QTest::mousePress(d->findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        },
        QStringLiteral("type a password"));
}

// Notes the name the database dialog suggests, then confirms the given one.
void confirmName(ModalWatcher& watcher, QStringList* suggested, const QString& name)
{
    typeLocalDbAndConfirm(watcher, name, [suggested](QWidget* d) {
        suggested->append(d->findChild<QComboBox*>(QStringLiteral("cbLocalDbNames"))->currentText());
    });
}

AbsTreeItemModel::_ItemNode* child(AbsTreeItemModel::_ItemNode* node, const QString& name)
{
    for (auto* c : node->children)
        if (c->name == name)
            return c;
    return nullptr;
}

AbsTreeItemModel::_ItemNode* current(MainWindow& w)
{
    const QModelIndex index = w.ui->treeViewDS->currentIndex();
    return index.isValid() ? static_cast<AbsTreeItemModel::_ItemNode*>(index.internalPointer()) : nullptr;
}

#define VERIFY_NO_PROBLEMS(watcher)                                                                                  \
    QVERIFY2((watcher).problems().isEmpty(), qPrintable((watcher).problems().join(QLatin1Char('\n'))));            \
    QCOMPARE((watcher).pendingAnswers(), 0)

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
    void cancelledCopyShowsNoBox();

private:
    std::unique_ptr<MainWindow> build();

    std::unique_ptr<FakeDevice> fake;
};

void tst_MainWindowImport::initTestCase()
{
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_MainWindowImport::cleanupTestCase() { fake.reset(); }

void tst_MainWindowImport::init()
{
    QDir(g_localDbDir()).removeRecursively();
    g_localDbDir();
    QDir(KikBackupFixture::defaultBackupRoot()).removeRecursively();
    QDir(g_privateTempDirThrow() + QStringLiteral("/vellomarine-itunes_cache")).removeRecursively();
}

void tst_MainWindowImport::cleanup() { FAKEDEVICE_VERIFY_CLEAN(*fake); }

std::unique_ptr<MainWindow> tst_MainWindowImport::build()
{
    auto w = std::make_unique<MainWindow>();
    if (!QTest::qWaitFor([this] { return fake->listenerCount() > 0; }, 10000))
        qWarning("the window did not subscribe to device events");
    return w;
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
    auto w = build();

    ModalWatcher watcher;
    QList<QPointer<QWidget>> passwordDialogs;
    QStringList suggested;
    pickBackup(watcher);
    if (encrypted) {
        typePassword(watcher, QStringLiteral("wrong"), &passwordDialogs);
        // Only once the warning is up: the dialog is busy with its check before.
        watcher.pressButton(QMessageBox::Ok,
            [&](QWidget*) { typePassword(watcher, password, &passwordDialogs); });
    }
    const QString name = QStringLiteral("Test iPhone_Backup");
    confirmName(watcher, &suggested, name);
    watcher.pressButton(QMessageBox::Ok); // the backup job's success box
    w->actImportiTunes->trigger(); // the File menu's entry
    VERIFY_NO_PROBLEMS(watcher);

    QStringList expected;
    if (encrypted) {
        expected << QStringLiteral("Invalid password.");
        QCOMPARE(passwordDialogs.size(), 2);
        QVERIFY(passwordDialogs.at(0) == passwordDialogs.at(1));
    }
    expected << QStringLiteral("Successfully backed up 3 messages.");
    QCOMPARE(watcher.messageTexts(), expected);
    QCOMPARE(suggested, QStringList { name });
    auto* node = child(w->modelMain->rootLocalDb, name);
    QVERIFY(node);
    QCOMPARE(current(*w), node);
    QCOMPARE(node->children.size(), 2);
    QCOMPARE(rowCount(name, "kik_chat"), 2);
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
    auto w = build();
    auto* work = child(w->modelMain->rootLocalDb, QStringLiteral("Work"));
    QVERIFY(work);
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(work));

    ModalWatcher watcher;
    QStringList suggested;
    pickBackup(watcher);
    confirmName(watcher, &suggested, QStringLiteral("Work"));
    watcher.pressButton(QMessageBox::Ok);
    QMetaObject::invokeMethod(w.get(), "miImportiTunesToLocalDb");
    VERIFY_NO_PROBLEMS(watcher);

    QCOMPARE(suggested, QStringList { QStringLiteral("Work") });
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1);
    QCOMPARE(current(*w), work);
    QCOMPARE(work->children.size(), 3);
    QCOMPARE(bodies(QStringLiteral("Work")),
        (QStringList { QStringLiteral("hi Ann"), QStringLiteral("hi from Ann"), QStringLiteral("hi from Bob"),
            QStringLiteral("kept") }));
}

// A second import of the same backup merges without duplicates and refills
// the same mirror folder.
void tst_MainWindowImport::importTwiceAddsNothing()
{
    writeBackup(false, Content::Kik);
    auto w = build();
    const QString name = QStringLiteral("Test iPhone_Backup");
    const QString marker = mirrorCache() + QStringLiteral("/marker");
    QList<int> counts;
    for (int run = 0; run < 2; ++run) {
        ModalWatcher watcher;
        QStringList suggested;
        pickBackup(watcher);
        confirmName(watcher, &suggested, name);
        watcher.pressButton(QMessageBox::Ok);
        w->actImportiTunes->trigger(); // the File menu's entry
        VERIFY_NO_PROBLEMS(watcher);
        QCOMPARE(suggested, QStringList { name });
        QCOMPARE(watcher.messageTexts().size(), 1);
        for (const char* table : { "kik_message", "kik_chat", "kik_chat_messages", "kik_user" })
            counts << rowCount(name, table);
        QVERIFY(QFileInfo(mirrorCache() + QStringLiteral("/com.kik.chat/cores/private/c1/kik.sqlite")).size() > 0);
        if (run == 0)
            QVERIFY(TestTools::writeFile(marker, "left by the first import"));
    }
    QCOMPARE(counts.mid(0, 4), counts.mid(4, 4));
    QCOMPARE(counts.mid(0, 3), (QList<int> { 3, 2, 3 }));
    QVERIFY(QFileInfo::exists(marker));
    QCOMPARE(w->modelMain->rootLocalDb->children.size(), 1);
}

// The copy job's own error, then the short one; no database is touched.
void tst_MainWindowImport::backupWithoutKik()
{
    writeBackup(false, Content::NoKik);
    auto w = build();
    ModalWatcher watcher;
    pickBackup(watcher);
    watcher.pressButton(QMessageBox::Ok);
    watcher.pressButton(QMessageBox::Ok);
    w->actImportiTunes->trigger(); // the File menu's entry
    VERIFY_NO_PROBLEMS(watcher);
    const QStringList texts = watcher.messageTexts();
    QCOMPARE(texts.size(), 2);
    const QString full = QLatin1String(kNoKik) + QStringLiteral(" Please check if you have installed");
    QVERIFY2(texts.at(0).contains(full), qPrintable(texts.at(0)));
    QVERIFY2(texts.at(1).contains(QLatin1String(kNoKik)) && !texts.at(1).contains(full), qPrintable(texts.at(1)));
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
    QVERIFY(watcher.shown(Kind::Dialog).size() >= 1);
    for (const ModalWatcher::Shown& s : watcher.shown(Kind::Dialog))
        QVERIFY(s.objectName != QLatin1String("LocalDbSelForm"));
}

// A confirmed cancel of the copy shows no box and leaves no mirror. The
// first file of Kik's container is a pipe that holds the job until then.
void tst_MainWindowImport::cancelledCopyShowsNoBox()
{
    QString pipe;
    writeBackup(false, Content::HeldFirst, &pipe);
    auto w = build();

    std::thread release;
    ModalWatcher watcher;
    pickBackup(watcher);
    watcher.answer(
        Kind::Dialog, QStringLiteral("ProgressForm"),
        [pipe, &release](QWidget* form) {
            form->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
            // Confirmed: let the copy of the pipe end, so that the job reaches
            // its next check of the cancel.
            release = std::thread([pipe] {
                const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY);
                if (fd >= 0)
                    ::close(fd);
            });
        },
        QStringLiteral("cancel the copy"));
    watcher.pressButton(QMessageBox::Yes);
    w->actImportiTunes->trigger(); // the File menu's entry
    // When the job stopped before the pipe, open its reading end ourselves.
    const int rd = ::open(QFile::encodeName(pipe).constData(), O_RDONLY | O_NONBLOCK);
    if (release.joinable())
        release.join();
    if (rd >= 0)
        ::close(rd);
    VERIFY_NO_PROBLEMS(watcher);
    QCOMPARE(watcher.messageTexts(), QStringList { QStringLiteral("Are You Sure You Want To Cancel?") });
    QVERIFY(!QFileInfo::exists(mirrorCache()));
    QVERIFY(w->modelMain->rootLocalDb->children.isEmpty());
}

QTEST_MAIN(tst_MainWindowImport)
#include "tst_MainWindowImport.moc"
