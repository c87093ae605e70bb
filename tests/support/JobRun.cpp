#include "tests/support/JobRun.h"

#include "foundation/ProgressForm.h"
#include "tests/support/ModalWatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QThread>

JobRun runJobInForm(QThread& job, ProgressForm& form, ModalWatcher& watcher, const std::function<void()>& beforeStart)
{
    JobRun run;
    auto* bar = form.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    auto* status = form.findChild<QLabel*>(QStringLiteral("lbStatus"));
    auto* text = form.findChild<QLabel*>(QStringLiteral("lbProgress"));
    QSignalSpy values(bar, &QProgressBar::valueChanged);
    QString lastStatus = status->text(), lastText = text->text();
    auto sample = [&] {
        if (status->text() != lastStatus)
            run.statuses << (lastStatus = status->text());
        if (text->text() != lastText)
            run.texts << (lastText = text->text());
    };
    // Every report reaches the dialog as a queued call: deliver each one here and read the labels after it, so
    // that no report is missed between two looks.
    struct Sampler : QObject
    {
        std::function<void()> after;
        bool eventFilter(QObject* watched, QEvent* e) override
        {
            if (e->type() != QEvent::MetaCall)
                return false;
            watched->event(e);
            after();
            return true;
        }
    } sampler;
    sampler.after = sample;
    form.installEventFilter(&sampler);
    if (beforeStart)
        beforeStart();
    job.start(QThread::InheritPriority);
    run.result = form.exec();
    form.waitForThread(job, true);
    QCoreApplication::processEvents(); // reports queued after the dialog ended are dropped
    sample();
    form.removeEventFilter(&sampler);
    run.cancelled = form.cancelled;
    for (const QList<QVariant>& v : values)
        run.percents << v.at(0).toInt();
    run.messages = watcher.messageTexts();
    run.problems = watcher.problems();
    return run;
}

void cancelJobInForm(ModalWatcher& watcher)
{
    watcher.pressDialogButton(QStringLiteral("ProgressForm"), QStringLiteral("btnCancel"));
    watcher.pressButton(QMessageBox::Yes);
}
