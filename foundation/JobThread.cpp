/*
 * Runs a job's work() on its own thread and catches whatever it throws there, since an exception
 * leaving run() would end the program; a failure goes to JobProgress instead.
 */
#include "foundation/JobThread.h"

#include "foundation/JobProgress.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <stdexcept>

JobProgress::~JobProgress() = default;

// Kept by reference, so progress must outlive the thread.
JobThread::JobThread(JobProgress& progress, QObject* parent)
    : QThread(parent)
    , m_progress(progress)
{
}

void JobThread::run()
{
    try {
        work();
    } catch (const JobCancelled&) {
        // A cancel: the user asked for it and already knows.
    } catch (const std::exception& e) {
        m_progress.invokeErrorOccurred(errorText(e));
    } catch (...) {
        qWarning("JobThread::run: unknown exception");
        m_progress.invokeErrorOccurred(QCoreApplication::translate("JobThread", "Unexpected error."));
    }
}

QString JobThread::errorText(const std::exception& e) const { return QString::fromUtf8(e.what()); }

// A cancel takes effect only where work() calls this, never in the middle of a step.
void JobThread::throwIfCancelled() const
{
    if (m_progress.cancelled)
        throw JobCancelled {};
}
