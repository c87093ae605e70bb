/*
 * Runs a job behind its progress dialog and ties that dialog to a watched phone for as long as the
 * job runs.
 */
#include "app/FlowJob.h"

#include "app/PhoneWatch.h"
#include "device/iDevice.h"
#include "foundation/JobThread.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"

#include <QCoreApplication>

bool runFlowJob(JobThread& job, ProgressForm& form, PhoneWatch* watch)
{
    if (watch) {
        watch->m_form = &form;
        // m_left is read first, so a departure already recorded skips the query. The form keeps
        // the bare pointer: the watch must outlive it.
        form.goneCheck = [watch] { return watch->m_left || !mobiledevice_attached(watch->udid()); };
        // Queued: it ends the dialog once it runs.
        if (watch->m_left)
            QMetaObject::invokeMethod(&form, &ProgressForm::endForGoneDevice, Qt::QueuedConnection);
    }
    const bool ok = form.runJob(job);
    if (watch) {
        watch->m_form = nullptr;
        // Or-ed, so that a later job ending normally does not wipe out an earlier loss.
        watch->m_jobEnded = watch->m_jobEnded || form.endedForGoneDevice();
    }
    return ok;
}

bool tellDoneBeforeCancel(const ProgressForm& form)
{
    if (!form.finishedBeforeCancel())
        return false;
    showDoneBeforeCancel();
    return true;
}

void showDoneBeforeCancel() { Tips::info(QCoreApplication::translate("MainWindow", "IDS_DONE_BEFORE_CANCEL")); }
