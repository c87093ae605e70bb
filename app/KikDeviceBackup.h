#pragma once

#include <QSharedPointer>
#include <QString>

class BackupManifest;
class IOSDevice;
class PhoneWatch;
class QWidget;

// What a load makes of a phone, and a transfer makes again before it writes:
// the temporary backup of Kik's containers and the mirror out of it.

// The partial backup of the phone's Kik containers into its temporary backup
// that a load makes, incremental when a complete one is there. False after its
// error or a cancel (told by its dialog), or when the phone went away (told:
// one box). subFolder: the folder of temporary backups it goes into.
bool runKikDeviceBackup(const QSharedPointer<IOSDevice>& device, PhoneWatch& watch, QWidget* parent,
    const QString& subFolder = QStringLiteral("kik"));

// Mirrors Kik's containers out of the opened temporary backup into the
// device's mirror. False after the job's error or a cancel, or when no store
// arrived (told). With keepUntilDone the copy goes into a folder beside the
// mirror and takes its place once complete: a failure or a cancel leaves the
// mirror as it was.
bool mirrorKikFromBackup(BackupManifest& backup, const IOSDevice& device, QWidget* parent, bool keepUntilDone = false);
