#include "backup/PasscodeDlg.h"

#include "backup/BackupManifest.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "foundation/WinMovable.h"

#include "ui_PasscodeDlg.h"

PasscodeDlg::PasscodeDlg(BackupManifest* manifest, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PasscodeDlg>())
    , manifest(manifest)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    m_movable = std::make_unique<WinMovable>(this);
    // The buttons act when the mouse goes down, as the form has always done.
    connect(ui->btnOK, &QPushButton::pressed, this, &PasscodeDlg::btnOKPressed);
}

PasscodeDlg::~PasscodeDlg() = default;

int PasscodeDlg::exec()
{
    std::deque<QString>& answers = TestSwitches::get().passwordAnswers;
    while (!answers.empty()) {
        const QString password = answers.front();
        answers.pop_front();
        if (password.isEmpty())
            return QDialog::Rejected;
        ui->txtPasscode->setText(password);
        btnOKPressed();
        if (result() == QDialog::Accepted)
            return QDialog::Accepted;
    }
    return QDialog::exec();
}

void PasscodeDlg::setNextAnswer(const QString& password) { TestSwitches::get().passwordAnswers.push_back(password); }

int PasscodeDlg::pendingAnswers() { return int(TestSwitches::get().passwordAnswers.size()); }

void PasscodeDlg::btnOKPressed()
{
    // Checked exactly as typed: surrounding blanks can be part of a password.
    const QString text = ui->txtPasscode->text();
    if (text.isEmpty()) {
        Tips::warning(tr("IDS_PWD_IS_NULL"));
        return;
    }
    bool failed = false;
    if (manifest && manifest->setPasscode(text, &failed)) {
        passcode = text;
        accept();
        return;
    }
    // A check that failed has told its error: the password was not refused.
    if (!failed)
        Tips::warning(tr("IDS_INVALID_PASSWORD"));
    ui->txtPasscode->clear();
}
