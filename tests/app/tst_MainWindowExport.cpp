// The export flow through the save dialog, the messages each member of a
// family takes, and printing. The window reads an extra iPhone from
// "virtual_ios" at construction, so its chats are there without a device.
#include "app/ItemModelMain.h"
#include "app/ItemModelSms.h"
#include "app/MainWindow.h"
#include "foundation/FileDialogs.h"
#include "foundation/FileUtils.h"
#include "foundation/Tips.h"
#include "presentation/ExportFormats.h"
#include "presentation/ExportMessagesThread.h"
#include "resources/Catalogue.h"
#include "tests/app/BoxAnswers.h"
#include "tests/app/LocalDbAnswer.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/JobRun.h"
#include "tests/support/LocalDbFixture.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TestTools.h"
#include "ui_MainWindow.h"

#include <QFileDialog>
#include <QItemSelectionModel>
#include <QScopeGuard>
#include <QSemaphore>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

using TestTools::sl;

// The save dialog's filter of the format whose files end in suffix.
QString filterText(const QString& suffix) { return WindowTestTools::exportFilter(suffix.toLatin1().constData()); }

// The lines of a text export, without the empty one after the last line feed.
QList<QByteArray> lines(const QByteArray& bytes)
{
    QList<QByteArray> out = bytes.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

} // namespace

class tst_MainWindowExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void saveDialog();
    void outputPaths_data();
    void outputPaths();
    void proposalAccepted();
    void completedNameExists_data();
    void completedNameExists();
    void earlierExportFolder_data();
    void earlierExportFolder();
    void cancelCreatesNothing();
    void lateCancelSaysDone();
    void nothingSelectedExportsNothing_data();
    void nothingSelectedExportsNothing();
    void messageInTwoChats_data();
    void messageInTwoChats();

    void whichMessages_data();
    void whichMessages();
    void printPreview();
    void backupFamily_data();
    void backupFamily();

private:
    // Runs the export slot (miExportToolbar unless told) with the watcher's
    // answers queued, and any box's queued with Tips::setNextAnswer before;
    // returns the windows seen. Every queued answer must be used, and no real
    // message box show; the boxes answered are in Tips::answeredTexts().
    QList<ModalWatcher::Shown> exportThroughDialog(const std::function<void(ModalWatcher&)>& answers,
        QStringList* problems = nullptr, const char* slot = "miExportToolbar");
    // Runs the export slot with the save dialog's and the boxes' answers queued
    // through their switches (FileDialogs, Tips). Every answer must be used, and
    // no real box or file dialog show; what the boxes said is in
    // Tips::answeredTexts().
    void exportThroughSwitches(const char* slot = "miExportToolbar");
    _IOSDeviceItemNode* phone() const;
    void selectNode(const AbsTreeItemModel::_ItemNode* node);
    // Makes the phone (-1) or its chat of that row current, then selects rows.
    void selectRows(int node, const QList<int>& rows);

    WindowTestTools::FakeWindowEnv env;
    std::unique_ptr<MainWindow> w;
    QString folder; // the test's export folder F
};

void tst_MainWindowExport::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // One extra iPhone with two chats: Ann's of three messages, Bob's of two.
    const QDir virt(g_dataSaveDir().absoluteFilePath(QStringLiteral("virtual_ios")));
    QDir(virt.absoluteFilePath(QStringLiteral("Phone"))).removeRecursively();
    LocalDbFixture::LocalDbBuilder b(virt.absoluteFilePath(QStringLiteral("Phone")));
    const qint64 ann = b.addUser(QStringLiteral("Ann"), QStringLiteral("ann_a1@talk.kik.com"));
    const qint64 bob = b.addUser(QStringLiteral("Bob"), QStringLiteral("bob_b2@talk.kik.com"));
    const qint64 chatAnn = b.addChat(ann, 1700000300000);
    const qint64 chatBob = b.addChat(bob, 1700000100000);
    b.addMessage(chatAnn, 1700000000000, QStringLiteral("ann one"));
    b.addMessage(chatAnn, 1700000200000, QStringLiteral("ann two"), true);
    b.addMessage(chatAnn, 1700000300000, QStringLiteral("ann three"));
    b.addMessage(chatBob, 1700000050000, QStringLiteral("bob one"));
    b.addMessage(chatBob, 1700000100000, QStringLiteral("bob two"), true);
    b.writeThrow();

    // Another with a message that Kik links to two chats: "Hello" is listed in
    // the group's chat and in Ken's, and belongs to Ken's (its last link).
    QDir(virt.absoluteFilePath(QStringLiteral("Shared"))).removeRecursively();
    LocalDbFixture::LocalDbBuilder s(virt.absoluteFilePath(QStringLiteral("Shared")));
    const qint64 ken = s.addUser(QStringLiteral("Ken Doh"), QStringLiteral("ken_k1@talk.kik.com"));
    const qint64 crew = s.addUser(QStringLiteral("Crew"), QStringLiteral("1100_crew@groups.kik.com"), true);
    s.addMember(crew, ken);
    const qint64 chatKen = s.addChat(ken, 1700000200000);
    const qint64 chatCrew = s.addChat(crew, 1700000300000);
    s.addMessage(chatCrew, 1700000000000, QStringLiteral("crew only"), true);
    const qint64 hello = s.addMessage(chatCrew, 1700000100000, QStringLiteral("Hello"), false, ken);
    s.links.append({ chatKen, hello, 1700000100000 });
    s.addMessage(chatKen, 1700000200000, QStringLiteral("ken only"), true);
    s.writeThrow();
}

void tst_MainWindowExport::cleanupTestCase()
{
    w.reset();
    env.stop();
}

void tst_MainWindowExport::init()
{
    env.resetSwitches();
    w = env.build();
    QVERIFY(env.fake->listenerCount() > 0);
    QVERIFY(phone());
    QCOMPARE(phone()->children.size(), 2);
    folder = env.scratch.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-')
        + QString::fromLatin1(QTest::currentDataTag()));
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
}

void tst_MainWindowExport::cleanup()
{
    env.resetSwitches();
    w.reset();
    FAKEDEVICE_VERIFY_CLEAN(*env.fake);
}

_IOSDeviceItemNode* tst_MainWindowExport::phone() const
{
    for (auto* node : w->modelMain->rootDevice->children) {
        if (node->name == QStringLiteral("Phone"))
            return static_cast<_IOSDeviceItemNode*>(node);
    }
    return nullptr;
}

void tst_MainWindowExport::selectNode(const AbsTreeItemModel::_ItemNode* node)
{
    w->ui->treeViewDS->setCurrentIndex(w->modelMain->indexOfItemNode(node));
    if (node->type == ITEMNODE_CHAT) {
        // The list shows the chat's messages (newest last), as browsing does.
        w->modelSms->loadSMS(static_cast<const _ChatSessionItemNode*>(node)->chat->messages);
    }
    w->ui->treeViewSMS->clearSelection();
}

QList<ModalWatcher::Shown> tst_MainWindowExport::exportThroughDialog(
    const std::function<void(ModalWatcher&)>& answers, QStringList* problems, const char* slot)
{
    ModalWatcher watcher;
    answers(watcher);
    QMetaObject::invokeMethod(w.get(), slot);
    watcher.waitForAnswers(2000);
    if (problems)
        *problems = watcher.problems();
    else
        [&] { QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n')))); }();
    [&] {
        QVERIFY2(watcher.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
            qPrintable(QStringLiteral("shown: ") + watcher.messageTexts().join(QLatin1Char('\n'))));
        QCOMPARE(watcher.pendingAnswers(), 0);
        QCOMPARE(Tips::pendingAnswers(), 0);
    }();
    return watcher.shown();
}

void tst_MainWindowExport::exportThroughSwitches(const char* slot)
{
    ModalWatcher unanswered; // closes a box or dialog the switches were not told about
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot));
    VERIFY_WATCHER_DONE(unanswered);
    QVERIFY2(unanswered.shown(ModalWatcher::Kind::FileDialog).isEmpty(), "a save dialog showed");
    QVERIFY2(unanswered.shown(ModalWatcher::Kind::MessageBox).isEmpty(),
        qPrintable(QStringLiteral("shown: ") + unanswered.messageTexts().join(QLatin1Char('\n'))));
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(FileDialogs::asked().size(), 1);
    QCOMPARE(FileDialogs::asked().first().caption, QStringLiteral("Please select Save Path for messages."));
}

// The real dialog, as the user sees it.
void tst_MainWindowExport::saveDialog()
{
    selectNode(phone());
    QString proposed;
    const auto shown = exportThroughDialog([&](ModalWatcher& m) {
        m.typeFileName(
            QString(), [&](QWidget* d) { proposed = qobject_cast<QFileDialog*>(d)->selectedFiles().value(0); });
    });
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].kind, ModalWatcher::Kind::FileDialog);
    QCOMPARE(shown[0].title, QStringLiteral("Please select Save Path for messages."));
    // The labels as the user reads them, in this order, written out here so
    // that a change of the format table shows.
    QCOMPARE(shown[0].buttons,
        sl({ "Text Files(*.txt)", "Doc Files(*.doc)", "CSV Files(*.csv)", "PDF Files(*.pdf)", "HTML Files(*.html)" }));
    const QFileInfo info(proposed);
    QCOMPARE(info.absolutePath(), QDir(QDir::homePath()).absolutePath());
    QVERIFY2(QRegularExpression(QStringLiteral("^chats\\(\\d{8}-\\d{6}\\)$")).match(info.fileName()).hasMatch(),
        qPrintable(proposed));
}

void tst_MainWindowExport::outputPaths_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("made");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<QByteArray>("firstLine"); // of the file made (text formats)

    const QByteArray txt = "ann one";
    const QByteArray csv = "date,send,user,content\n";
    QTest::newRow("txt") << ".txt"
                         << "a"
                         << "a.txt" << false << txt;
    QTest::newRow("txt typed .csv") << ".txt"
                                    << "a.csv"
                                    << "a.csv" << false << txt;
    QTest::newRow("doc") << ".doc"
                         << "a"
                         << "a.doc" << false << txt;
    QTest::newRow("doc typed .txt") << ".doc"
                                    << "a.txt"
                                    << "a.txt" << false << txt;
    QTest::newRow("csv") << ".csv"
                         << "x"
                         << "x.csv" << false << csv;
    QTest::newRow("csv typed .csv") << ".csv"
                                    << "x.csv"
                                    << "x.csv" << false << csv;
    QTest::newRow("pdf two dots") << ".pdf"
                                  << "out.tar.gz"
                                  << "out-pdf" << true << QByteArray();
    QTest::newRow("pdf no dot") << ".pdf"
                                << "out"
                                << "out-pdf" << true << QByteArray();
    QTest::newRow("html") << ".html"
                          << "report"
                          << "report-html" << true << QByteArray();
    QTest::newRow("html typed .html") << ".html"
                                      << "report.html"
                                      << "report-html" << true << QByteArray();
}

void tst_MainWindowExport::outputPaths()
{
    QFETCH(QString, suffix);
    QFETCH(QString, typed);
    QFETCH(QString, made);
    QFETCH(bool, isFolder);
    QFETCH(QByteArray, firstLine);

    selectNode(phone()->children[0]); // Ann's chat, listed
    FileDialogs::setNextAnswer(QDir(folder).filePath(typed), filterText(suffix));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    exportThroughSwitches();
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { made });
    const QString path = QDir(folder).filePath(made);
    QCOMPARE(QFileInfo(path).isDir(), isFolder);
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QVERIFY2(Tips::answeredTexts().first().contains(QStringLiteral("Successfully exported 3 Messages.")),
        qPrintable(Tips::answeredTexts().first()));
    if (isFolder) {
        QVERIFY(!QDir(path).entryList(QDir::Files).isEmpty());
    } else {
        const QByteArray bytes = TestTools::readFile(path);
        QVERIFY2(bytes.contains(firstLine), bytes.constData());
        QCOMPARE(bytes.count("ann "), 3);
    }
}

void tst_MainWindowExport::proposalAccepted()
{
    selectNode(phone()->children[1]); // Bob's chat
    const QDir home(QDir::homePath());
    const QStringList before = home.entryList(QDir::Files);
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    exportThroughDialog([&](ModalWatcher& m) {
        m.answer(
            ModalWatcher::Kind::FileDialog, QString(), [](QWidget* d) { QMetaObject::invokeMethod(d, "accept"); },
            QStringLiteral("accept the proposal"));
    });
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QVERIFY2(Tips::answeredTexts().first().contains(QStringLiteral("Successfully exported 2 Messages.")),
        qPrintable(Tips::answeredTexts().first()));
    QStringList made = home.entryList(QDir::Files);
    for (const QString& name : before)
        made.removeAll(name);
    QCOMPARE(made.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^chats\\(\\d{8}-\\d{6}\\)\\.txt$")).match(made[0]).hasMatch(),
        qPrintable(made[0]));
    QCOMPARE(TestTools::readFile(home.filePath(made[0])).count("bob "), 2);
    QFile::remove(home.filePath(made[0]));
}

void tst_MainWindowExport::completedNameExists_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("replace");
    QTest::newRow("txt yes") << ".txt" << true;
    QTest::newRow("doc no") << ".doc" << false;
    QTest::newRow("csv yes") << ".csv" << true;
    QTest::newRow("csv no") << ".csv" << false;
}

void tst_MainWindowExport::completedNameExists()
{
    QFETCH(QString, suffix);
    QFETCH(bool, replace);
    const QString name = QStringLiteral("a") + suffix; // "a" as typed, completed

    selectNode(phone()->children[0]);
    const QString path = QDir(folder).filePath(name);
    QVERIFY(TestTools::writeFile(path, "kept\n"));
    Tips::setNextAnswer(replace ? QMessageBox::Yes : QMessageBox::No);
    if (replace)
        Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("a")), filterText(suffix));
    WindowTestTools::ProgressFormsShown forms;
    exportThroughSwitches();
    QCOMPARE(forms.shown, replace ? 1 : 0); // the job's
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), replace ? 2 : 1); // question[, success]
    QCOMPARE(texts.first(), name + QStringLiteral(" already exists. Do you want to replace it?"));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { name });
    const QByteArray bytes = TestTools::readFile(path);
    if (replace)
        QCOMPARE(bytes.count("ann "), 3);
    else
        QCOMPARE(bytes, QByteArray("kept\n"));
}

void tst_MainWindowExport::earlierExportFolder_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("replace");
    QTest::newRow("pdf no") << ".pdf" << false;
    QTest::newRow("pdf yes") << ".pdf" << true;
    QTest::newRow("html no") << ".html" << false;
    QTest::newRow("html yes") << ".html" << true;
}

// "chats v1.2" and then "chats v1.3" both export into "chats v1-pdf": the
// second export asks once for the folder before it replaces a file of the
// first; No leaves every file as it was, Yes writes the chat's file again and
// leaves the user's own files.
void tst_MainWindowExport::earlierExportFolder()
{
    QFETCH(QString, suffix);
    QFETCH(bool, replace);
    const QString made = QStringLiteral("chats v1-") + suffix.mid(1);
    const QDir out(QDir(folder).filePath(made));

    selectNode(phone()->children[0]); // Ann's chat
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("chats v1.2")), filterText(suffix));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    exportThroughSwitches();
    QCOMPARE(Tips::answeredTexts().size(), 1); // into a new folder: no question
    const QString chatFile = out.filePath(QStringLiteral("Ann_ann_a1@talk.kik.com") + suffix);
    QVERIFY(QFileInfo(chatFile).isFile());
    // The user worked on the first export's file meanwhile.
    QVERIFY(TestTools::writeFile(chatFile, "edited by hand\n"));
    QVERIFY(TestTools::writeFile(out.filePath(QStringLiteral("my notes.txt")), "notes\n"));
    const QMap<QString, QByteArray> before = TestTools::snapshot(out.path());

    env.resetSwitches();
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("chats v1.3")), filterText(suffix));
    Tips::setNextAnswer(replace ? QMessageBox::Yes : QMessageBox::No);
    if (replace)
        Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    WindowTestTools::ProgressFormsShown forms;
    exportThroughSwitches();
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), replace ? 2 : 1); // question[, success]
    QCOMPARE(texts.first(), made + QStringLiteral(" already exists. Do you want to replace it?"));
    QCOMPARE(forms.shown, replace ? 2 : 1); // the run that stopped[, the one that wrote]
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { made });
    QMap<QString, QByteArray> after = TestTools::snapshot(out.path());
    if (!replace) {
        QCOMPARE(after, before);
        return;
    }
    QVERIFY2(texts.last().contains(QStringLiteral("Successfully exported 3 Messages.")), qPrintable(texts.last()));
    const QString key = QFileInfo(chatFile).fileName();
    QVERIFY(after.contains(key));
    const QByteArray written = after.take(key);
    QVERIFY(written != "edited by hand\n");
    QVERIFY(written.startsWith(suffix == QLatin1String(".pdf") ? "%PDF" : "<"));
    QMap<QString, QByteArray> rest = before;
    rest.remove(key);
    QCOMPARE(after, rest);
}

void tst_MainWindowExport::cancelCreatesNothing()
{
    selectNode(phone());
    const QStringList homeBefore = QDir::home().entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    WindowTestTools::ProgressFormsShown forms;
    FileDialogs::setNextAnswer(QString());
    exportThroughSwitches();
    QCOMPARE(forms.shown, 0);
    QCOMPARE(Tips::answeredTexts(), QStringList());
    QVERIFY(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    QCOMPARE(QDir::home().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), homeBefore);
}

// A cancel the user confirms only after the job has written everything keeps
// the file, shows no success box, and says the work had been done.
void tst_MainWindowExport::lateCancelSaysDone()
{
    selectNode(phone());
    QSemaphore go;
    TestSwitches::get().beforeEachMessage = [&go](int index) {
        if (index == 1)
            go.acquire();
    };
    const auto unhook = qScopeGuard([] { TestSwitches::get().beforeEachMessage = nullptr; });
    // The question must stay open while the job ends: the watcher answers it,
    // and only then is the box that follows queued.
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("late")), filterText(QStringLiteral(".txt")));
    ModalWatcher watcher;
    cancelAfterJobEnds(watcher, {}, [&go] {
        go.release();
        Tips::setNextAnswer(QMessageBox::Ok); // the work was done
    });
    QMetaObject::invokeMethod(w.get(), "miExportToolbar");
    VERIFY_WATCHER_DONE(watcher);
    QVERIFY(watcher.shown(ModalWatcher::Kind::FileDialog).isEmpty());
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QCOMPARE(watcher.messageTexts(), QStringList { QStringLiteral("Are You Sure You Want To Cancel?") });
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(),
        QStringList { QStringLiteral("It was too late to cancel: the work had already been done.") });
    QVERIFY(QFileInfo(QDir(folder).filePath(QStringLiteral("late.txt"))).isFile());
}

void tst_MainWindowExport::nothingSelectedExportsNothing_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("made");
    QTest::newRow("txt") << ".txt" << QStringList();
    QTest::newRow("csv") << ".csv" << QStringList();
    QTest::newRow("pdf") << ".pdf" << sl({ "none-pdf" });
    QTest::newRow("html") << ".html" << sl({ "none-html" });
}

// "Export selected" with no row selected still asks for a path and runs the
// job: it writes no message, so a text or CSV file never comes into being and
// a PDF or HTML export leaves only its empty folder; the count is 0.
void tst_MainWindowExport::nothingSelectedExportsNothing()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, made);

    selectNode(phone()->children[0]); // Ann's chat listed, no row selected
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("none")), filterText(suffix));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    WindowTestTools::ProgressFormsShown forms;
    exportThroughSwitches("miExport");
    QCOMPARE(forms.shown, 1); // the job ran
    const QStringList texts = Tips::answeredTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(QStringLiteral("Successfully exported 0 Messages.")), qPrintable(texts.first()));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), made);
    for (const QString& name : made)
        QVERIFY(QDir(QDir(folder).filePath(name)).isEmpty());
}

void tst_MainWindowExport::messageInTwoChats_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("chat"); // the chat listed, or none for the whole source
    QTest::addColumn<QStringList>("files");
    for (const char* suffixText : { ".pdf", ".html" }) {
        const QString suffix = QString::fromLatin1(suffixText);
        const QString crew = QStringLiteral("GROUP_Crew_1100_crew@groups.kik.com") + suffix;
        const QString ken = QStringLiteral("Ken Doh_ken_k1@talk.kik.com") + suffix;
        const QByteArray tag = suffix.mid(1).toLatin1();
        QTest::newRow(tag + " of the group's chat") << suffix << QStringLiteral("Crew") << QStringList { crew };
        QTest::newRow(tag + " of Ken's chat") << suffix << QStringLiteral("Ken Doh") << QStringList { ken };
        QTest::newRow(tag + " of the source") << suffix << QString() << QStringList { crew, ken };
    }
}

// A file per chat holds what the chat lists: the message of two chats is in
// the file of each exported chat that lists it, once.
void tst_MainWindowExport::messageInTwoChats()
{
    QFETCH(QString, suffix);
    QFETCH(QString, chat);
    QFETCH(QStringList, files);
    const bool pdf = suffix == QLatin1String(".pdf");
    if (pdf && !TestTools::haveProgram(QStringLiteral("pdftotext")))
        QSKIP("pdftotext (poppler-utils) is not installed");
    AbsTreeItemModel::_ItemNode* source = nullptr;
    for (auto* node : w->modelMain->rootDevice->children) {
        if (node->name == QStringLiteral("Shared"))
            source = node;
    }
    QVERIFY(source);
    const AbsTreeItemModel::_ItemNode* listed = source;
    for (const auto* node : source->children) {
        if (static_cast<const _ChatSessionItemNode*>(node)->chat->user->display_name == chat)
            listed = node;
    }
    QVERIFY(chat.isEmpty() || listed != source);
    selectNode(listed);
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("shared")), filterText(suffix));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    exportThroughSwitches();
    const QDir out(QDir(folder).filePath(QStringLiteral("shared-") + suffix.mid(1)));
    QCOMPARE(out.entryList(QDir::Files, QDir::Name), files);
    for (const QString& name : files) {
        const QString path = out.filePath(name);
        QByteArray text;
        if (pdf) {
            const TestTools::ProcessResult r
                = TestTools::run(QStringLiteral("pdftotext"), { path, QStringLiteral("-") });
            QCOMPARE(r.exitCode, 0);
            text = r.out;
        } else {
            text = TestTools::readFile(path);
        }
        QVERIFY2(text.count("Hello") == 1, qPrintable(name + QLatin1Char('\n') + QString::fromUtf8(text)));
        QCOMPARE(text.contains("crew only"), name.startsWith(QLatin1String("GROUP")));
        QCOMPARE(text.contains("ken only"), name.startsWith(QLatin1String("Ken")));
    }
}

void tst_MainWindowExport::whichMessages_data()
{
    QTest::addColumn<int>("node"); // -1 the phone, else its chat of that row
    QTest::addColumn<QList<int>>("rows"); // rows selected in the list
    QTest::addColumn<QStringList>("bodies"); // in the CSV, in file order
    QTest::newRow("two rows selected") << 0 << QList<int> { 0, 2 } << sl({ "ann one", "ann three" });
    QTest::newRow("one row selected") << 1 << QList<int> { 1 } << sl({ "bob two" });
    QTest::newRow("chat, no selection") << 1 << QList<int> {} << sl({ "bob one", "bob two" });
    QTest::newRow("source") << -1 << QList<int> {} << sl({ "ann one", "ann two", "ann three", "bob one", "bob two" });
}

void tst_MainWindowExport::selectRows(int node, const QList<int>& rows)
{
    selectNode(node < 0 ? static_cast<AbsTreeItemModel::_ItemNode*>(phone()) : phone()->children[node]);
    for (int row : rows) {
        w->ui->treeViewSMS->selectionModel()->select(
            w->modelSms->indexOfPos(row), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QCOMPARE(w->selMessages().size(), rows.size());
}

void tst_MainWindowExport::whichMessages()
{
    QFETCH(int, node);
    QFETCH(QList<int>, rows);
    QFETCH(QStringList, bodies);

    selectRows(node, rows);
    FileDialogs::setNextAnswer(QDir(folder).filePath(QStringLiteral("x")), filterText(QStringLiteral(".csv")));
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    exportThroughSwitches();
    QCOMPARE(Tips::answeredTexts().size(), 1);
    QVERIFY2(
        Tips::answeredTexts().first().contains(QStringLiteral("Successfully exported %1 Messages.").arg(bodies.size())),
        qPrintable(Tips::answeredTexts().first()));
    const QList<QByteArray> got = lines(TestTools::readFile(QDir(folder).filePath(QStringLiteral("x.csv"))));
    QCOMPARE(got.size(), 1 + bodies.size());
    QCOMPARE(got[0], QByteArray("date,send,user,content"));
    QStringList seen;
    for (int i = 1; i < got.size(); ++i)
        seen << QString::fromUtf8(got[i].mid(got[i].lastIndexOf(',') + 1)).remove(QLatin1Char('"'));
    // The order is the job's own; the set is the command's.
    seen.sort();
    bodies.sort();
    QCOMPARE(seen, bodies);
}

void tst_MainWindowExport::printPreview()
{
    selectNode(phone()->children[0]);
    w->ui->treeViewSMS->selectionModel()->select(
        w->modelSms->indexOfPos(1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ModalWatcher watcher;
    watcher.closePrintPreview();
    QMetaObject::invokeMethod(w.get(), "miPrintToolbar");
    QVERIFY(watcher.problems().isEmpty());
    const auto previews = watcher.shown(ModalWatcher::Kind::PrintPreview);
    QCOMPARE(previews.size(), 1);
    QCOMPARE(previews[0].pages, 1);
    QCOMPARE(previews[0].title, QStringLiteral("Print Messages"));

    // The toolbar's member does nothing without a current node.
    w->ui->treeViewDS->setCurrentIndex(QModelIndex());
    w->ui->treeViewSMS->clearSelection();
    ModalWatcher none;
    QMetaObject::invokeMethod(w.get(), "miPrintToolbar");
    QMetaObject::invokeMethod(w.get(), "miExportToolbar");
    WindowTestTools::deliverPostedEvents();
    QVERIFY(none.shown().isEmpty());
}

void tst_MainWindowExport::backupFamily_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<int>("node"); // -1 the phone, else its chat of that row
    QTest::addColumn<QList<int>>("rows"); // rows selected in the list
    QTest::addColumn<QStringList>("bodies"); // in the database made, sorted
    QTest::addColumn<int>("chats"); // of the new database's node
    const QStringList all = sl({ "ann one", "ann three", "ann two", "bob one", "bob two" });
    QTest::newRow("sel") << "miBackup" << 0 << QList<int> { 0, 2 } << sl({ "ann one", "ann three" }) << 1;
    QTest::newRow("chat ignores the selection")
        << "miBackupChat" << 1 << QList<int> { 0 } << sl({ "bob one", "bob two" }) << 1;
    QTest::newRow("all from a chat") << "miBackupAll" << 1 << QList<int> { 1 } << all << 2;
    QTest::newRow("toolbar with rows") << "miBackupToolbar" << 0 << QList<int> { 1 } << sl({ "ann two" }) << 1;
    QTest::newRow("toolbar on a chat") << "miBackupToolbar" << 1 << QList<int> {} << sl({ "bob one", "bob two" }) << 1;
    QTest::newRow("toolbar on the source") << "miBackupToolbar" << -1 << QList<int> {} << all << 2;
}

// Each member of the Backup family hands its messages to the backup flow: the
// dialog proposes the source's name, and the database made holds exactly them.
void tst_MainWindowExport::backupFamily()
{
    QFETCH(QString, slot);
    QFETCH(int, node);
    QFETCH(QList<int>, rows);
    QFETCH(QStringList, bodies);
    QFETCH(int, chats);

    selectRows(node, rows);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    ModalWatcher watcher; // closes a window the switches were not told about
    LocalDbSelForm::setNextAnswer(name);
    Tips::setNextAnswer(QMessageBox::Ok); // the job's success box
    QVERIFY(QMetaObject::invokeMethod(w.get(), slot.toLatin1().constData()));
    VERIFY_WATCHER_DONE(watcher);
    VERIFY_DB_NAMES_ANSWERED(QStringList { QStringLiteral("Phone_Backup") });
    VERIFY_BOXES_ANSWERED(
        watcher, QStringList { QStringLiteral("Successfully backed up %1 messages.").arg(bodies.size()) });

    const QString db = QDir(g_localDbDir().absoluteFilePath(name)).absoluteFilePath(LocalDbFixture::dbFileName());
    QCOMPARE(TestTools::sqlite3Lines(db, QStringLiteral("select body from kik_message order by body;")), bodies);
    // The new database is listed and current, with the chats it received.
    const AbsTreeItemModel::_ItemNode* current = w->currentNode();
    QVERIFY(current);
    QCOMPARE(current->type, int(ITEMNODE_LOCALDB));
    QCOMPARE(current->name, name);
    QCOMPARE(current->children.size(), chats);
}

QTEST_MAIN(tst_MainWindowExport)
#include "tst_MainWindowExport.moc"
