#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class BackupManifest;
class WinMovable;

namespace Ui {
class PasscodeDlg;
}

// Asks for the password of an encrypted backup and checks it; accepted only
// once the password has unlocked the backup. The flow reads `passcode` after
// exec() returned 1.
class PasscodeDlg : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PasscodeDlg)

public:
    PasscodeDlg(BackupManifest* manifest, QWidget* parent);
    ~PasscodeDlg() override;

    QString passcode;

    // Runs the dialog; an answer queued by setNextAnswer stands in for the
    // user.
    int exec() override;

    // For tests: the next dialog is not shown; password is typed and
    // confirmed (empty: the user cancelled). A password the backup refuses
    // gets its warning and the next queued answer is typed, as a user would
    // retry. Each call queues one answer; they are used in order. GUI thread
    // only.
    static void setNextAnswer(const QString& password);
    // Answers queued and not used yet.
    static int pendingAnswers();

protected slots:
    void btnOKPressed();

private:
    std::unique_ptr<Ui::PasscodeDlg> ui;
    std::unique_ptr<WinMovable> m_movable;
    BackupManifest* manifest;
};
