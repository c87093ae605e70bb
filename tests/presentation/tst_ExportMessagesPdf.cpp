/*
 * Exports made-up chats to PDF and reads the files back with the poppler tools, comparing page
 * counts, text and colours. One test drives ExportMessagesPdf directly, while the others go
 * through exportPdf, which runs the whole ExportMessagesThread job and gathers its result, the
 * texts of its message boxes and any problems. ChatFixture supplies the messages, and folder
 * listings or snapshots show what a run left on disk. initTestCase must succeed first, since it
 * installs the English texts and the coloured bubbles.
 */
#include "foundation/TestSwitches.h"
#include "presentation/ExportMessagesPdf.h"

#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"
#include "presentation/ExportMessagesThread.h"
#include "resources/Catalogue.h"
#include "tests/presentation/PrintTestSupport.h"
#include "tests/support/JobRun.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace PrintTest;

namespace {

using TestTools::readFile;
using TestTools::snapshot;
using TestTools::writeFile;

// Two clearly different colours, handed to writeColourBubbles for the received and the sent
// bubble.
const QColor kReceived(30, 90, 200);
const QColor kSent(40, 170, 60);

// Hidden and system entries are listed as well, so a working file left behind would break the
// comparisons. Sorting by name gives them a fixed order.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The export flow's way of running the job; the box it ends with takes a
// queued answer, and the watcher closes any box that shows all the same.
JobRun exportPdf(const QList<_KikMessage*>& messages, const QString& outDir)
{
    // The order matters: the switches are reset and the answer is queued before the job starts,
    // because the closing box appears while the job runs. The answered texts and the pending count
    // are read before the second reset.
    ModalWatcher watcher;
    TestSwitches::reset();
    Tips::setNextAnswer(QMessageBox::Ok);
    ProgressForm form(QString(), nullptr);
    ExportMessagesThread job(messages, outDir, ExportMessagesThread::FormatPdf, form, nullptr);
    JobRun run = runJobInForm(job, form, watcher);
    run.messages = Tips::answeredTexts();
    // An answer still queued means that the job ended without showing its box, which would
    // otherwise pass unnoticed.
    if (Tips::pendingAnswers() != 0)
        run.problems << QStringLiteral("no box took the queued answer");
    TestSwitches::reset();
    return run;
}

} // namespace

class tst_ExportMessagesPdf : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exporterAlone();
    void twoChats();
    void replacesFileOfSameName();
    void fileThatCannotBeCreated_data();
    void fileThatCannotBeCreated();

private:
    // Shared by the tests and removed with the object. Each test uses a name of its own in it, so
    // none depends on what another left there.
    QTemporaryDir m_dir;
};

void tst_ExportMessagesPdf::initTestCase()
{
    // The tests compare whole English sentences, so the catalogue has to be in place before a job
    // runs.
    QVERIFY(installEnglishCatalogue(qApp));
    if (!havePoppler())
        QSKIP("poppler-utils are not installed (scripts/install-deps.sh installs them)");
    const QString kikbb = writeColourBubbles(kReceived, kSent);
    QVERIFY(!kikbb.isEmpty());
}

void tst_ExportMessagesPdf::exporterAlone()
{
    // The exporter as the job drives it, on a chat longer than a page.
    ChatFixture f;
    _KikChat* chat = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    // Thirty two-line messages a minute apart, from 15:07:59 to 15:36:59 and alternating in
    // direction, are enough to need a second page.
    for (int i = 0; i < 30; ++i)
        f.text(chat, utc(2021, 3, 4, 15, 7, 59).addSecs(i * 60), QStringLiteral("one\ntwo"), i % 2 == 0);
    const QString pdf = m_dir.filePath(QStringLiteral("alone.pdf"));
    {
        // The file is written to the first path, which is the one read back below, and not to the
        // second.
        ExportMessagesPdf exporter(pdf, QStringLiteral("/final/alone.pdf"));
        exporter.init();
        for (_KikMessage* m : std::as_const(f.messages))
            exporter.write(*m);
        exporter.uninit();
    }
    const QMap<QString, QString> info = pdfInfo(pdf);
    QVERIFY(info.value(QStringLiteral("Page size")).contains(QLatin1String("(A4)")));
    QCOMPARE(info.value(QStringLiteral("Page rot")), QStringLiteral("0"));
    const int pages = info.value(QStringLiteral("Pages")).toInt();
    QVERIFY(pages >= 2);
    const QStringList texts = pageTexts(pdf);
    QCOMPARE(texts.size(), pages);
    // value(0) yields an empty string if no date line was found, so the comparison fails instead
    // of indexing past the end.
    QCOMPARE(dateLines(texts.first()).value(0), QStringLiteral("04 Mar 2021 @ 03:07 PM"));
    for (int i = 0; i < pages; ++i)
        QVERIFY(texts.at(i).trimmed().endsWith(QString::number(i + 1)));

    // Destroyed while painting: the file is complete all the same.
    const QString dropped = m_dir.filePath(QStringLiteral("dropped.pdf"));
    {
        // uninit is left out on purpose of the check: leaving the block runs the destructor, which
        // alone has to finish the one-page file.
        ExportMessagesPdf exporter(dropped);
        exporter.init();
        exporter.write(*f.messages.first());
    }
    QCOMPARE(pdfInfo(dropped).value(QStringLiteral("Pages")), QStringLiteral("1"));
}

void tst_ExportMessagesPdf::twoChats()
{
    // Two chats in one minute: each file starts on page 1 with its date line.
    ChatFixture f;
    _KikChat* bob = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    _KikChat* friends = f.chat(f.user(QStringLiteral("Friends"), QStringLiteral("g_1@groups.kik.com"), true));
    _KikUser* ann = f.user(QStringLiteral("Ann"), QStringLiteral("ann"));
    // The three times, 15:07:00, 15:07:10 and 15:07:20, share one minute. Bob's two messages
    // therefore stand under a single date line, while the group's file still needs its own.
    const QDateTime t = utc(2021, 3, 4, 15, 7, 0);
    f.text(bob, t, QStringLiteral("hi"), false);
    f.text(bob, t.addSecs(10), QStringLiteral("hello"), true);
    f.text(friends, t.addSecs(20), QStringLiteral("all"), false, ann);
    const QString out = m_dir.filePath(QStringLiteral("two-pdf"));

    const JobRun run = exportPdf(f.messages, out);
    QCOMPARE(run.result, 1);
    QVERIFY2(run.problems.isEmpty(), qPrintable(run.problems.join(QLatin1Char('\n'))));
    QCOMPARE(run.messages, QStringList { QStringLiteral("Successfully exported 3 Messages.") });
    // Listed in the order in which entries() sorts them, and words below follows the same order,
    // so index 0 is Bob's chat and 1 the group.
    const QStringList files = { QStringLiteral("Bob_bob.pdf"), QStringLiteral("GROUP_Friends_g_1@groups.kik.com.pdf") };
    QCOMPARE(entries(out), files);
    // The words are text of the PDF: date line, sender name, message texts, page number.
    const QStringList words
        = { QStringLiteral("04 Mar 2021 @ 03:07 PM hi hello 1"), QStringLiteral("04 Mar 2021 @ 03:07 PM Ann all 1") };
    for (int i = 0; i < files.size(); ++i) {
        const QString pdf = QDir(out).filePath(files.at(i));
        QCOMPARE(pdfInfo(pdf).value(QStringLiteral("Pages")), QStringLiteral("1"));
        const QString text = pdfText(pdf);
        QCOMPARE(dateLines(text), QStringList { QStringLiteral("04 Mar 2021 @ 03:07 PM") });
        // simplified() turns line breaks and runs of spaces into single spaces, so only the words
        // and their order count. The trailing 1 is the page number.
        QCOMPARE(text.simplified(), words.at(i));
    }
    // The received group message carries its sender's name in orange.
    const QList<QImage> group = pdfPages(QDir(out).filePath(files.at(1)), 96);
    QVERIFY(countOf(group.value(0), SENDER_NAME_COLOR, 8) > 0);
    // The chat with Bob alone shows no sender name, so the same count must be 0 there. This rules
    // out that the colour comes from something else on the page.
    QCOMPARE(countOf(pdfPages(QDir(out).filePath(files.at(0)), 96).value(0), SENDER_NAME_COLOR, 8), 0);
    saveScreenshot(group.value(0), QStringLiteral("tst_ExportMessagesPdf-group"));
}

void tst_ExportMessagesPdf::replacesFileOfSameName()
{
    const QString out = m_dir.filePath(QStringLiteral("replace-pdf"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(writeFile(QDir(out).filePath(QStringLiteral("Bob_bob.pdf")), "an old file"));
    QVERIFY(writeFile(QDir(out).filePath(QStringLiteral("other.txt")), "kept"));
    ChatFixture f;
    _KikChat* bob = f.chat(f.user(QStringLiteral("Bob"), QStringLiteral("bob")));
    f.text(bob, utc(2021, 3, 4, 15, 7, 0), QStringLiteral("hi"), false);

    const JobRun run = exportPdf(f.messages, out);
    QCOMPARE(run.result, 1);
    // Exactly two names: the old file was replaced under its own name, the unrelated one is still
    // there, and no working file remains.
    QCOMPARE(entries(out), QStringList({ QStringLiteral("Bob_bob.pdf"), QStringLiteral("other.txt") }));
    QVERIFY(readFile(QDir(out).filePath(QStringLiteral("Bob_bob.pdf"))).startsWith("%PDF-"));
    QCOMPARE(
        pdfInfo(QDir(out).filePath(QStringLiteral("Bob_bob.pdf"))).value(QStringLiteral("Pages")), QStringLiteral("1"));
    QCOMPARE(readFile(QDir(out).filePath(QStringLiteral("other.txt"))), QByteArray("kept"));
}

void tst_ExportMessagesPdf::fileThatCannotBeCreated_data()
{
    QTest::addColumn<bool>("fileAtOutputPath");
    QTest::addColumn<bool>("blockedChatFirst");
    // These hold for root too, unlike a folder without write permission.
    QTest::newRow("a folder at the first chat's file name") << false << true;
    // Here Ann's chat comes first and can be written before Bob's fails, so the final snapshot
    // also covers a file already exported in the same run.
    QTest::newRow("a folder at the second chat's file name") << false << false;
    QTest::newRow("a file at the output path") << true << true;
}

void tst_ExportMessagesPdf::fileThatCannotBeCreated()
{
    QFETCH(bool, fileAtOutputPath);
    QFETCH(bool, blockedChatFirst);
    QTemporaryDir base;
    QString out;
    if (fileAtOutputPath) {
        out = base.filePath(QStringLiteral("out-pdf"));
        QVERIFY(writeFile(out, "not a folder"));
    } else {
        out = base.filePath(QStringLiteral("out-pdf"));
        // mkpath makes a folder named Bob_bob.pdf. The file inside keeps it from being empty and
        // lets the snapshot show that its content was not touched.
        QVERIFY(QDir().mkpath(QDir(out).filePath(QStringLiteral("Bob_bob.pdf"))));
        QVERIFY(writeFile(QDir(out).filePath(QStringLiteral("Bob_bob.pdf/inside")), "mine"));
    }
    // Taken after the obstacle is set up and before the job runs, so that it records exactly the
    // state the run has to leave.
    const QMap<QString, QByteArray> before = snapshot(base.path());
    const QString finalPath = QDir(out).filePath(QStringLiteral("Bob_bob.pdf"));

    // Chats are exported by ascending id.
    ChatFixture f;
    _KikUser* bobUser = f.user(QStringLiteral("Bob"), QStringLiteral("bob"));
    _KikUser* annUser = f.user(QStringLiteral("Ann"), QStringLiteral("ann"));
    // The chat made first is exported first. When Bob is to come second, Ann's chat is made first
    // and held in the variable bob, and the swap below then lets each name point to its own chat
    // again.
    _KikChat* bob = f.chat(blockedChatFirst ? bobUser : annUser);
    _KikChat* ann = f.chat(blockedChatFirst ? annUser : bobUser);
    if (!blockedChatFirst)
        std::swap(bob, ann);
    f.text(bob, utc(2021, 3, 4, 15, 7, 0), QStringLiteral("hi"), false);
    f.text(ann, utc(2021, 3, 4, 15, 8, 0), QStringLiteral("hello"), true);
    const JobRun run = exportPdf(f.messages, out);

    // A failed run gives 0 where the successful ones above give 1, and it shows one box even
    // though two chats were to be exported.
    QCOMPARE(run.result, 0);
    QCOMPARE(run.messages.size(), 1);
    // The folder that is a file is named, else the file that is a folder.
    QVERIFY2(run.messages.first().contains(fileAtOutputPath
                     ? QStringLiteral("Failed to write into the folder %1: Not a directory").arg(out)
                     : QStringLiteral("Failed to write the file %1: Is a directory").arg(finalPath)),
        qPrintable(run.messages.first()));
    // The user must be told the name of the file asked for, not that of a working file ending in
    // .part.
    QVERIFY(!run.messages.first().contains(QLatin1String(".part")));
    QVERIFY2(run.problems.isEmpty(), qPrintable(run.problems.join(QLatin1Char('\n'))));
    // Nothing of the run is left, and what stood there stays as it was.
    QCOMPARE(snapshot(base.path()), before);
}

QTEST_MAIN(tst_ExportMessagesPdf)
#include "tst_ExportMessagesPdf.moc"
