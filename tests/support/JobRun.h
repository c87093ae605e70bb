#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class ModalWatcher;
class ProgressForm;
class QThread;
class QWidget;

// What a job run behind its progress dialog showed.
struct JobRun
{
    int result = -1; // what the dialog's exec() gave
    bool cancelled = false;
    QStringList statuses; // the status line after each report that changed it
    QStringList texts; // the progress text after each report that changed it
    QList<int> percents; // the bar's value after each report that changed it
    QStringList messages; // message boxes seen, in order
    QStringList problems; // windows the watcher had no answer for
};

// Runs a job the way a flow does: start it, run the dialog's modal loop, wait for the thread. The watcher holds
// the answers (queued by the caller); `beforeStart` may connect or queue more once the dialog exists.
JobRun runJobInForm(
    QThread& job, ProgressForm& form, ModalWatcher& watcher, const std::function<void()>& beforeStart = {});

// Queues the answers that cancel a running job: the dialog's Cancel button, then Yes to the question.
void cancelJobInForm(ModalWatcher& watcher);

// Queues the answers of a cancel confirmed only after the job has ended: the first progress dialog for which `when`
// holds (empty: any) gets its Cancel button pressed; while the question is open, `release` (may be empty) lets the job
// go on, the question is held open until the job's end has reached the dialog (at most 60 s), and then Yes.
void cancelAfterJobEnds(ModalWatcher& watcher, const std::function<bool(const QWidget*)>& when = {},
    const std::function<void()>& release = {});

// On the job's thread, between two of its steps: presses the dialog's Cancel button on the GUI thread and waits
// (at most 20 s) until the user's Yes to the question (queued by the caller) has set the form's cancelled state.
void cancelFromWorker(ProgressForm& form);

// True once the dialog that `form` points to (none: false) has had its cancel confirmed; asked from any thread,
// such as a fake phone's that holds its answer until then.
std::function<bool()> cancelConfirmed(const std::atomic<ProgressForm*>& form);
