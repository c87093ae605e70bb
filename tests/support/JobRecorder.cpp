/*
 * Collects a job's reports under a mutex, since they come from the job's thread, and replays them
 * afterwards as a dialog would have shown them. The reports and the position of a confirmed cancel
 * are the shared state, and m_ended tells whether a success, error or cancel has already come. A
 * cancel is carried out in the recorder's own thread, so that thread has to deliver events while
 * the job runs, which runToEnd does.
 */
#include "tests/support/JobRecorder.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSemaphore>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>
#include <utility>

JobRecorder::JobRecorder() = default;

JobRecorder::~JobRecorder() = default;

void JobRecorder::invokeUpdateProgress(QString status, int curProgress, QString progressText)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Progress, status, curProgress, progressText });
}

void JobRecorder::invokeErrorOccurred(QString err)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Error, err, 0, QString() });
    m_ended = true;
    cancelled = true; // as the dialog: an error ends the progress
}

void JobRecorder::invokeSucceed(QString text)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Success, text, 0, QString() });
    m_ended = true;
}

void JobRecorder::invokeTipsWait(QString info)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Tips, info, 0, QString() });
    // Acknowledged at once: nobody is there to read it.
    tipsPending = false;
}

void JobRecorder::invokeSetCancelBtnText(QString const& text)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::CancelText, text, 0, QString() });
}

void JobRecorder::connectUserCancel(QObject* receiver, std::function<void()> onCancel)
{
    QMutexLocker lock(&m_mutex);
    m_onCancel.append({ receiver, std::move(onCancel) });
}

QList<JobRecorder::Report> JobRecorder::reports() const
{
    QMutexLocker lock(&m_mutex);
    return m_reports;
}

QStringList JobRecorder::texts(Report::Kind kind) const
{
    QStringList out;
    for (const Report& r : reports()) {
        if (r.kind == kind)
            out.append(r.status);
    }
    return out;
}

JobRun JobRecorder::asShown(const QString& title) const
{
    JobRun run;
    QString status = title;
    QString text;
    int bar = 0;
    // No bar value equals -1, so the first progress report records its percent even when that is
    // 0.
    int lastPercent = -1;
    QList<Report> seen;
    qsizetype cancelAt = -1;
    {
        // Both are copied under one lock, so that the cancel position fits the reports it was
        // counted against.
        QMutexLocker lock(&m_mutex);
        seen = m_reports;
        cancelAt = m_cancelAt;
    }
    // The first success, error or confirmed cancel ends the dialog; a later
    // success or error is not told, while a late progress report would still
    // change the (hidden) labels.
    bool ended = false;
    for (qsizetype i = 0; i < seen.size(); ++i) {
        const Report& r = seen.at(i);
        // With m_cancelAt at 2, two reports came before the cancel, so it takes effect ahead of
        // the report at index 2.
        if (i == cancelAt && !ended) {
            ended = true;
            run.result = 0;
        }
        // The exchange runs just for a success or an error: the first one sets `ended` and goes on
        // to the switch, a later one finds it set and is skipped.
        if ((r.kind == Report::Success || r.kind == Report::Error) && std::exchange(ended, true))
            continue;
        switch (r.kind) {
        case Report::Progress: {
            if (!r.status.isEmpty() && r.status != status)
                run.statuses << (status = r.status);
            // The bar keeps its value for a negative percent and ignores one above 100.
            if (r.percent >= 0 && r.percent <= 100)
                bar = r.percent;
            if (bar != lastPercent)
                run.percents << (lastPercent = bar);
            // The default text uses the bar, not the reported percent: 150 after 40 gives
            // "Progress:40%".
            const QString shown = r.text.isEmpty() ? QStringLiteral("Progress:%1%").arg(bar) : r.text;
            if (shown != text)
                run.texts << (text = shown);
            const Step step { status, bar, text };
            if (run.steps.isEmpty() || !(run.steps.last() == step))
                run.steps << step;
            break;
        }
        case Report::Success:
            run.result = 1;
            if (!r.status.isEmpty())
                run.messages << r.status;
            break;
        case Report::Error:
            run.result = 0;
            run.messages << r.status;
            break;
        default:
            break;
        }
    }
    if (!ended && cancelAt >= 0)
        run.result = 0; // cancelled after the job's last report
    run.cancelled = cancelled;
    return run;
}

void JobRecorder::cancel()
{
    // Waiting here for a call queued to this same thread would block until the timeout.
    if (QThread::currentThread() == m_home.thread()) {
        confirmCancel();
        return;
    }
    // Shared with the queued call, which may still run after the wait below has given up and this
    // frame is gone.
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        &m_home,
        [this, done] {
            confirmCancel();
            done->release();
        },
        Qt::QueuedConnection);
    if (!done->tryAcquire(1, 20000))
        qWarning("JobRecorder::cancel: the recorder's thread did not take the cancel");
}

void JobRecorder::confirmCancel()
{
    QList<std::pair<QPointer<QObject>, std::function<void()>>> handlers;
    {
        // The end is marked and the handlers are copied under the lock, but they are called
        // without it: a handler that reports back would otherwise lock this non-recursive mutex
        // again and hang.
        QMutexLocker lock(&m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        m_cancelAt = m_reports.size();
        handlers = m_onCancel;
    }
    for (const auto& [receiver, fn] : qAsConst(handlers)) {
        if (receiver)
            QMetaObject::invokeMethod(receiver, fn, Qt::AutoConnection);
    }
    cancelled = true;
}

bool JobRecorder::runToEnd(QThread& job)
{
    // This thread's events go on while the job runs: a report relayed through
    // an object of this thread, or a cancel handler, reaches its receiver.
    // The job's end comes behind them.
    QEventLoop loop;
    QObject::connect(&job, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QDeadlineTimer limit(120000);
    QTimer::singleShot(limit.remainingTime(), &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    // The finished signal comes shortly before the thread is really over, so it is still waited
    // for. The same deadline bounds loop and wait together, and false means that it ran out.
    return job.wait(limit);
}

JobRun JobRecorder::runShown(QThread& job, const QString& title) const
{
    if (!runToEnd(job)) {
        qWarning("JobRecorder::runShown: the job did not end");
        return JobRun();
    }
    return asShown(title);
}
