#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class ModalWatcher;
class ProgressForm;
class QThread;
class QWidget;

// The dialog's status line, bar and progress text after one report of a job.
struct Step
{
    QString status;
    int percent;
    QString text;
    bool operator==(const Step& o) const { return status == o.status && percent == o.percent && text == o.text; }
};

// "[status|percent|text] ..." for failure messages.
QString toString(const QList<Step>& steps);

// What a job run behind its progress dialog showed.
struct JobRun
{
    int result = -1; // what the dialog's exec() gave
    bool cancelled = false;
    QStringList statuses; // the status line after each report that changed it
    QStringList texts; // the progress text after each report that changed it
    QList<int> percents; // the bar's value after each report that changed it
    QList<Step> steps; // the three together after each report that changed any of them
    QStringList messages; // message boxes seen, in order
    QStringList problems; // windows the watcher had no answer for
};

// Runs a job the way a flow does: start it, run the dialog's modal loop, wait for the thread. The watcher holds
// the answers (queued by the caller); `beforeStart` may connect or queue more once the dialog exists.
JobRun runJobInForm(
    QThread& job, ProgressForm& form, ModalWatcher& watcher, const std::function<void()>& beforeStart = {});

// Queues the answers of a cancel confirmed only after the job has ended: the first progress dialog for which `when`
// holds (empty: any) gets its Cancel button pressed; while the question is open, `release` (may be empty) lets the job
// go on, the question is held open until the job's end has reached the dialog (at most 60 s), and then Yes.
void cancelAfterJobEnds(ModalWatcher& watcher, const std::function<bool(const QWidget*)>& when = {},
    const std::function<void()>& release = {});
