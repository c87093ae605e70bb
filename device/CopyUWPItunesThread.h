#pragma once

#include "foundation/JobThread.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QThread>

class JobProgress;

// Copies one folder tree (the support files of the store edition of iTunes) into "vellomarine_itunes" in the
// home folder and leaves the marker "__CopyUWPItunesThread" in the copy once it is complete. Reports through
// its progress dialog. Existing files of an earlier copy are kept as they are.
class CopyUWPItunesThread : public JobThread
{
    Q_OBJECT

public:
    CopyUWPItunesThread(QString source, bool clearFirst, JobProgress& form, QObject* parent);

    static QDir uwpItunesSaveDir(const QString& source);
    static bool isUWPItunesCopied(const QDir& dir);

    // One file or folder into target (created when missing); false with the file's error text on a failed copy.
    bool copyFiles(const QFileInfo& source, QDir target, QString& error);

protected:
    void work() override;

private:
    QString m_source;
    bool m_clearFirst;

    Q_DISABLE_COPY_MOVE(CopyUWPItunesThread)
};
