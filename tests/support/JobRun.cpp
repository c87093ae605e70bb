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

JobRun runJobInForm(QThread& job, ProgressForm& form, ModalWatcher& watcher, const std::function<void()>& beforeStart)
{
    JobRun run;
    const QString status0 = form.findChild<QLabel*>(QStringLiteral("lbStatus"))->text();
    const QString text0 = form.findChild<QLabel*>(QStringLiteral("lbProgress"))->text();
    QList<Step> steps;
    {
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
    run.cancelled = form.cancelled;
    run.messages = watcher.messageTexts();
    run.problems = watcher.problems();
    return run;
}

void cancelJobInForm(ModalWatcher& watcher)
{
    watcher.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    watcher.pressButton(QMessageBox::Yes);
}

void cancelAfterJobEnds(
    ModalWatcher& watcher, const std::function<bool(const QWidget*)>& when, const std::function<void()>& release)
{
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
        while (*form && !(*form)->reportWaiting() && waited.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
    });
}

std::function<bool()> cancelConfirmed(const std::atomic<ProgressForm*>& form)
{
    return [&form] {
        const ProgressForm* f = form;
        return f && f->cancelled;
    };
}

void cancelFromWorker(ProgressForm& form)
{
    auto* cancel = form.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    QMetaObject::invokeMethod(
        cancel, [cancel] { emit cancel->pressed(); }, Qt::QueuedConnection);
    QElapsedTimer waited;
    waited.start();
    while (!form.cancelled && waited.elapsed() < 20000)
        QThread::msleep(5);
}
