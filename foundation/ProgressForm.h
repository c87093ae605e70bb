#pragma once

#include "foundation/JobProgress.h"
#include "foundation/WinMovable.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class JobThread;
class Ui_ProgressForm;

// The modal, frameless progress dialog of one worker job: the program's
// JobProgress.
//
// The flow (GUI thread) creates the form and the job, starts the job, runs exec(),
// decides success as "exec() returned 1 and not cancelled", then calls waitForThread()
// before it reads the job's results and destroys both. The job reports only through
// the invoke operations, which any thread may call (queued to the GUI thread), and
// between its steps checks `cancelled`, ending by throwing JobCancelled when it is set.
//
// The dialog ends in exactly three ways: the job's error (result 0; the error box
// follows once the dialog has closed), the job's success (result 1, after the information box when there is a text),
// or a cancel the user confirmed (result 0, after userCancel()). Escape, Enter and
// closing the window do nothing. Reports that arrive after the dialog has ended are
// ignored.
//
// A confirmed cancel holds: the job's success or error that arrives while the cancel
// question is open waits for the answer. After No it takes effect as usual; after Yes
// an error is still told, but a success ends the dialog as a cancel (result 0, no
// success box) with finishedBeforeCancel() set, so that the flow starts no further
// job and can tell the user that the work had already been done.
class ProgressForm : public QDialog, public JobProgress
{
    Q_OBJECT

public:
    // `cancelled` is true once the dialog has ended with result 0 (an error or a
    // confirmed cancel); `tipsPending` until the information box has been closed.

    explicit ProgressForm(QString title, QWidget* parent = nullptr);
    ~ProgressForm() override;

    // Any thread. A non-empty status replaces the status line; a negative percent keeps
    // the bar's value; an empty text shows "Progress:<percent>%".
    void invokeUpdateProgress(QString status, int curProgress, QString progressText) override;
    void invokeErrorOccurred(QString err) override;
    void invokeSucceed(QString text) override;
    void invokeTipsWait(QString info) override;
    void invokeSetCancelBtnText(QString const& text) override;
    // Through userCancel().
    void connectUserCancel(QObject* receiver, std::function<void()> onCancel) override;

    // GUI thread.
    void setCancelable(bool cancelable);
    // After a confirmed cancel: the job had already succeeded before the answer.
    bool finishedBeforeCancel() const { return m_finishedBeforeCancel; }
    // The job's success or error has arrived and waits for the answer to the cancel
    // question, which is open.
    bool reportWaiting() const { return m_held != Held::None; }
    // The device the job works with has gone: the dialog ends at once, as a
    // cancel without the question (the job stops at its next check), and says
    // nothing; the flow tells the user once. A job's error that comes while
    // goneCheck (when set) gives true ends the dialog the same way.
    void endForGoneDevice();
    std::function<bool()> goneCheck;
    // True once the dialog ended for a device that has gone.
    bool endedForGoneDevice() const { return m_goneEnded; }
    // Waits, in steps of one second, until the job's thread has ended; never stops it
    // by force (a cancelled job ends at its next check of `cancelled`). Returns true.
    bool waitForThread(QThread& thread, bool stopIfCancelled);
    // The job whose thread the flow will wait for, given before exec(). A
    // confirmed cancel then sets `cancelled` at once and keeps the dialog
    // open, painting, with its Cancel button off, until that thread has
    // ended: the window behind it is never left unpainted while the job
    // stops, and the flow's wait returns at once.
    void endsWithThread(QThread& thread);
    // The whole protocol above for one job: starts it, runs the dialog and
    // waits for its thread. True when the job succeeded (its results may be
    // read then), false after its error or a confirmed cancel.
    bool runJob(JobThread& job);

public slots:
    void accept() override;
    void reject() override;

signals:
    void userCancel();

private slots:
    void updateProgress(QString status, int curProgress, QString progressText);
    void errorOccurred(QString err);
    void succeed(QString tipsStr);
    void onFinish(int result);
    void tipsWait(QString info);
    void cancel();
    void setCancelBtnText(QString text);

private:
    enum class Held { None, Success, Error };
    // While the cancel question is open: keeps the report and answers true.
    bool hold(Held kind, const QString& text);

    WinMovable m_movable;
    std::unique_ptr<Ui_ProgressForm> ui;
    // Set once an error, a success or a confirmed cancel has begun to end the dialog;
    // later reports (and a second ending) are ignored.
    bool m_ending = false;
    // The cancel question is open; a success or error that arrives meanwhile is held.
    bool m_asking = false;
    Held m_held = Held::None;
    QString m_heldText;
    bool m_finishedBeforeCancel = false;
    bool m_goneEnded = false;
    QPointer<QThread> m_thread; // endsWithThread's
    bool m_endWhenThreadEnds = false; // a confirmed cancel waits for the thread

    Q_DISABLE_COPY_MOVE(ProgressForm)
};
