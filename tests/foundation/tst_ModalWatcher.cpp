// The test helpers that play the user: they must answer the real dialogs, or
// every test built on them proves nothing.
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ModalWatcher.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using Kind = ModalWatcher::Kind;

// Drives real Qt modal windows and real loopback HTTP traffic through the test helpers, then
// checks what the helpers did and recorded. A modal test queues its answers on a ModalWatcher
// first and then makes a blocking call such as exec() or QMessageBox::question(); that call
// returns once the window has closed, so an answer queued after it would come too late. The call's
// return value shows that the answer reached the window, while shown(), pendingAnswers() and
// problems() show how the watcher logged it. The last two slots send requests from a
// QNetworkAccessManager to a LoopbackHttpServer and compare both ends.
class tst_ModalWatcher : public QObject
{
    Q_OBJECT

private slots:
    void messageBoxes();
    void unansweredBoxIsClosedAndReported();
    void nestedConfirmation();
    void answerWhenWaitsForItsWindow();
    void fileDialogs();
    void menus();
    void printPreview();
    void twoWatchersAtOnce();
    void watcherStartedWhileDialogOpen();
    void httpServerRecordsAndAnswers();
    void httpServerRawAndSilent();
};

void tst_ModalWatcher::messageBoxes()
{
    ModalWatcher w;
    w.pressButton(QMessageBox::No);
    // This answer names the button by its caption, the one above by its standard value. Answers
    // are used in the order queued: No goes to the first box, Retry to the second.
    w.pressButton(QStringLiteral("Retry"));
    QCOMPARE(QMessageBox::question(nullptr, QStringLiteral("T"), QStringLiteral("first")), QMessageBox::No);
    QCOMPARE(QMessageBox::warning(
                 nullptr, QStringLiteral("T2"), QStringLiteral("second"), QMessageBox::Retry | QMessageBox::Abort),
        QMessageBox::Retry);
    QCOMPARE(w.messageTexts(), (QStringList { QStringLiteral("first"), QStringLiteral("second") }));
    // Records count from 0 in order of appearance, so index 1 is the warning box.
    QCOMPARE(w.shown().at(1).title, QStringLiteral("T2"));
    QCOMPARE(w.pendingAnswers(), 0);
    QCOMPARE(w.problems(), QStringList());
}

void tst_ModalWatcher::unansweredBoxIsClosedAndReported()
{
    ModalWatcher w;
    // No answer is queued, so without the watcher closing the box this call would block forever.
    // question() offers Yes and No by default, and QMessageBox takes the lone No button as its
    // escape button.
    const auto r = QMessageBox::question(nullptr, QStringLiteral("T"), QStringLiteral("nobody asked"));
    QCOMPARE(r, QMessageBox::No); // Escape's answer
    QCOMPARE(w.problems().size(), 1);
    // The report quotes the box's text, which tells a failing test which box went unanswered.
    QVERIFY(w.problems().first().contains(QLatin1String("nobody asked")));
}

void tst_ModalWatcher::nestedConfirmation()
{
    // A dialog whose button opens a confirmation: both are answered, in order.
    QDialog dlg;
    // The object name is the key by which pressDialogButton() and answerWhen() find their dialog.
    dlg.setObjectName(QStringLiteral("JobDlg"));
    auto* stop = new QPushButton(QStringLiteral("Stop"), &dlg);
    // The button gets a name as well as a caption because the two presses below address it once as
    // "btnStop" and once as "Stop".
    stop->setObjectName(QStringLiteral("btnStop"));
    QObject::connect(stop, &QPushButton::clicked, &dlg, [&dlg]() {
        // The box runs inside the click handler, so its event loop is nested in the dialog's. No
        // leaves the dialog open for another press; Yes ends it with code 7.
        if (QMessageBox::question(&dlg, QStringLiteral("T"), QStringLiteral("Really?")) == QMessageBox::Yes)
            dlg.done(7);
    });

    ModalWatcher w;
    // The queue plays out as press Stop, answer No, press Stop again, answer Yes. The second press
    // must wait until the first confirmation is gone, since that box blocks the dialog beneath it.
    w.pressDialogButton(QStringLiteral("JobDlg"), QStringLiteral("btnStop"));
    w.pressButton(QMessageBox::No);
    w.pressDialogButton(QStringLiteral("JobDlg"), QStringLiteral("Stop"));
    w.pressButton(QMessageBox::Yes);
    QCOMPARE(dlg.exec(), 7);
    QCOMPARE(w.problems(), QStringList());
    QCOMPARE(w.shown(Kind::MessageBox).size(), 2);
    // The dialog stays open from the first press to the last, so it is recorded once although it
    // was answered twice.
    QCOMPARE(w.shown(Kind::Dialog).size(), 1);
    QCOMPARE(w.shown(Kind::Dialog).first().objectName, QStringLiteral("JobDlg"));
}

void tst_ModalWatcher::answerWhenWaitsForItsWindow()
{
    // The first dialog does not qualify and goes away by itself (a job that
    // ends); the answer stays queued for the second, which reads "ready".
    ModalWatcher w;
    // The arguments are the window's kind, its object name, a condition on the window, the action
    // to take and a description. Both dialogs below match by kind and name, so the title condition
    // alone tells them apart.
    w.answerWhen(
        Kind::Dialog, QStringLiteral("JobDlg"),
        [](const QWidget* d) { return d->windowTitle() == QLatin1String("ready"); },
        [](QWidget* d) { static_cast<QDialog*>(d)->done(5); }, QStringLiteral("end the ready one"));
    for (const char* title : { "busy", "ready" }) {
        QDialog dlg;
        dlg.setObjectName(QStringLiteral("JobDlg"));
        dlg.setWindowTitle(QLatin1String(title));
        // The timer stands for a job that finishes by itself. With the dialog as its context, the
        // callback is dropped if the dialog is destroyed first.
        if (qstrcmp(title, "busy") == 0)
            QTimer::singleShot(100, &dlg, [&dlg] { dlg.done(1); });
        // The result code shows who ended the dialog: 1 is the timer on the "busy" pass, 5 is the
        // queued answer on the "ready" pass.
        QCOMPARE(dlg.exec(), qstrcmp(title, "busy") == 0 ? 1 : 5);
    }
    QCOMPARE(w.pendingAnswers(), 0);
    QCOMPARE(w.problems(), QStringList());
}

void tst_ModalWatcher::fileDialogs()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The path is only composed here. As the file does not exist yet, the first save below raises
    // no question about replacing it.
    const QString target = dir.filePath(QStringLiteral("out.txt"));

    ModalWatcher w;
    w.typeFileName(target);
    QCOMPARE(QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save"), dir.path(), QStringLiteral("Text (*.txt)")),
        target);
    QCOMPARE(w.shown(Kind::FileDialog).size(), 1);
    QCOMPARE(w.shown(Kind::FileDialog).first().title, QStringLiteral("Save"));
    // For a file dialog the record's buttons field holds the name filters.
    QCOMPARE(w.shown(Kind::FileDialog).first().buttons, QStringList { QStringLiteral("Text (*.txt)") });

    // An existing file: the dialog asks before replacing it, and that is a message box.
    QFile f(target);
    // Opening for writing creates an empty file, and that is enough for the next save to ask about
    // replacing it.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // A bare name this time: the dialog resolves it against its start folder, so the call still
    // returns the full target path.
    w.typeFileName(QStringLiteral("out.txt"));
    w.pressButton(QMessageBox::Yes);
    QCOMPARE(QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save"), dir.path()), target);

    w.typeFileName(dir.path());
    // The dialog starts in the home folder, so getting the temporary folder back shows that the
    // typed path was used and not the starting one.
    QCOMPARE(QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Folder"), QDir::homePath()),
        QDir(dir.path()).absolutePath());

    w.typeFileName(QString()); // cancel
    // The static file dialog functions return a null string when cancelled, which isEmpty()
    // covers.
    QVERIFY(QFileDialog::getOpenFileName(nullptr, QStringLiteral("Open"), dir.path()).isEmpty());
    QCOMPARE(w.problems(), QStringList());
}

void tst_ModalWatcher::menus()
{
    QMenu menu;
    menu.addAction(QStringLiteral("&Backup"));
    menu.addSeparator();
    // The ampersand marks the mnemonic and is not part of the visible caption, so the answer and
    // the record below say "Export".
    QAction* exportAction = menu.addAction(QStringLiteral("E&xport"));
    menu.addAction(QStringLiteral("Delete"))->setEnabled(false);

    ModalWatcher w;
    w.chooseMenuAction(QStringLiteral("Export"));
    // The spy checks that the action really fired, in addition to being returned by exec().
    QSignalSpy triggered(exportAction, &QAction::triggered);
    QCOMPARE(menu.exec(QPoint(10, 10)), exportAction);
    QCOMPARE(triggered.count(), 1);
    // The record leaves out the separator and the mnemonic marks but keeps the disabled entry,
    // giving three captions.
    QCOMPARE(w.shown(Kind::Menu).first().buttons,
        (QStringList { QStringLiteral("Backup"), QStringLiteral("Export"), QStringLiteral("Delete") }));

    w.chooseMenuAction(QStringLiteral("Delete")); // disabled: cannot be chosen
    // exec() returns null when a menu closes without a choice. The answer that could not be
    // carried out becomes one problem.
    QCOMPARE(menu.exec(QPoint(10, 10)), nullptr);
    QCOMPARE(w.problems().size(), 1);
}

void tst_ModalWatcher::printPreview()
{
    QPrinter printer(QPrinter::HighResolution);
    // With PDF output the test needs no installed printer, and the file name below keeps any
    // output in the temporary folder.
    printer.setOutputFormat(QPrinter::PdfFormat);
    QTemporaryDir dir;
    printer.setOutputFileName(dir.filePath(QStringLiteral("p.pdf")));
    QPrintPreviewDialog preview(&printer);
    preview.setWindowTitle(QStringLiteral("Print Messages"));
    // The preview asks for its pages through this signal, so without a handler there would be
    // nothing to count.
    connect(&preview, &QPrintPreviewDialog::paintRequested, this, [](QPrinter* p) {
        QPainter painter(p);
        painter.drawText(100, 100, QStringLiteral("one"));
        // The page break between the two texts is what makes the expected page count 2.
        p->newPage();
        painter.drawText(100, 100, QStringLiteral("two"));
    });

    ModalWatcher w;
    w.closePrintPreview();
    preview.exec();
    QCOMPARE(w.shown(Kind::PrintPreview).size(), 1);
    QCOMPARE(w.shown(Kind::PrintPreview).first().title, QStringLiteral("Print Messages"));
    QCOMPARE(w.shown(Kind::PrintPreview).first().pages, 2);
    QCOMPARE(w.problems(), QStringList());
}

void tst_ModalWatcher::twoWatchersAtOnce()
{
    // A fixture's watcher and a test's own: each records every box, the newest
    // with an answer for a box answers it, and each answer is used once.
    ModalWatcher outer;
    // Queued on the older watcher and left waiting while the inner one still has an answer of its
    // own.
    outer.pressButton(QMessageBox::No);
    {
        ModalWatcher inner;
        inner.pressButton(QMessageBox::Yes);
        QCOMPARE(QMessageBox::question(nullptr, QStringLiteral("T"), QStringLiteral("first")), QMessageBox::Yes);
        // The inner watcher spent its Yes on the first box, so the outer one's No serves this
        // second box.
        QCOMPARE(QMessageBox::question(nullptr, QStringLiteral("T"), QStringLiteral("second")), QMessageBox::No);
        const QStringList both { QStringLiteral("first"), QStringLiteral("second") };
        QCOMPARE(inner.messageTexts(), both);
        QCOMPARE(outer.messageTexts(), both);
        // The record describes the answer with the button's value in hex: Yes is 0x4000, giving
        // "press button 0x4000".
        QCOMPARE(inner.shown().at(0).answer, QStringLiteral("press button 0x%1").arg(int(QMessageBox::Yes), 0, 16));
        // The outer watcher saw this box but did not answer it, so its record carries an empty
        // answer.
        QCOMPARE(outer.shown().at(0).answer, QString());
        QCOMPARE(inner.pendingAnswers(), 0);
        QCOMPARE(outer.pendingAnswers(), 0);

        // Nobody has an answer: the box is closed once, and both say so.
        QCOMPARE(QMessageBox::question(nullptr, QStringLiteral("T"), QStringLiteral("nobody asked")), QMessageBox::No);
        QCOMPARE(inner.problems().size(), 1);
        QVERIFY(inner.problems().first().contains(QLatin1String("nobody asked")));
        QCOMPARE(outer.problems(), inner.problems());
    }
    // The outer one goes on alone, its records whole.
    outer.pressButton(QMessageBox::Retry);
    // The inner watcher was destroyed at the closing brace, so the outer one must now see and
    // answer this box by itself.
    QCOMPARE(QMessageBox::warning(
                 nullptr, QStringLiteral("T"), QStringLiteral("third"), QMessageBox::Retry | QMessageBox::Abort),
        QMessageBox::Retry);
    QCOMPARE(outer.messageTexts(),
        (QStringList { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("nobody asked"),
            QStringLiteral("third") }));
    QCOMPARE(outer.pendingAnswers(), 0);
    // Still the one problem from the unanswered box; the answered warning added none.
    QCOMPARE(outer.problems().size(), 1);
}

void tst_ModalWatcher::watcherStartedWhileDialogOpen()
{
    // The outer watcher has seen the dialog before the inner one starts; the
    // inner one answers it and its confirmation all the same.
    QDialog dlg;
    dlg.setObjectName(QStringLiteral("JobDlg"));
    auto* stop = new QPushButton(QStringLiteral("Stop"), &dlg);
    QObject::connect(stop, &QPushButton::clicked, &dlg, [&dlg]() {
        if (QMessageBox::question(&dlg, QStringLiteral("T"), QStringLiteral("Really?")) == QMessageBox::Yes)
            dlg.done(7);
    });

    ModalWatcher outer;
    // Held outside the callback so that the watcher outlives it, can answer during the rest of
    // exec(), and can be questioned afterwards.
    std::unique_ptr<ModalWatcher> inner;
    // A zero timer fires once exec() runs its event loop, so the inner watcher is created while
    // the dialog is already open.
    QTimer::singleShot(0, &dlg, [&]() {
        // Creating the inner watcher before the outer one has recorded the dialog would not test
        // the late start. If the record never comes, the dialog ends with 0 and the comparison
        // with 7 fails instead of hanging.
        if (!outer.waitForShown(1)) {
            dlg.done(0);
            return;
        }
        inner = std::make_unique<ModalWatcher>();
        inner->pressDialogButton(QStringLiteral("JobDlg"), QStringLiteral("Stop"));
        inner->pressButton(QMessageBox::Yes);
    });
    QCOMPARE(dlg.exec(), 7);
    QVERIFY(inner);
    QCOMPARE(inner->problems(), QStringList());
    QCOMPARE(outer.problems(), QStringList());
    QCOMPARE(inner->pendingAnswers(), 0);
    // Both watchers hold the same two records, dialog first and confirmation second, even though
    // the inner one started after the dialog had opened.
    for (const ModalWatcher* w : { &outer, inner.get() }) {
        QCOMPARE(w->shown().size(), 2);
        QCOMPARE(w->shown().at(0).objectName, QStringLiteral("JobDlg"));
        QCOMPARE(w->shown().at(1).text, QStringLiteral("Really?"));
    }
    QCOMPARE(inner->shown().at(1).answer, QStringLiteral("press button 0x%1").arg(int(QMessageBox::Yes), 0, 16));
}

void tst_ModalWatcher::httpServerRecordsAndAnswers()
{
    LoopbackHttpServer server;
    // The reply is built from the request, echoing path and body, so the client's checks also show
    // that the server parsed what was sent.
    server.setHandler([](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Response resp;
        resp.status = 201;
        resp.reason = "Created";
        resp.headers.append({ "X-Echo", r.path });
        resp.body = "got " + r.body;
        return resp;
    });

    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(QString::fromLatin1(server.url("/a/b?q=1"))));
    req.setRawHeader("X-Test", "yes");
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/plain"));
    QNetworkReply* reply = nam.post(req, QByteArray("payload"));
    // The check runs the event loop while it waits, which the reply needs in order to finish.
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    QCOMPARE(reply->rawHeader("X-Echo"), QByteArray("/a/b?q=1"));
    QCOMPARE(reply->readAll(), QByteArray("got payload"));
    reply->deleteLater();

    QCOMPARE(server.requestCount(), 1);
    const auto r = server.requests().first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/a/b?q=1"));
    // The header was sent as "X-Test" and is looked up in lower case, since HTTP header names
    // ignore case.
    QCOMPARE(r.header("x-test"), QByteArray("yes"));
    QCOMPARE(r.body, QByteArray("payload"));
}

void tst_ModalWatcher::httpServerRawAndSilent()
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response raw;
    // The bytes carry status line, headers, blank line and body themselves. Content-Length must
    // match the body, here 2 for "no".
    raw.raw = "HTTP/1.1 404 Not Here\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
    server.setResponse(raw);
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(QString::fromLatin1(server.url("/x")))));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    QCOMPARE(reply->readAll(), QByteArray("no"));
    delete reply;

    LoopbackHttpServer::Response silent;
    silent.neverAnswer = true;
    server.setResponse(silent);
    QNetworkRequest req(QUrl(QString::fromLatin1(server.url("/y"))));
    // The server stays silent, so this limit of 300 milliseconds is what ends the request. Qt
    // reports a transfer timeout as a cancelled operation.
    req.setTransferTimeout(300);
    reply = nam.get(req);
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
    // The unanswered request is counted too: one for /x and one for /y.
    QCOMPARE(server.requestCount(), 2);

    // Nothing listens on the closed port.
    reply
        = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(LoopbackHttpServer::closedPort()))));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::ConnectionRefusedError);
    delete reply;
}

QTEST_MAIN(tst_ModalWatcher)
#include "tst_ModalWatcher.moc"
