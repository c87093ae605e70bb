// The password check behind a progress dialog (GUI thread). Built into
// backup_widgets, so that the backup library itself loads no widgets.
#include "backup/BackupManifest.h"

#include "backup/IOSiTunesBKSetPasswordThread.h"
#include "foundation/ProgressForm.h"

bool BackupManifest::setPasscode(const QString& password, bool* failed)
{
    ProgressForm form(QString(), nullptr);
    IOSiTunesBKSetPasswordThread job(*this, password, form, nullptr);
    // An error has been told by its box, and a cancel needs no word; a
    // confirmed cancel stops the job within a moment (the key derivation is
    // left to end on its own thread).
    const bool ok = form.runJob(job);
    if (failed)
        *failed = !ok;
    return ok && job.result;
}
