/*
 * Watches a progress form as its event filter, delivers the calls queued to it and then reads its
 * labels and bar, keeping a step when it differs from the last one. An armed trigger fires once,
 * from a zero timer after the matching step.
 */
#include "tests/support/FormSpy.h"

#include "foundation/ProgressForm.h"

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QTimer>

#include <utility>

FormSpy::FormSpy(ProgressForm& form)
    : m_form(form)
{
    form.installEventFilter(this);
}

void FormSpy::record()
{
    Step s { m_form.findChild<QLabel*>(QStringLiteral("lbStatus"))->text(),
        m_form.findChild<QProgressBar*>(QStringLiteral("progressBar"))->value(),
        m_form.findChild<QLabel*>(QStringLiteral("lbProgress"))->text() };
    if (steps.isEmpty() || !(steps.last() == s))
        steps.append(s);
    if (trigger && s.text == triggerText)
        QTimer::singleShot(0, this, std::exchange(trigger, nullptr));
}

bool FormSpy::eventFilter(QObject* o, QEvent* e)
{
    if (o != &m_form || e->type() != QEvent::MetaCall)
        return false;
    // Calling event() directly bypasses the event filters, so this does not recurse; returning
    // true afterwards keeps Qt from delivering the call twice.
    static_cast<QObject&>(m_form).event(e);
    record();
    return true;
}
