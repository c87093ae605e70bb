#pragma once

#include "foundation/JobProgress.h"
#include "tests/support/JobRun.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

class QObject;
class QThread;

// A JobProgress that records what a job reports, so that a job's test runs it
// without a window: start the job, wait for its thread, read the reports.
class JobRecorder : public JobProgress
{
public:
    struct Report
    {
        enum Kind { Progress, Error, Success, Tips, CancelText } kind;
        QString status; // Progress: the status given; else the text
        int percent = 0;
        QString text; // Progress: the progress text
    };

    void invokeUpdateProgress(QString status, int curProgress, QString progressText) override;
    void invokeErrorOccurred(QString err) override;
    void invokeSucceed(QString text) override;
    void invokeTipsWait(QString info) override;
    void invokeSetCancelBtnText(QString const& text) override;
    void connectUserCancel(QObject* receiver, std::function<void()> onCancel) override;

    // Everything reported so far, in order; any thread.
    QList<Report> reports() const;
    // The texts of the reports of one kind, in order.
    QStringList texts(Report::Kind kind) const;

    // The reports as the progress dialog would show them: the status line
    // (first the title), the bar and the progress text after each report that
    // changed them, and as messages the texts of the boxes it would show (a
    // non-empty success text, the error). result is 1 after a success, 0 after
    // an error or a confirmed cancel, and -1 when the job reported neither
    // (the dialog would stay open).
    JobRun asShown(const QString& title = QString()) const;

    // What a confirmed cancel does: sets `cancelled` and calls the cancel
    // handlers, each in its receiver's thread.
    void cancel();

    // Starts the job and waits (at most two minutes) for its thread to end,
    // delivering this thread's events meanwhile.
    static bool runToEnd(QThread& job);

private:
    mutable QMutex m_mutex;
    QList<Report> m_reports;
    QList<std::pair<QObject*, std::function<void()>>> m_onCancel;
};
