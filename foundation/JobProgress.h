#pragma once

#include <QString>

#include <atomic>
#include <functional>

class QObject;

// What a job throws between its steps once the user has confirmed a cancel.
// Deliberately no std::exception: a handler for failures never takes it for one.
struct JobCancelled
{
};

// What a worker job reports to, and asks of, whoever shows its progress: the
// progress dialog in the program, a recorder in a job's test. No widgets, so a
// job and its test need no window.
//
// The job reports only through the invoke operations, which any thread may
// call, and checks `cancelled` between its steps (throwing JobCancelled).
class JobProgress
{
public:
    // True once the user confirmed a cancel (or the progress ended with an
    // error). Written by the progress side, read by the job between its steps.
    std::atomic<bool> cancelled { false };
    // True from invokeTipsWait until its information has been acknowledged.
    std::atomic<bool> tipsPending { false };

    virtual ~JobProgress();

    // A non-empty status replaces the status line; a negative percent keeps
    // the bar's value; an empty text shows "Progress:<percent>%".
    virtual void invokeUpdateProgress(QString status, int curProgress, QString progressText) = 0;
    virtual void invokeErrorOccurred(QString err) = 0;
    virtual void invokeSucceed(QString text) = 0;
    // Shows info and sets tipsPending until it has been acknowledged.
    virtual void invokeTipsWait(QString info) = 0;
    virtual void invokeSetCancelBtnText(QString const& text) = 0;

    // Calls onCancel, in receiver's thread, each time the user confirms a
    // cancel, for as long as receiver lives.
    virtual void connectUserCancel(QObject* receiver, std::function<void()> onCancel) = 0;
};
