// The file tree's build behind a progress dialog (GUI thread). Built into
// backup_widgets, so that the backup library itself loads no widgets.
#include "backup/BackupManifest.h"

#include "backup/BackupTreeThread.h"
#include "foundation/ProgressForm.h"

bool BackupManifest::parseInfoBehindDialog(QWidget* parent)
{
    if (!root.children.isEmpty())
        return true;
    ProgressForm form(QString(), parent);
    BackupTreeThread job(*this, form, nullptr);
    // An error has been told by the dialog's box, and a cancel needs no word.
    return form.runJob(job);
}
