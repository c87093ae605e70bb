// The password check behind a progress dialog (GUI thread). Built into
// backup_widgets, so that the backup library itself loads no widgets.
#include "backup/BackupManifest.h"

#include "backup/IOSiTunesBKSetPasswordThread.h"
#include "foundation/ProgressForm.h"

bool BackupManifest::setPasscode(const QString& password, bool* failed)
{
    ProgressForm form(QString(), nullptr);
    form.setCancelable(false);
    IOSiTunesBKSetPasswordThread job(*this, password, form, nullptr);
    job.start(QThread::InheritPriority);
    // The job's own result decides; the dialog's tells an error (it cannot
    // be cancelled), which its box has told.
    const bool told = form.exec() != 1;
    form.waitForThread(job, true);
    if (failed)
        *failed = told;
    return job.result;
}
