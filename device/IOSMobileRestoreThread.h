#pragma once

#include "device/IOSDevice.h"
#include "foundation/JobThread.h"

#include <QDir>
#include <QSharedPointer>
#include <QString>

class JobProgress;
class backup2tool;

// Restores the device's prepared backup root/UDID onto the attached iPhone through the backup service engine,
// sending manifestDbName (when set) whenever the phone asks for "Manifest.db". A failure whose text names
// "MBErrorDomain/205" deletes the folder, so that the next loading makes a fresh backup.
class IOSMobileRestoreThread : public JobThread
{
    Q_OBJECT

public:
    IOSMobileRestoreThread(bool tutorialTip, QSharedPointer<IOSDevice> device, QDir root, bool systemMode,
        JobProgress& form, QObject* parent);
    ~IOSMobileRestoreThread() override;

    void setBackupPasscode(QString const& password);

    bool restoreSystemFiles = true;
    QString manifestDbName;

    // Once the job has ended: the phone took the whole backup and reported success. It restarts to apply it, so
    // that it goes away then is the restore's end.
    bool restoreApplied() const { return m_applied; }

protected:
    void work() override;
    QString errorText(const std::exception& e) const override;

protected slots:
    void backupUpdate(double pg, QString status1, QString status2);

private:
    bool m_tutorialTip;
    QSharedPointer<IOSDevice> m_device;
    QDir m_root;
    backup2tool* m_engine;
    QString passcode;
    bool m_systemMode;
    bool m_applied = false;

    Q_DISABLE_COPY_MOVE(IOSMobileRestoreThread)
};
