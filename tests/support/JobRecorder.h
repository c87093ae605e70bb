#pragma once

#include "foundation/JobProgress.h"
#include "tests/support/JobRun.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QThread;

// A JobProgress that records what a job reports, so that a job's test runs it
// without a window: start the job, wait for its thread, read the reports.
// The thread that makes the recorder stands for the dialog's (GUI) thread.
class JobRecorder : public JobProgress
{
public:
    JobRecorder();
    ~JobRecorder() override;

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
    // (the dialog would stay open). As with the dialog, the first success,
    // error or confirmed cancel ends it: a later success or error is not
    // told (a later progress report still changes the hidden labels).
    JobRun asShown(const QString& title = QString()) const;

    // The user's confirmed cancel, played in the order of the dialog's: in
    // the recorder's thread the cancel handlers are called (at once for a
    // receiver of that thread, queued for one of another), and only then is
    // `cancelled` set. So whatever waits for `cancelled` finds the handlers'
    // work done, as a fake phone that holds its answer until then needs.
    // From another thread (a job's hook) it returns once `cancelled` is set,
    // waiting at most 20 s for the recorder's thread to deliver it. Nothing
    // happens once the dialog would have ended (an earlier cancel, the job's
    // success or error).
    void cancel();

    // Starts the job and waits (at most two minutes) for its thread to end,
    // delivering this thread's events meanwhile.
    static bool runToEnd(QThread& job);
    // runToEnd, then asShown(title); a run with result -1 (and a warning) when the job did not end.
    JobRun runShown(QThread& job, const QString& title = QString()) const;

private:
    void confirmCancel();

    mutable QMutex m_mutex;
    QList<Report> m_reports;
    bool m_ended = false; // the dialog would have ended: a success, an error or a confirmed cancel came
    qsizetype m_cancelAt = -1; // the reports that came before a confirmed cancel
    QList<std::pair<QPointer<QObject>, std::function<void()>>> m_onCancel;
    QObject m_home; // lives in the recorder's thread, where a cancel is confirmed
};
