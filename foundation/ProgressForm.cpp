#include "foundation/ProgressForm.h"

#include "foundation/JobThread.h"
#include "foundation/Tips.h"
#include "ui_ProgressForm.h"

#include <QThread>

#include <utility>

ProgressForm::ProgressForm(QString title, QWidget* parent)
    : QDialog(parent)
    , m_movable(this)
    , ui(new Ui_ProgressForm)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());

    connect(this, &QDialog::finished, this, &ProgressForm::onFinish);
    connect(ui->btnCancel, &QPushButton::pressed, this, &ProgressForm::cancel);

    setWindowTitle(title);
    ui->lbStatus->setText(title);
    ui->btnCancel->setFocusPolicy(Qt::NoFocus);
}

ProgressForm::~ProgressForm() = default;

void ProgressForm::invokeUpdateProgress(QString status, int curProgress, QString progressText)
{
    QMetaObject::invokeMethod(this, "updateProgress", Qt::AutoConnection, Q_ARG(QString, status),
        Q_ARG(int, curProgress), Q_ARG(QString, progressText));
}

void ProgressForm::invokeErrorOccurred(QString err)
{
    QMetaObject::invokeMethod(this, "errorOccurred", Qt::AutoConnection, Q_ARG(QString, err));
}

void ProgressForm::invokeSucceed(QString text)
{
    QMetaObject::invokeMethod(this, "succeed", Qt::AutoConnection, Q_ARG(QString, text));
}

void ProgressForm::invokeTipsWait(QString info)
{
    tipsPending = true;
    QMetaObject::invokeMethod(this, "tipsWait", Qt::AutoConnection, Q_ARG(QString, info));
}

void ProgressForm::invokeSetCancelBtnText(QString const& text)
{
    QMetaObject::invokeMethod(this, "setCancelBtnText", Qt::AutoConnection, Q_ARG(QString, text));
}

void ProgressForm::connectUserCancel(QObject* receiver, std::function<void()> onCancel)
{
    connect(this, &ProgressForm::userCancel, receiver, std::move(onCancel));
}

void ProgressForm::setCancelable(bool cancelable) { ui->btnCancel->setEnabled(cancelable); }

bool ProgressForm::waitForThread(QThread& thread, bool stopIfCancelled)
{
    // A cancel is cooperative: `cancelled` is set and userCancel() has been delivered;
    // the job ends at its next check, so the wait goes on until it has.
    Q_UNUSED(stopIfCancelled);
    while (!thread.wait(1000)) { }
    return true;
}

void ProgressForm::endsWithThread(QThread& thread)
{
    m_thread = &thread;
    // Queued: the thread emits it as it ends, and the dialog ends on its own thread.
    connect(&thread, &QThread::finished, this, [this] {
        if (std::exchange(m_endWhenThreadEnds, false))
            done(0);
    });
}

bool ProgressForm::runJob(JobThread& job)
{
    endsWithThread(job);
    job.start(QThread::InheritPriority);
    const bool ok = exec() == 1 && !cancelled;
    waitForThread(job, true);
    return ok;
}

void ProgressForm::accept() { }

void ProgressForm::reject() { }

void ProgressForm::updateProgress(QString status, int curProgress, QString progressText)
{
    if (!status.isEmpty())
        ui->lbStatus->setText(status);
    if (curProgress < 0)
        curProgress = ui->progressBar->value();
    ui->progressBar->setValue(curProgress);
    if (progressText.isEmpty())
        progressText = QStringLiteral("Progress:%1%").arg(curProgress);
    ui->lbProgress->setText(progressText);
}

void ProgressForm::endForGoneDevice()
{
    if (m_ending)
        return;
    m_ending = true;
    m_goneEnded = true;
    emit userCancel();
    done(0);
}

void ProgressForm::errorOccurred(QString err)
{
    if (m_ending || hold(Held::Error, err))
        return;
    if (goneCheck && goneCheck()) {
        endForGoneDevice();
        return;
    }
    m_ending = true;
    // The failure is told once the dialog has closed, not over a bar that
    // still shows the job at work.
    done(0);
    Tips::error(err);
}

void ProgressForm::succeed(QString tipsStr)
{
    if (m_ending || hold(Held::Success, tipsStr))
        return;
    m_ending = true;
    if (!tipsStr.isEmpty())
        Tips::info(tipsStr);
    done(1);
}

void ProgressForm::onFinish(int result) { cancelled = result == 0; }

void ProgressForm::tipsWait(QString info)
{
    if (!m_ending)
        Tips::info(info);
    tipsPending = false;
}

void ProgressForm::cancel()
{
    if (m_ending)
        return;
    m_asking = true;
    const bool confirmed = Tips::question(tr("Are You Sure You Want To Cancel?"));
    m_asking = false;
    const Held held = std::exchange(m_held, Held::None);
    const QString heldText = std::exchange(m_heldText, QString());
    // The device went away meanwhile: the dialog has already ended.
    if (m_ending)
        return;
    // A failure that came while the user was asked is told either way.
    if (held == Held::Error) {
        errorOccurred(heldText);
        return;
    }
    if (!confirmed) {
        if (held == Held::Success)
            succeed(heldText);
        return;
    }
    m_ending = true;
    m_finishedBeforeCancel = held == Held::Success;
    emit userCancel();
    // The job stops at its next check; the dialog stays until it has, so
    // that the window never waits for it unpainted.
    if (m_thread && m_thread->isRunning()) {
        cancelled = true;
        m_endWhenThreadEnds = true;
        ui->btnCancel->setEnabled(false);
        return;
    }
    done(0);
}

bool ProgressForm::hold(Held kind, const QString& text)
{
    if (!m_asking)
        return false;
    // The job's first report is its last: it stops reporting once it has succeeded or failed.
    if (m_held == Held::None) {
        m_held = kind;
        m_heldText = text;
    }
    return true;
}

void ProgressForm::setCancelBtnText(QString text) { ui->btnCancel->setText(text); }
