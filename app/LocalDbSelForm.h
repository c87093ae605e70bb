#pragma once

#include "foundation/WinMovable.h"

#include <QDialog>
#include <QString>
#include <QStringList>

class Ui_LocalDbSelForm;

// Asks for the local database a backup goes into: one of the existing ones, or
// a new name. The name is checked before the dialog closes; it is returned as
// typed, blanks around it included.
class LocalDbSelForm : public QDialog
{
    Q_OBJECT

public:
    LocalDbSelForm(QStringList names, QString defName, QWidget* parent);
    ~LocalDbSelForm() override;

    // The chosen name, or an empty text when the dialog was not confirmed.
    QString execGetDbName();

    // Whether name can be a database folder's name, and the warning when not.
    static QString nameProblem(const QString& name);

    // For tests: the next dialog is not shown; name is typed and confirmed
    // (empty: the user cancelled). A name the check refuses gets its warning
    // and the next queued answer is typed, as a user would retry. Each call
    // queues one answer; they are used in order. GUI thread only.
    static void setNextAnswer(const QString& name);
    // Answers queued and not used yet.
    static int pendingAnswers();
    // The names the dialogs answered that way proposed, oldest first.
    static QStringList proposedNames();

protected slots:
    void onBtnOkPress();

private:
    WinMovable m_movable;
    QString m_name;

public:
    Ui_LocalDbSelForm* ui;

private:
    Q_DISABLE_COPY_MOVE(LocalDbSelForm)
};
