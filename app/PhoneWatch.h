#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QSharedPointer>

class JobThread;
class MobiledeviceSubscribe;
class ProgressForm;
class QDialog;
class QMessageBox;

// One phone through a flow that works with it. Its Detached event reaches the
// watch at once, even while the window holds device events for later. The
// flow asks left() after each box or dialog (which asks usbmuxd too, so that
// an unplug is seen however late its event comes); a job run with the watch
// ends at once when the phone goes, and so does one whose error comes while
// usbmuxd no longer lists the phone. Either way the flow ends with tell():
// one box. A prompt about the phone (trust, password, notes) run through the
// watch closes when the phone goes.
class PhoneWatch : public QObject
{
public:
    PhoneWatch(MobiledeviceSubscribe& events, const QString& udid, const QString& name);

    const QString& udid() const { return m_udid; }
    QString name; // named in the box; the UDID while it is empty
    bool left();
    // The box for the phone that went away.
    void tell() const;
    // tell() when the phone has left; true then, and the flow ends.
    bool tellIfLeft();

    // Run a prompt about the phone as g_execMessageBox and exec() do. The
    // phone's going away closes it with 0 (QDialog::Rejected), and a phone
    // already gone gets none; the flow then asks left().
    int execPrompt(const QSharedPointer<QMessageBox>& box);
    int execPrompt(QDialog& dialog);

private:
    friend bool runFlowJob(JobThread&, ProgressForm&, PhoneWatch*);
    QString m_udid;
    bool m_left = false;
    bool m_jobEnded = false; // a job's dialog ended because the phone had gone
    QPointer<ProgressForm> m_form;
    QPointer<QDialog> m_prompt;
};

// The text of ours for a phone that was unplugged during a flow.
QString phoneGoneText(const QString& name);
