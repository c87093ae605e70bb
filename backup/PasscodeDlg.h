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

protected slots:
    void btnOKPressed();

private:
    std::unique_ptr<Ui::PasscodeDlg> ui;
    std::unique_ptr<WinMovable> m_movable;
    BackupManifest* manifest;
};
