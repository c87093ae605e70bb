// The password check behind a progress dialog (GUI thread). Kept apart from
// the widget-free part of BackupManifest.
#include "backup/BackupManifest.h"

#include "backup/IOSiTunesBKSetPasswordThread.h"
#include "foundation/ProgressForm.h"

bool BackupManifest::setPasscode(const QString& password)
{
    ProgressForm form(QString(), nullptr);
    form.setCancelable(false);
    IOSiTunesBKSetPasswordThread job(*this, password, form, nullptr);
    job.start(QThread::InheritPriority);
    form.exec(); // its result is not used: the job's own result decides
    form.waitForThread(job, true);
    return job.result;
}
