#include "tests/support/JobRecorder.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <QTimer>

void JobRecorder::invokeUpdateProgress(QString status, int curProgress, QString progressText)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Progress, status, curProgress, progressText });
}

void JobRecorder::invokeErrorOccurred(QString err)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Error, err, 0, QString() });
    cancelled = true; // as the dialog: an error ends the progress
}

void JobRecorder::invokeSucceed(QString text)
{
    QMutexLocker lock(&m_mutex);
    m_reports.append({ Report::Success, text, 0, QString() });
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
    int lastPercent = -1;
    for (const Report& r : reports()) {
        switch (r.kind) {
        case Report::Progress: {
            if (!r.status.isEmpty() && r.status != status)
                run.statuses << (status = r.status);
            // The bar keeps its value for a negative percent and ignores one above 100.
            if (r.percent >= 0 && r.percent <= 100)
                bar = r.percent;
            if (bar != lastPercent)
                run.percents << (lastPercent = bar);
            const QString shown = r.text.isEmpty() ? QStringLiteral("Progress:%1%").arg(bar) : r.text;
            if (shown != text)
                run.texts << (text = shown);
            break;
        }
        case Report::Success:
            if (run.result < 0)
                run.result = 1;
            if (!r.status.isEmpty())
                run.messages << r.status;
            break;
        case Report::Error:
            if (run.result < 0)
                run.result = 0;
            run.messages << r.status;
            break;
        default:
            break;
        }
    }
    if (run.result < 0 && cancelled)
        run.result = 0;
    run.cancelled = cancelled;
    return run;
}

void JobRecorder::cancel()
{
    cancelled = true;
    QMutexLocker lock(&m_mutex);
    for (const auto& [receiver, fn] : m_onCancel)
        QMetaObject::invokeMethod(receiver, fn, Qt::AutoConnection);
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
    return job.wait(limit);
}
