#include "tests/support/JobRecorder.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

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

void JobRecorder::cancel()
{
    cancelled = true;
    QMutexLocker lock(&m_mutex);
    for (const auto& [receiver, fn] : m_onCancel)
        QMetaObject::invokeMethod(receiver, fn, Qt::AutoConnection);
}

bool JobRecorder::runToEnd(QThread& job)
{
    job.start();
    return job.wait(120000);
}
