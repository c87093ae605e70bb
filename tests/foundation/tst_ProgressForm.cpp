#include "foundation/ProgressForm.h"
#include "foundation/WinMovable.h"
#include "tests/support/ModalWatcher.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>

using Kind = ModalWatcher::Kind;

namespace {

// A job as the program writes them: its run() is the only code on its thread, it
// reports through the form and ends by throwing JobCancelled when it sees a cancel.
class Job : public QThread
{
public:
    Job(ProgressForm& form, std::function<void(ProgressForm&)> body)
        : m_form(form)
        , m_body(std::move(body))
    {
    }
    ~Job() override { wait(); }

    std::atomic<bool> endedByCancel { false };
    std::atomic<bool> runReturned { false };

protected:
    void run() override
    {
        try {
            m_body(m_form);
        } catch (const JobCancelled&) {
            endedByCancel = true;
        }
        runReturned = true;
    }

private:
    ProgressForm& m_form;
    std::function<void(ProgressForm&)> m_body;
};

void checkCancelled(ProgressForm& form)
{
    if (form.cancelled)
        throw JobCancelled {};
}

const QString kCancelQuestion = QStringLiteral("Are You Sure You Want To Cancel?");

} // namespace

class tst_ProgressForm : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void progressRules_data();
    void progressRules();
    void outsideTextsAsWritten_data();
    void outsideTextsAsWritten();
    void reportsFromWorker();
    void closingAttemptsDoNothing();
    void errorEndsWithZero();
    void success_data();
    void success();
    void cancelAnsweredNo();
    void cancelAnsweredYes();
    void cancelKeepsLoopUntilJobEnds();
    void notCancelable();
    void lateCallsAreHarmless();
    void cancelConfirmedAfterJobEnded_data();
    void cancelConfirmedAfterJobEnded();
    void tipsWaitAndButtonText();
};

void tst_ProgressForm::form()
{
    ProgressForm f(QStringLiteral("Backing up"), nullptr);
    QCOMPARE(f.objectName(), QStringLiteral("ProgressForm"));
    QCOMPARE(f.size(), QSize(350, 122));
    QCOMPARE(f.windowTitle(), QStringLiteral("Backing up"));
    QCOMPARE(int(f.windowFlags()), 0x803);
    QCOMPARE(f.styleSheet(), getStyleSheet());
    QVERIFY(!f.cancelled);
    QVERIFY(!f.tipsPending);

    auto* status = f.findChild<QLabel*>(QStringLiteral("lbStatus"));
    auto* text = f.findChild<QLabel*>(QStringLiteral("lbProgress"));
    auto* bar = f.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    auto* cancel = f.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    QVERIFY(status && text && bar && cancel);
    QCOMPARE(status->text(), QStringLiteral("Backing up")); // the first status line is the title
    QCOMPARE(status->geometry(), QRect(20, 20, 311, 16));
    QCOMPARE(bar->geometry(), QRect(20, 40, 321, 23));
    QCOMPARE(text->geometry(), QRect(25, 70, 281, 20));
    QCOMPARE(cancel->geometry(), QRect(130, 90, 75, 23));
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->textDirection(), QProgressBar::TopToBottom);
    QCOMPARE(text->alignment(), Qt::AlignCenter);
    QVERIFY(text->text().isEmpty());
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(cancel->focusPolicy(), Qt::NoFocus);
    QVERIFY(cancel->isEnabled());
}

void tst_ProgressForm::progressRules_data()
{
    // Each row: two reports in a row (status, percent, text), then what shows.
    QTest::addColumn<QString>("status1");
    QTest::addColumn<int>("percent1");
    QTest::addColumn<QString>("text1");
    QTest::addColumn<QString>("status2");
    QTest::addColumn<int>("percent2");
    QTest::addColumn<QString>("text2");
    QTest::addColumn<QString>("expectedStatus");
    QTest::addColumn<int>("expectedBar");
    QTest::addColumn<QString>("expectedText");

    QTest::newRow("status, 40, no text") << "" << -1 << ""
                                         << "Copying" << 40 << ""
                                         << "Copying" << 40 << "Progress:40%";
    QTest::newRow("empty status keeps the line") << "Copying" << 40 << ""
                                                 << "" << 55 << ""
                                                 << "Copying" << 55 << "Progress:55%";
    QTest::newRow("negative keeps the bar") << "A" << 45 << "x"
                                            << "" << -1 << ""
                                            << "A" << 45 << "Progress:45%";
    QTest::newRow("own text") << "A" << 10 << ""
                              << "" << 20 << "3 of 7 files"
                              << "A" << 20 << "3 of 7 files";
    QTest::newRow("unmeasured step") << "A" << 10 << ""
                                     << "Waiting" << 99 << ""
                                     << "Waiting" << 99 << "Progress:99%";
    // Outside the bar's range Qt leaves the bar alone; the text tells the number asked for.
    QTest::newRow("beyond 100") << "A" << 30 << ""
                                << "" << 150 << ""
                                << "A" << 30 << "Progress:150%";
}

void tst_ProgressForm::progressRules()
{
    QFETCH(QString, status1);
    QFETCH(int, percent1);
    QFETCH(QString, text1);
    QFETCH(QString, status2);
    QFETCH(int, percent2);
    QFETCH(QString, text2);
    QFETCH(QString, expectedStatus);
    QFETCH(int, expectedBar);
    QFETCH(QString, expectedText);

    ProgressForm f(QStringLiteral("Title"), nullptr);
    // On the GUI thread the calls run at once.
    f.invokeUpdateProgress(status1, percent1, text1);
    f.invokeUpdateProgress(status2, percent2, text2);
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("lbStatus"))->text(),
        expectedStatus.isEmpty() ? QStringLiteral("Title") : expectedStatus);
    QCOMPARE(f.findChild<QProgressBar*>()->value(), expectedBar);
    QCOMPARE(f.findChild<QLabel*>(QStringLiteral("lbProgress"))->text(), expectedText);
}

void tst_ProgressForm::outsideTextsAsWritten_data()
{
    // File and folder names from a backup or a phone reach both lines.
    QTest::addColumn<QString>("text");
    QTest::newRow("italic markup") << "<i>Ivy</i>.jpg";
    QTest::newRow("a tag that would hide the rest") << "a<!--b-->c";
    QTest::newRow("an entity") << "Tom &amp; Jerry";
}

void tst_ProgressForm::outsideTextsAsWritten()
{
    QFETCH(QString, text);
    ProgressForm f(text, nullptr);
    f.invokeUpdateProgress(QString(), 10, text);
    for (const char* name : { "lbStatus", "lbProgress" }) {
        auto* label = f.findChild<QLabel*>(QLatin1String(name));
        QVERIFY(label);
        QCOMPARE(label->text(), text);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // Laid out as written: as wide as every character of the text.
        QVERIFY2(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(text), name);
    }
}

void tst_ProgressForm::reportsFromWorker()
{
    ProgressForm f(QStringLiteral("Job"), nullptr);
    QSemaphore step;
    Job job(f, [&](ProgressForm& form) {
        form.invokeUpdateProgress(QStringLiteral("Step one"), 30, QString());
        step.acquire();
        form.invokeUpdateProgress(QString(), -1, QStringLiteral("still going"));
        step.acquire();
        form.invokeSucceed(QString());
    });
    QString seenFirst, seenSecond;
    // The watcher sees the dialog and drives the test along from inside its modal loop.
    ModalWatcher w;
    w.answer(
        Kind::Dialog, QStringLiteral("ProgressForm"),
        [&](QWidget*) {
            QTRY_COMPARE(f.findChild<QLabel*>(QStringLiteral("lbProgress"))->text(), QStringLiteral("Progress:30%"));
            seenFirst = f.findChild<QLabel*>(QStringLiteral("lbStatus"))->text();
            step.release();
            QTRY_COMPARE(f.findChild<QLabel*>(QStringLiteral("lbProgress"))->text(), QStringLiteral("still going"));
            seenSecond = f.findChild<QLabel*>(QStringLiteral("lbStatus"))->text()
                + QString::number(f.findChild<QProgressBar*>()->value());
            step.release();
        },
        QStringLiteral("follow"));
    job.start();
    QCOMPARE(f.exec(), 1);
    QVERIFY(!f.cancelled);
    QVERIFY(f.waitForThread(job, true));
    QCOMPARE(seenFirst, QStringLiteral("Step one"));
    QCOMPARE(seenSecond, QStringLiteral("Step one30"));
    QVERIFY(w.shown(Kind::MessageBox).isEmpty());
}

void tst_ProgressForm::closingAttemptsDoNothing()
{
    ProgressForm f(QStringLiteral("Job"), nullptr);
    ModalWatcher w;
    QList<bool> visibleBefore;
    auto note = [&](QWidget* dlg) { visibleBefore.append(dlg->isVisible()); };
    w.pressDialogKey(QStringLiteral("ProgressForm"), Qt::Key_Escape, note);
    w.pressDialogKey(QStringLiteral("ProgressForm"), Qt::Key_Return, note);
    w.pressDialogKey(QStringLiteral("ProgressForm"), Qt::Key_Enter, note);
    w.closeDialog(QStringLiteral("ProgressForm"), note);
    w.answer(
        Kind::Dialog, QStringLiteral("ProgressForm"), [&](QWidget*) { f.invokeSucceed(QString()); },
        QStringLiteral("succeed"), note);
    QCOMPARE(f.exec(), 1);
    QCOMPARE(visibleBefore, (QList<bool> { true, true, true, true, true }));
    // Nothing asked the user anything (Enter did not reach Cancel).
    QCOMPARE(w.shown().size(), 1);
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::errorEndsWithZero()
{
    ProgressForm f(QString(), nullptr);
    Job job(f, [](ProgressForm& form) {
        form.invokeUpdateProgress(QStringLiteral("Working"), 10, QString());
        form.invokeErrorOccurred(QStringLiteral("MergeJob: disk full"));
    });
    ModalWatcher w;
    // The failure is told after the dialog has closed.
    bool dialogOpenUnderBox = true;
    w.pressButton(QMessageBox::Ok, [&](QWidget*) { dialogOpenUnderBox = f.isVisible(); });
    job.start();
    QCOMPARE(f.exec(), 0);
    QVERIFY(f.cancelled);
    QVERIFY(f.waitForThread(job, true));
    QVERIFY(!dialogOpenUnderBox);
    const auto boxes = w.shown(Kind::MessageBox);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().icon, int(QMessageBox::Critical));
    QVERIFY(boxes.first().text.contains(QLatin1String("An Error Occurred. <br/><br/>MergeJob: disk full<br/><br/>")));
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::success_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("empty text, no box") << "";
    QTest::newRow("text shows a box first") << "Successfully backed up 3 messages.";
}

void tst_ProgressForm::success()
{
    QFETCH(QString, message);
    ProgressForm f(QString(), nullptr);
    Job job(f, [message](ProgressForm& form) { form.invokeSucceed(message); });
    ModalWatcher w;
    bool dialogOpenUnderBox = false;
    int iconHeight = 0;
    if (!message.isEmpty()) {
        w.pressButton(QMessageBox::Ok, [&](QWidget* box) {
            dialogOpenUnderBox = f.isVisible();
            iconHeight = static_cast<QMessageBox*>(box)->iconPixmap().height();
        });
    }
    job.start();
    QCOMPARE(f.exec(), 1);
    QVERIFY(!f.cancelled);
    f.waitForThread(job, true);
    QCOMPARE(w.messageTexts(), message.isEmpty() ? QStringList() : QStringList { message });
    if (!message.isEmpty()) {
        QVERIFY(dialogOpenUnderBox);
        QCOMPARE(iconHeight, 32); // the information box's own icon
    }
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::cancelAnsweredNo()
{
    ProgressForm f(QString(), nullptr);
    QSignalSpy cancelSpy(&f, &ProgressForm::userCancel);
    std::atomic<bool> answered { false };
    std::atomic<int> steps { 0 };
    Job job(f, [&](ProgressForm& form) {
        while (!answered) {
            checkCancelled(form);
            ++steps;
            QThread::msleep(2);
        }
        checkCancelled(form);
        form.invokeSucceed(QString());
    });
    ModalWatcher w;
    w.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    w.pressButton(QMessageBox::No);
    w.answer(
        Kind::Dialog, QStringLiteral("ProgressForm"), [&](QWidget*) { answered = true; },
        QStringLiteral("let the job finish"));
    job.start();
    QCOMPARE(f.exec(), 1);
    QVERIFY(!f.cancelled);
    f.waitForThread(job, true);
    QVERIFY(!job.endedByCancel);
    QCOMPARE(cancelSpy.count(), 0);
    QCOMPARE(w.messageTexts(), QStringList { kCancelQuestion });
    QCOMPARE(w.shown(Kind::MessageBox).first().buttons, (QStringList { QStringLiteral("Yes"), QStringLiteral("No") }));
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::cancelAnsweredYes()
{
    ProgressForm f(QString(), nullptr);
    bool dialogOpenAtSignal = false;
    int signals_ = 0;
    connect(&f, &ProgressForm::userCancel, this, [&]() {
        ++signals_;
        dialogOpenAtSignal = f.isVisible(); // emitted before the dialog ends
    });
    std::atomic<bool> longStepDone { false };
    Job job(f, [&](ProgressForm& form) {
        // The cancel lands in the middle of a long step, which ends before the next
        // check: the flow must wait for it.
        while (!form.cancelled)
            QThread::msleep(2);
        QThread::msleep(300);
        longStepDone = true;
        checkCancelled(form);
    });
    ModalWatcher w;
    w.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    w.pressButton(QMessageBox::Yes);
    job.start();
    QCOMPARE(f.exec(), 0);
    QVERIFY(f.cancelled);
    QCOMPARE(signals_, 1);
    QVERIFY(dialogOpenAtSignal);
    QVERIFY(f.waitForThread(job, true));
    QVERIFY(job.isFinished());
    QVERIFY(longStepDone);
    QVERIFY(job.endedByCancel);
    QCOMPARE(w.messageTexts(), QStringList { kCancelQuestion }); // a cancel is no error: no error box
    QCOMPARE(w.problems(), QStringList());
}

// A job that ends a while after a confirmed cancel: the dialog stays up,
// its Cancel button off, and the window's thread keeps running its events
// (a timer started at the cancel fires) until the job has ended; the flow's
// wait then has nothing left to wait for.
void tst_ProgressForm::cancelKeepsLoopUntilJobEnds()
{
    ProgressForm f(QString(), nullptr);
    std::atomic<bool> timerFired { false };
    bool shownAtTimer = false;
    bool cancelOffAtTimer = false;
    connect(&f, &ProgressForm::userCancel, this, [&] {
        QTimer::singleShot(0, &f, [&] {
            shownAtTimer = f.isVisible();
            cancelOffAtTimer = !f.findChild<QPushButton*>(QStringLiteral("btnCancel"))->isEnabled();
            timerFired = true;
        });
    });
    std::atomic<bool> sawTimer { false };
    Job job(f, [&](ProgressForm& form) {
        while (!form.cancelled)
            QThread::msleep(2);
        // The last step after the cancel ends once the window's thread has
        // run the timer; a window that does not run its events lets it end
        // only at this bound, which no passing run reaches.
        QElapsedTimer bound;
        bound.start();
        while (!timerFired && bound.elapsed() < 20000)
            QThread::msleep(2);
        sawTimer = timerFired.load();
        checkCancelled(form);
    });
    ModalWatcher w;
    w.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    w.pressButton(QMessageBox::Yes);
    f.endsWithThread(job);
    job.start();
    QCOMPARE(f.exec(), 0);
    QVERIFY(job.isFinished());
    QVERIFY(f.waitForThread(job, true));
    QVERIFY(sawTimer);
    QVERIFY(shownAtTimer);
    QVERIFY(cancelOffAtTimer);
    QVERIFY(f.cancelled);
    QVERIFY(job.endedByCancel);
    QCOMPARE(w.messageTexts(), QStringList { kCancelQuestion });
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::notCancelable()
{
    ProgressForm f(QString(), nullptr);
    f.setCancelable(false);
    auto* cancel = f.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    QVERIFY(!cancel->isEnabled());
    QSignalSpy cancelSpy(&f, &ProgressForm::userCancel);
    ModalWatcher w;
    w.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    w.answer(
        Kind::Dialog, QStringLiteral("ProgressForm"), [&](QWidget*) { f.invokeSucceed(QString()); },
        QStringLiteral("succeed"));
    QCOMPARE(f.exec(), 1);
    QCOMPARE(w.shown().size(), 1); // no question was asked
    QCOMPARE(cancelSpy.count(), 0);
    QCOMPARE(w.problems(), QStringList());

    // A Cancel that does nothing must not be drawn like one that works: the
    // text greyed and the frame of the enabled button gone.
    f.show();
    const QImage disabled = cancel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    cancel->setEnabled(true);
    const QImage enabled = cancel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(disabled.size(), enabled.size());
    const QPoint frame(disabled.width() / 2, 0);
    QVERIFY2(disabled.pixel(frame) != enabled.pixel(frame), "the disabled button has the enabled one's frame");
    const QString shot = qEnvironmentVariable("VM_SCREENSHOT_DIR");
    if (!shot.isEmpty() && QDir().mkpath(shot)) {
        cancel->setEnabled(false);
        f.grab().save(QDir(shot).absoluteFilePath(QStringLiteral("progress-cancel-disabled.png")));
        cancel->setEnabled(true);
        f.grab().save(QDir(shot).absoluteFilePath(QStringLiteral("progress-cancel-enabled.png")));
    }
}

void tst_ProgressForm::lateCallsAreHarmless()
{
    auto* f = new ProgressForm(QString(), nullptr);
    QSemaphore ended;
    Job* job = nullptr;
    job = new Job(*f, [&](ProgressForm& form) {
        form.invokeSucceed(QString());
        ended.acquire(); // the dialog has ended now
        form.invokeUpdateProgress(QStringLiteral("late"), 50, QString());
        form.invokeErrorOccurred(QStringLiteral("late error"));
        form.invokeSucceed(QStringLiteral("late success"));
        form.invokeTipsWait(QStringLiteral("late tip"));
    });
    ModalWatcher w;
    job->start();
    QCOMPARE(f->exec(), 1);
    ended.release();
    f->waitForThread(*job, true);
    // Some event loop may still run while the form exists: nothing is shown, the outcome stays.
    // The job has ended, so all its late calls are posted; deliver them here.
    QCoreApplication::sendPostedEvents(f, QEvent::MetaCall);
    QVERIFY(w.shown(Kind::MessageBox).isEmpty());
    QVERIFY(!f->cancelled);
    QCOMPARE(f->result(), 1);
    QVERIFY(!f->tipsPending);

    // Calls still queued when the form goes are dropped with it.
    f->invokeErrorOccurred(QStringLiteral("after")); // runs at once here: ignored
    delete job;
    QMetaObject::invokeMethod(f, "errorOccurred", Qt::QueuedConnection, Q_ARG(QString, QStringLiteral("queued")));
    delete f;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QVERIFY(w.shown(Kind::MessageBox).isEmpty());
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::cancelConfirmedAfterJobEnded_data()
{
    QTest::addColumn<bool>("jobSucceeds");
    QTest::addColumn<bool>("yes");
    QTest::newRow("success, then Yes") << true << true;
    QTest::newRow("success, then No") << true << false;
    QTest::newRow("error, then Yes") << false << true;
    QTest::newRow("error, then No") << false << false;
}

// The job ends while the cancel question is open. Its report waits for the
// answer: a confirmed cancel holds (no success box, result 0, the form knows the
// job had finished); No lets the success stand; an error is told either way.
void tst_ProgressForm::cancelConfirmedAfterJobEnded()
{
    QFETCH(bool, jobSucceeds);
    QFETCH(bool, yes);
    ProgressForm f(QString(), nullptr);
    QSignalSpy cancelSpy(&f, &ProgressForm::userCancel);
    QSemaphore go;
    Job job(f, [&](ProgressForm& form) {
        go.acquire();
        if (jobSucceeds)
            form.invokeSucceed(QStringLiteral("All done."));
        else
            form.invokeErrorOccurred(QStringLiteral("It failed."));
    });
    ModalWatcher w;
    w.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    bool openWhileWaiting = false;
    w.pressButton(yes ? QMessageBox::Yes : QMessageBox::No, [&](QWidget*) {
        go.release();
        QTRY_VERIFY(f.reportWaiting()); // the job's end arrives inside the question's loop
        openWhileWaiting = f.isVisible();
    });
    if (!(jobSucceeds && yes))
        w.pressButton(QMessageBox::Ok); // the success or error box
    job.start();
    const int result = f.exec();
    f.waitForThread(job, true);
    QVERIFY(openWhileWaiting);
    QVERIFY(!f.reportWaiting());
    QCOMPARE(result, jobSucceeds && !yes ? 1 : 0);
    QCOMPARE(f.cancelled.load(), result == 0);
    QCOMPARE(f.finishedBeforeCancel(), jobSucceeds && yes);
    QCOMPARE(cancelSpy.count(), jobSucceeds && yes ? 1 : 0);
    const QStringList texts = w.messageTexts();
    QCOMPARE(texts.size(), jobSucceeds && yes ? 1 : 2);
    QCOMPARE(texts.first(), kCancelQuestion);
    if (jobSucceeds && !yes)
        QCOMPARE(texts.last(), QStringLiteral("All done."));
    if (!jobSucceeds)
        QVERIFY2(texts.last().contains(QStringLiteral("It failed.")), qPrintable(texts.last()));
    QCOMPARE(w.problems(), QStringList());
}

void tst_ProgressForm::tipsWaitAndButtonText()
{
    ProgressForm f(QString(), nullptr);
    std::atomic<bool> pendingRightAfterCall { false };
    // The box must stay open until the job has looked: closed earlier, a sound
    // form would read "not pending" there too.
    QSemaphore looked;
    Job job(f, [&](ProgressForm& form) {
        form.invokeSetCancelBtnText(QStringLiteral("Stop"));
        form.invokeTipsWait(QStringLiteral("Unlock your iPhone."));
        pendingRightAfterCall = form.tipsPending.load();
        looked.release();
        while (form.tipsPending)
            QThread::msleep(2);
        form.invokeSucceed(QString());
    });
    ModalWatcher w;
    QString buttonText;
    bool dialogOpenUnderBox = false;
    w.pressButton(QMessageBox::Ok, [&](QWidget*) {
        QVERIFY(looked.tryAcquire(1, 20000));
        buttonText = f.findChild<QPushButton*>(QStringLiteral("btnCancel"))->text();
        dialogOpenUnderBox = f.isVisible();
    });
    job.start();
    QCOMPARE(f.exec(), 1);
    f.waitForThread(job, true);
    QVERIFY(pendingRightAfterCall);
    QVERIFY(!f.tipsPending);
    QCOMPARE(buttonText, QStringLiteral("Stop"));
    QVERIFY(dialogOpenUnderBox);
    QCOMPARE(w.messageTexts(), QStringList { QStringLiteral("Unlock your iPhone.") });
    QCOMPARE(w.problems(), QStringList());
}

QTEST_MAIN(tst_ProgressForm)
#include "tst_ProgressForm.moc"
