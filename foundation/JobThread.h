#pragma once

#include <QString>
#include <QThread>

#include <exception>

class JobProgress;

// The worker thread of one job. run() does the job's work() and turns its
// ending into the job protocol's report, the same way for every job: a cancel
// (JobCancelled, thrown between steps) ends it without a word, any other
// exception is reported as the job's error. A work() that returns has
// reported its own success.
class JobThread : public QThread
{
    Q_OBJECT

public:
    JobThread(JobProgress& progress, QObject* parent);

protected:
    void run() final;
    virtual void work() = 0;
    // The error text reported for e; by default e's own text.
    virtual QString errorText(const std::exception& e) const;

    // Throws JobCancelled when the user has confirmed a cancel.
    void throwIfCancelled() const;

    JobProgress& jobProgress() const { return m_progress; }

private:
    JobProgress& m_progress;

    Q_DISABLE_COPY_MOVE(JobThread)
};
