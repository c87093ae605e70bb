#pragma once

#include <QSharedPointer>
#include <QString>

class BackupManifest;
class ProgressForm;
class QThread;
class QWidget;

// Steps that several main-window flows take alike.

// Starts the job, runs its progress dialog and waits for its thread; true when
// the job succeeded (its results may be read then), false after its error or
// a confirmed cancel.
bool runFlowJob(QThread& job, ProgressForm& form);

// The backup chooser, then the password dialog when the chosen backup is
// encrypted, then the backup's file tree. Null when the user backed out of a
// dialog, or after the error box of a backup that could not be read.
QSharedPointer<BackupManifest> chooseOpenedBackup(QWidget* parent);

// What the user must do on the phone before messages are restored onto it:
// the two notes (Find My iPhone off, passcode off) with the guide link and the
// picture, as rich text beginning "Notes:".
QString transferNotesText();
