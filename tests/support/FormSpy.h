#pragma once

#include "tests/support/JobRun.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class ProgressForm;

// Records what a job's progress dialog shows after each of the job's reports.
// Each report reaches the dialog as one queued call; the spy delivers it and
// reads the dialog right after it, so no report is missed.
class FormSpy : public QObject
{
public:
    explicit FormSpy(ProgressForm& form);

    QList<Step> steps;
    // Called once, from the event loop, when the progress text first reads this.
    QString triggerText;
    std::function<void()> trigger;

    void record();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    ProgressForm& m_form;
};
