// The backup chooser, driven through the modal watcher under a test HOME that
// holds fixture backups in the default backup folder.
#include "backup/LoadItunesBackupDlg.h"

#include "backup/BackupManifest.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "resources/Catalogue.h"
#include "tests/support/BackupFixture.h"
#include "tests/support/ModalWatcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

using namespace BackupFixture;
using Kind = ModalWatcher::Kind;

namespace {

// Computed anew on each call from the application folder, so it follows the HOME the test runs
// under.
QDir backupRoot() { return QDir(g_osAppDir().absoluteFilePath(QStringLiteral("MobileSync/Backup"))); }

// Folder modification time, which decides the scan order.
void setFolderTime(const QString& path, qint64 secs)
{
    // Access and modification time are both set, in seconds since 1970. Call this after the
    // folder's contents are written, because adding or removing an entry updates the folder's time
    // again.
    utimbuf times {};
    times.actime = times.modtime = time_t(secs);
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Describes one fixture backup. Tests fill it by position, so the order of the fields matters; an
// empty pair of braces for a date means the date is absent, and leaving out the manifest gives
// Mbdb.
struct Made
{
    QString folder;
    QString deviceName;
    std::optional<QDateTime> date;
    std::optional<QDateTime> statusTime;
    Manifest manifest = Manifest::Mbdb;
};

// Writes a small backup holding a single file and returns its absolute path, the same text the
// chooser shows in its Path column. The folder name doubles as the UDID.
QString makeBackup(const QString& parent, const Made& made)
{
    const QString path = QDir(parent).absoluteFilePath(made.folder);
    BackupFolderBuilder b(path);
    b.manifest = made.manifest;
    b.info.udid = made.folder;
    b.info.deviceName = made.deviceName;
    b.info.date = made.date;
    b.statusPlistTime = made.statusTime;
    b.add(Entry::file(QStringLiteral("HomeDomain"), QStringLiteral("Library/a"), "a"));
    b.writeThrow();
    return path;
}

// The fixed hour of 10:00 UTC makes two calls with the same day equal, which the tests for equal
// dates rely on.
QDateTime utc(int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(10, 0), Qt::UTC); }

QTreeView* listOf(QWidget* dlg) { return dlg->findChild<QTreeView*>(QStringLiteral("listBackups")); }

// Collects the display text of the top-level rows from top to bottom. A cell without data becomes
// an empty string, so an undated backup still has its place in the list.
QStringList column(QAbstractItemModel* model, int col)
{
    QStringList out;
    for (int r = 0; r < model->rowCount(); ++r)
        out << model->index(r, col).data().toString();
    return out;
}

// The watcher's act: the user clicks the add-folder link.
void clickAddLink(QWidget* dlg)
{
    // The signal is emitted directly, which avoids having to find where the link was drawn inside
    // the label.
    auto* label = dlg->findChild<QLabel*>(QStringLiteral("lbAddOther"));
    emit label->linkActivated(QStringLiteral("#"));
}

} // namespace

// QtTest calls init and cleanup around each slot and each data row, so a test starts with an empty
// backup folder. The path members keep their old values between tests, and a test must assign
// those it reads.
class tst_LoadItunesBackupDlg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void form();
    void listsBackupsNewestFirst();
    void unreadableBackupIsReportedAndLeftOut_data();
    void unreadableBackupIsReportedAndLeftOut();
    void noBackups_data();
    void noBackups();
    void addingFolders();
    void doubleClickLoads();
    void escapeRejects();
    void columnsFollowTheWidth();

private:
    QString m_b, m_a, m_c, m_d;
};

// The tests compare complete English sentences, so the catalogue has to be installed before the
// first dialog is built.
void tst_LoadItunesBackupDlg::initTestCase() { QVERIFY(installEnglishCatalogue(qApp)); }

// Creates an empty backup folder. Without it, the scan would have no folder to look into, a case
// that noBackups sets up itself.
void tst_LoadItunesBackupDlg::init() { QDir().mkpath(backupRoot().absolutePath()); }

// Removes the whole tree and resets the help address. Both outlive a single test and would
// otherwise change what the next dialog shows.
void tst_LoadItunesBackupDlg::cleanup()
{
    QDir(g_osAppDir().absoluteFilePath(QStringLiteral("MobileSync"))).removeRecursively();
    AppSettings::setBackupHelpUrl(QString());
}

// Checks the fixed parts of the dialog: texts, size, window flags and column headings.
void tst_LoadItunesBackupDlg::form()
{
    ModalWatcher w;
    // The answer must be queued before the dialog is constructed. The constructor scans for
    // backups and shows its message box itself, so it would not return without someone pressing
    // Ok.
    w.pressButton(QMessageBox::Ok); // no backups
    LoadItunesBackupDlg dlg(nullptr);
    QCOMPARE(dlg.objectName(), QStringLiteral("LoadItunesBackupDlg"));
    QCOMPARE(dlg.size(), QSize(600, 400));
    QVERIFY(dlg.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(dlg.findChild<QLabel*>(QStringLiteral("lbTitle"))->text(),
        QStringLiteral("Please select an iTunes Backup to load."));
    auto* add = dlg.findChild<QLabel*>(QStringLiteral("lbAddOther"));
    QCOMPARE(add->text(),
        QStringLiteral("Can't find your iTunes Backup on the list? Please manually import it by "
                       "clicking <a href=\"#\">HERE</a>."));
    QCOMPARE(add->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("btnLoad"))->text(), QStringLiteral("Load"));
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("btnCancel"))->text(), QStringLiteral("Cancel"));
    // The list is flat, so the space a tree view keeps for branches is removed.
    QCOMPARE(listOf(&dlg)->indentation(), 0);

    QAbstractItemModel* model = listOf(&dlg)->model();
    QVERIFY(model);
    QCOMPARE(model->columnCount(), 3);
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Backup Date"));
    QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Path"));
    // Header data exists just for horizontal sections in the display role; other requests give an
    // invalid value.
    QVERIFY(!model->headerData(0, Qt::Vertical).isValid());
    QVERIFY(!model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    QVERIFY(w.problems().isEmpty());
}

// Checks which folders the scan accepts, how they are sorted, what the model returns for each
// cell, and what Load hands back.
void tst_LoadItunesBackupDlg::listsBackupsNewestFirst()
{
    const QString root = backupRoot().absolutePath();
    // Scan order is oldest folder first; B is dated by its Status.plist.
    m_a = makeBackup(root, { QStringLiteral("00008030-AAAA"), QStringLiteral("Anna"), utc(2024, 3, 1), {} });
    // Ben's own date is the oldest, January 2023, but the time of Status.plist is May 2024 and
    // takes precedence, which puts him first.
    m_b = makeBackup(
        root, { QStringLiteral("00008030-BBBB"), QStringLiteral("Ben"), utc(2023, 1, 1), utc(2024, 5, 1) });
    m_c = makeBackup(root, { QStringLiteral("cccc-copy"), QStringLiteral("Cleo"), utc(2024, 3, 1), {} });
    // Dan has no date from either source, so his date cell must be empty.
    m_d = makeBackup(root, { QStringLiteral("00008030-DDDD"), QStringLiteral("Dan"), std::nullopt, {} });
    // Not listed: no manifest, nothing at all, a hidden folder.
    makeBackup(root, { QStringLiteral("plist-only"), QStringLiteral("P"), utc(2025, 1, 1), {}, Manifest::None });
    QDir(root).mkdir(QStringLiteral("empty"));
    // Dated 2025, so if it were listed by mistake it would appear at the very top.
    makeBackup(root, { QStringLiteral(".hidden"), QStringLiteral("H"), utc(2025, 1, 1), {} });
    QFile(root + QStringLiteral("/Manifest.plist")).open(QIODevice::WriteOnly); // a file, not a folder
    // Set last, when the folders are complete. Anna (1000) is scanned before Cleo (3000), which
    // decides their order because both are dated 1 March 2024.
    setFolderTime(m_a, 1000);
    setFolderTime(m_b, 2000);
    setFolderTime(m_c, 3000);
    setFolderTime(m_d, 4000);

    ModalWatcher w;
    auto owned = std::make_unique<LoadItunesBackupDlg>(nullptr);
    LoadItunesBackupDlg& dlg = *owned;
    // With readable backups present the constructor opens no box.
    QVERIFY(w.shown().isEmpty());
    QAbstractItemModel* model = listOf(&dlg)->model();
    QCOMPARE(model->rowCount(), 4);
    // Equal dates keep the scan order; the undated one is last.
    QCOMPARE(column(model, 0),
        (QStringList { QStringLiteral("Ben"), QStringLiteral("Anna"), QStringLiteral("Cleo"), QStringLiteral("Dan") }));
    QCOMPARE(column(model, 2), (QStringList { m_b, m_a, m_c, m_d }));
    const QLocale sys = QLocale::system();
    // The expected texts are built with the system locale and local time, so the test passes in
    // any region. Ben's text comes from the actual time of the file on disk.
    QCOMPARE(column(model, 1),
        (QStringList {
            sys.toString(QFileInfo(m_b + QStringLiteral("/Status.plist")).lastModified(), QLocale::ShortFormat),
            sys.toString(utc(2024, 3, 1).toLocalTime(), QLocale::ShortFormat),
            sys.toString(utc(2024, 3, 1).toLocalTime(), QLocale::ShortFormat), QString() }));
    // If Status.plist were missing, expected and actual text could both be empty and still match,
    // so the cell is also checked for content.
    QVERIFY(!column(model, 1).at(0).isEmpty());
    // A row has no children but still reports three columns.
    QCOMPARE(model->columnCount(model->index(0, 0)), 3);
    QCOMPARE(model->rowCount(model->index(0, 0)), 0);

    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            const QModelIndex i = model->index(r, c);
            QCOMPARE(i.data(Qt::ToolTipRole), i.data(Qt::DisplayRole));
            // The hint fixes the row height at 25 and leaves the width, 0, to the header.
            QCOMPARE(i.data(Qt::SizeHintRole).toSize(), QSize(0, 25));
            // Rows alternate: 0 and 2 are light grey, 1 and 3 white.
            QCOMPARE(i.data(Qt::BackgroundRole).value<QBrush>().color(),
                r % 2 == 0 ? QColor(250, 250, 250) : QColor(255, 255, 255));
            QCOMPARE(i.data(Qt::BackgroundRole).value<QBrush>().style(), Qt::SolidPattern);
            const QVariant deco = i.data(Qt::DecorationRole);
            // The icon belongs to the name column; the other two must return nothing for this
            // role.
            if (c == 0) {
                QVERIFY(!deco.value<QPixmap>().isNull());
                QCOMPARE(deco.value<QPixmap>().width(), 18);
            } else {
                QVERIFY(!deco.isValid());
            }
            // No edit value is offered, so the model does not simply return the display text for
            // every role.
            QVERIFY(!i.data(Qt::EditRole).isValid());
        }
    }
    QVERIFY(!model->index(0, 0).data(Qt::FontRole).isValid());
    QVERIFY(!QModelIndex().data().isValid());
    // Nothing is selected at the start, so Load has no backup until the user picks a row.
    QVERIFY(!listOf(&dlg)->currentIndex().isValid());

    // Load with the second row current returns that backup, info read but not unlocked.
    w.answer(
        Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
        [](QWidget* d) {
            // Row 1 is Anna, the second newest. Picking a row other than the first shows that the
            // current row decides the result.
            listOf(d)->setCurrentIndex(listOf(d)->model()->index(1, 0));
            // Just the press is sent, without a release. Since exec still has to return 1, the
            // button must act on the press.
            QTest::mousePress(d->findChild<QPushButton*>(QStringLiteral("btnLoad")), Qt::LeftButton);
        },
        QStringLiteral("pick row 1, Load"));
    QCOMPARE(dlg.exec(), 1);
    QVERIFY(dlg.selected);
    QCOMPARE(dlg.selected->dir.absolutePath(), m_a);
    QCOMPARE(dlg.selected->displayName, QStringLiteral("Anna"));
    // The file tree is still empty: choosing a backup doesn't load its files.
    QVERIFY(dlg.selected->root.children.isEmpty());
    QVERIFY(w.problems().isEmpty());
}

// Three ways in which Manifest.plist can exist and yet not be read, with the reason the user is
// shown.
void tst_LoadItunesBackupDlg::unreadableBackupIsReportedAndLeftOut_data()
{
    QTest::addColumn<QString>("kind"); // what Manifest.plist of the bad backup is
    QTest::addColumn<QString>("why"); // part of the box's text; %1 the path of Manifest.plist
    QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("can not open %1. ");
    QTest::newRow("a FIFO") << QStringLiteral("fifo")
                            << QStringLiteral("%1 is not a regular file (it is a folder, a link, a pipe or a device)");
    // A sparse file costs nothing on disk; read whole it would cost its size
    // in memory and time before the chooser shows.
    QTest::newRow("over 16 MiB") << QStringLiteral("large")
                                 << QStringLiteral("%1 is larger than 16 MiB and is not read");
}

// Puts a good backup beside a bad one. One broken folder must cost one message and its own row,
// not the rest of the list.
void tst_LoadItunesBackupDlg::unreadableBackupIsReportedAndLeftOut()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    const QString root = backupRoot().absolutePath();
    m_a = makeBackup(root, { QStringLiteral("good"), QStringLiteral("Anna"), utc(2024, 3, 1), {} });
    // Manifest.plist exists, but is not read.
    const QString bad = QDir(root).absoluteFilePath(QStringLiteral("bad"));
    const QString plist = bad + QStringLiteral("/Manifest.plist");
    if (kind == QLatin1String("folder")) {
        QDir().mkpath(plist);
        // Nothing else is in this folder, so an empty Manifest.db makes the scan take it for a
        // backup. With just a Manifest.plist it would be passed over without a message.
        QFile(bad + QStringLiteral("/Manifest.db")).open(QIODevice::WriteOnly);
    } else {
        // The other two cases start from a complete backup, so Manifest.plist is the one thing
        // wrong with it.
        makeBackup(root, { QStringLiteral("bad"), QStringLiteral("Bad"), utc(2024, 4, 1), {} });
        if (kind == QLatin1String("fifo")) {
            // The name must be free before a FIFO can take it. Opening a FIFO for reading normally
            // waits for a writer, and none exists here, so a plain open would hang the chooser.
            QVERIFY(QFile::remove(plist));
            QCOMPARE(::mkfifo(QFile::encodeName(plist).constData(), 0600), 0);
        } else {
            // The list stays readable: the rest is a hole of NUL bytes.
            QCOMPARE(::truncate(QFile::encodeName(plist).constData(), off_t(16 * 1024 * 1024 + 1)), 0);
        }
    }

    ModalWatcher w;
    // Exactly one Ok is queued, for the box that opens during construction.
    w.pressButton(QMessageBox::Ok);
    LoadItunesBackupDlg dlg(nullptr);
    QCOMPARE(w.shown(Kind::MessageBox).size(), 1);
    const ModalWatcher::Shown box = w.shown(Kind::MessageBox).first();
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QVERIFY2(box.text.contains(QStringLiteral("load %1 error. ").arg(bad)), qPrintable(box.text));
    // The placeholder in the row's text is filled in here because the path is not known when the
    // rows are built.
    QVERIFY2(box.text.contains(why.arg(plist)), qPrintable(box.text));
    // The bad backup is absent and the good one is still listed.
    QCOMPARE(column(listOf(&dlg)->model(), 2), QStringList { m_a });
    QVERIFY(w.problems().isEmpty());
}

// The rows vary whether the backup folder exists and whether a help address is set. Both expect
// the same advice.
void tst_LoadItunesBackupDlg::noBackups_data()
{
    QTest::addColumn<bool>("rootExists");
    QTest::addColumn<QString>("helpUrl");
    QTest::addColumn<QString>("warning");
    // What works on Linux, with the Mac's help page set or not.
    const QString advice = QStringLiteral("Can't find any backups. Please make a backup folder of your iPhone with "
                                          "idevicebackup2, or copy one from a Mac or PC, and import it by hand.");
    QTest::newRow("empty folder, no help page") << true << QString() << advice;
    QTest::newRow("no folder, help page") << false << QStringLiteral("https://help.example/read?a=1&b=2") << advice;
}

// Covers the warning for an empty list, and then what Load and Cancel do when there is nothing to
// select.
void tst_LoadItunesBackupDlg::noBackups()
{
    QFETCH(bool, rootExists);
    QFETCH(QString, helpUrl);
    QFETCH(QString, warning);
    // The folder was made by init, so this row has to remove it again before the dialog scans.
    if (!rootExists)
        QDir(g_osAppDir().absoluteFilePath(QStringLiteral("MobileSync"))).removeRecursively();
    AppSettings::setBackupHelpUrl(helpUrl);

    ModalWatcher w;
    w.pressButton(QMessageBox::Ok);
    LoadItunesBackupDlg dlg(nullptr);
    QCOMPARE(w.messageTexts(), QStringList { warning });
    QCOMPARE(w.shown().first().icon, int(QMessageBox::Warning));
    QCOMPARE(listOf(&dlg)->model()->rowCount(), 0);

    // Load without a row keeps the dialog open; Cancel ends it.
    w.pressButton(QMessageBox::Ok);
    // Load without a selection opens a second box, which takes the Ok queued above. Cancel can be
    // pressed afterwards just because the dialog stayed open.
    w.pressDialogButton(QStringLiteral("LoadItunesBackupDlg"), QStringLiteral("btnLoad"));
    w.pressDialogButton(QStringLiteral("LoadItunesBackupDlg"), QStringLiteral("btnCancel"));
    QCOMPARE(dlg.exec(), 0);
    QVERIFY(!dlg.selected);
    // The list of texts covers the watcher's whole life, so the warning from the constructor comes
    // first.
    QCOMPARE(
        w.messageTexts(), (QStringList { warning, QStringLiteral("Need to select an iTunes Backup to continue.") }));
    QVERIFY(w.problems().isEmpty());
    // No answer may be left over; an unused Cancel would mean that Load had closed the dialog.
    QCOMPARE(w.pendingAnswers(), 0);
}

// Adds folders by hand in one long session: a duplicate, a folder that is no backup, a cancelled
// choice, a link and a new backup. The steps are queued first and run one after another inside
// exec.
void tst_LoadItunesBackupDlg::addingFolders()
{
    const QString root = backupRoot().absolutePath();
    m_a = makeBackup(root, { QStringLiteral("listed"), QStringLiteral("Anna"), utc(2024, 3, 1), {} });
    // Lies outside the default backup folder, so the scan can't find what is put here.
    QTemporaryDir elsewhere;
    // Only Manifest.plist: not found by the scan, but can be added.
    const QString plistOnly = makeBackup(
        elsewhere.path(), { QStringLiteral("plist-only"), QStringLiteral("Pia"), utc(2025, 1, 1), {}, Manifest::None });
    const QString notBackup = QDir(elsewhere.path()).absoluteFilePath(QStringLiteral("nothing"));
    QDir().mkpath(notBackup);
    const QString link = QDir(elsewhere.path()).absoluteFilePath(QStringLiteral("link-to-listed"));
    QVERIFY(QFile::link(m_a, link));

    ModalWatcher w;
    LoadItunesBackupDlg dlg(nullptr);
    QTreeView* list = listOf(&dlg);
    QStringList currentAfter;
    // Queues two answers, the click on the link and the path for the folder dialog that the click
    // opens.
    const auto addFolder = [&](const QString& path) {
        w.answer(Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"), clickAddLink, QStringLiteral("click HERE"));
        w.typeFileName(path);
    };
    const auto noteCurrent = [&] {
        // Records the path of the current row at this point of the session. The lambda runs later,
        // inside exec, so the variables it refers to must still exist then. Without a current row
        // the result is an empty string.
        w.answer(
            Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
            [&](QWidget*) { currentAfter << list->currentIndex().siblingAtColumn(2).data().toString(); },
            QStringLiteral("note current"));
    };

    addFolder(m_a); // already listed
    w.pressButton(QMessageBox::Ok);
    noteCurrent();
    addFolder(notBackup); // no Manifest.plist
    w.pressButton(QMessageBox::Ok);
    noteCurrent();
    // The user cancels the folder dialog.
    w.answer(Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"), clickAddLink, QStringLiteral("click HERE"));
    // An empty name stands for cancelling; it must produce neither a message nor a change in the
    // list.
    w.typeFileName(QString());
    noteCurrent();
    // The duplicate check compares paths as they are written and doesn't follow links, so this is
    // accepted as a second entry.
    addFolder(link); // the same backup through a link has another path
    noteCurrent();
    addFolder(plistOnly); // newest: goes to the top and becomes current
    noteCurrent();
    w.pressDialogButton(QStringLiteral("LoadItunesBackupDlg"), QStringLiteral("btnLoad"));

    QCOMPARE(dlg.exec(), 1);
    QVERIFY2(w.problems().isEmpty(), qPrintable(w.problems().join(QLatin1Char('\n'))));
    QCOMPARE(w.pendingAnswers(), 0);
    const QStringList texts = w.messageTexts();
    // The duplicate and the folder without a manifest each give one box. The cancelled dialog and
    // the two successful additions give none.
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.at(0), QStringLiteral("This iTunes Backup has been listed on the left."));
    // A single argument fills both places, because arg replaces each occurrence of %1.
    QVERIFY2(texts.at(1).contains(QStringLiteral("load %1 error. Cannot find %1/Manifest.plist").arg(notBackup)),
        qPrintable(texts.at(1)));
    QCOMPARE(w.shown(Kind::MessageBox).at(1).icon, int(QMessageBox::Critical));
    // The file dialog starts at the home folder.
    QCOMPARE(w.shown(Kind::FileDialog).first().text, QDir::home().absolutePath());

    // The first three steps leave the list without a current row. Each successful addition makes
    // its own row current.
    QCOMPARE(currentAfter, (QStringList { QString(), QString(), QString(), link, plistOnly }));
    // The added backup dated 2025 sorts to the top. The link has the same date as the listed
    // backup and goes after it, so equal dates keep the order in which they were added.
    QCOMPARE(column(list->model(), 2), (QStringList { plistOnly, m_a, link }));
    QVERIFY(dlg.selected);
    QCOMPARE(dlg.selected->dir.absolutePath(), plistOnly);
    QCOMPARE(dlg.selected->displayName, QStringLiteral("Pia"));
}

// A double click on a row must do the same as selecting it and pressing Load.
void tst_LoadItunesBackupDlg::doubleClickLoads()
{
    const QString root = backupRoot().absolutePath();
    m_a = makeBackup(root, { QStringLiteral("first"), QStringLiteral("Anna"), utc(2024, 3, 1), {} });
    m_b = makeBackup(root, { QStringLiteral("second"), QStringLiteral("Ben"), utc(2024, 2, 1), {} });

    ModalWatcher w;
    w.answer(
        Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
        [](QWidget* d) {
            QTreeView* list = listOf(d);
            // Row positions and mouse events need a window that is really on screen, so wait for
            // it before asking for the rectangle.
            QVERIFY(QTest::qWaitForWindowExposed(d));
            // Row 1 is Ben, whose date is a month older than Anna's. The middle column is hit to
            // show that the click need not land on the name.
            const QRect rect = list->visualRect(list->model()->index(1, 1));
            // A real double click: the first click, then the second press as a double click.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        },
        QStringLiteral("double-click row 1"));
    LoadItunesBackupDlg dlg(nullptr);
    QCOMPARE(dlg.exec(), 1);
    QVERIFY(dlg.selected);
    QCOMPARE(dlg.selected->dir.absolutePath(), m_b);
    QVERIFY(w.problems().isEmpty());
}

// Escape must discard the choice even though a row is current.
void tst_LoadItunesBackupDlg::escapeRejects()
{
    m_a = makeBackup(
        backupRoot().absolutePath(), { QStringLiteral("first"), QStringLiteral("Anna"), utc(2024, 3, 1), {} });
    ModalWatcher w;
    w.answer(
        Kind::Dialog, QStringLiteral("LoadItunesBackupDlg"),
        [](QWidget* d) {
            // With a selection in place, an empty result can be due to Escape alone.
            listOf(d)->setCurrentIndex(listOf(d)->model()->index(0, 0));
            QTest::keyClick(d, Qt::Key_Escape);
        },
        QStringLiteral("select, Escape"));
    LoadItunesBackupDlg dlg(nullptr);
    QCOMPARE(dlg.exec(), 0);
    QVERIFY(!dlg.selected);
    QVERIFY(w.problems().isEmpty());
}

// Checks that the column widths are shares of the dialog width minus 80: 40, 25 and 35 percent. At
// 600 wide that leaves 520, giving 208, 130 and 182.
void tst_LoadItunesBackupDlg::columnsFollowTheWidth()
{
    m_a = makeBackup(
        backupRoot().absolutePath(), { QStringLiteral("first"), QStringLiteral("Anna"), utc(2024, 3, 1), {} });
    // One backup is listed, so no box opens and no watcher is needed.
    LoadItunesBackupDlg dlg(nullptr);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QHeaderView* header = listOf(&dlg)->header();
    QCOMPARE(header->sectionSize(0), 208);
    QCOMPARE(header->sectionSize(1), 130);
    // The last column also takes what is left of the view.
    QVERIFY(header->sectionSize(2) >= 182);

    // The width is chosen to give fractions, which are cut off and not rounded: 180.75 becomes
    // 180, where rounding would give 181.
    dlg.resize(803, 400); // W = 723: 289.2, 180.75, 253.05
    QCOMPARE(header->sectionSize(0), 289);
    QCOMPARE(header->sectionSize(1), 180);
    QVERIFY(header->sectionSize(2) >= 253);
}

// Widgets need a full QApplication, which this macro creates before the slots run.
QTEST_MAIN(tst_LoadItunesBackupDlg)
#include "tst_LoadItunesBackupDlg.moc"
