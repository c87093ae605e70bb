/*
 * Runs a job behind a real progress form and turns the steps seen by a FormSpy into lists of
 * changes. The form's modal loop runs while the job works, and the watcher answers the windows
 * that open meanwhile. The cancel helper queues two linked answers on that watcher, one for the
 * Cancel button and one for the question after it.
 */
#include "tests/support/JobRun.h"

#include "foundation/ProgressForm.h"
#include "tests/support/FormSpy.h"
#include "tests/support/ModalWatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include <memory>

QString toString(const QList<Step>& steps)
{
    QStringList out;
    for (const Step& s : steps)
        out.append(QStringLiteral("[%1|%2|%3]").arg(s.status).arg(s.percent).arg(s.text));
    return out.join(QLatin1Char(' '));
}

JobRun runJobInForm(QThread& job, ProgressForm& form, ModalWatcher& watcher, const std::function<void()>& beforeStart)
{
    JobRun run;
    // Read before the job starts, so that a first report repeating the initial text does not count
    // as a change.
    const QString status0 = form.findChild<QLabel*>(QStringLiteral("lbStatus"))->text();
    const QString text0 = form.findChild<QLabel*>(QStringLiteral("lbProgress"))->text();
    QList<Step> steps;
    {
        // The block ends the spy's life, and with it the event filter, once its steps are copied.
        FormSpy spy(form);
        if (beforeStart)
            beforeStart();
        job.start(QThread::InheritPriority);
        run.result = form.exec();
        form.waitForThread(job, true);
        QCoreApplication::processEvents(); // reports queued after the dialog ended are dropped
        steps = spy.steps;
    }
    QString lastStatus = status0, lastText = text0;
    int lastPercent = -1;
    for (const Step& s : steps) {
        if (s.status != lastStatus)
            run.statuses << (lastStatus = s.status);
        if (s.text != lastText)
            run.texts << (lastText = s.text);
        if (s.percent != lastPercent)
            run.percents << (lastPercent = s.percent);
    }
    run.steps = steps;
    run.cancelled = form.cancelled;
    run.messages = watcher.messageTexts();
    run.problems = watcher.problems();
    return run;
}

void cancelAfterJobEnds(
    ModalWatcher& watcher, const std::function<bool(const QWidget*)>& when, const std::function<void()>& release)
{
    // The first answer stores the form here and the second reads it. The QPointer becomes null if
    // the form is destroyed, which ends the wait below.
    auto form = std::make_shared<QPointer<ProgressForm>>();
    watcher.answerWhen(
        ModalWatcher::Kind::Dialog, QStringLiteral("ProgressForm"), when ? when : [](const QWidget*) { return true; },
        [form](QWidget* w) {
            *form = qobject_cast<ProgressForm*>(w);
            w->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
        },
        QStringLiteral("press Cancel"));
    watcher.pressButton(QMessageBox::Yes, [form, release](QWidget*) {
        if (release)
            release();
        QElapsedTimer waited;
        waited.start();
        // Events are processed while waiting, since the job's last report is queued to this thread
        // and could not arrive otherwise.
        while (*form && !(*form)->reportWaiting() && waited.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
    });
}
