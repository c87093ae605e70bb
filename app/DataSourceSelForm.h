#pragma once

#include "foundation/WinMovable.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class Ui_DataSourceSelForm;

// Asks which of a few entries (the iPhones a transfer can go to) the user
// means. Each entry carries the caller's key, handed back unchanged.
class DataSourceSelForm : public QDialog
{
    Q_OBJECT

public:
    struct _SelItem
    {
        _SelItem(QString icon, QString text, void* data);

        QString icon; // resource path of the entry's icon
        QString text;
        void* data; // the caller's key; never read through here
    };

    explicit DataSourceSelForm(QWidget* parent);
    ~DataSourceSelForm() override;

    // Shows the prompt and the entries (a single one preselected, none when
    // there are more) and runs the dialog. The chosen entry's data, or null
    // when the dialog was not confirmed.
    void* execSel(QString prompt, QList<_SelItem> items);

    // For tests: the next picker is not shown; the entry at index is picked
    // and Confirm pressed (-1: the user cancelled). An index that lists no
    // entry confirms without a choice: the warning comes, and the next queued
    // answer is tried, as a user would. Each call queues one answer; they are
    // used in order. GUI thread only.
    static void setNextAnswer(int index);
    // Answers queued and not used yet.
    static int pendingAnswers();
    // The entries' texts each picker answered that way listed, oldest first.
    static QList<QStringList> listedEntries();
    // The entry each of them had selected as it came up (-1: none).
    static QList<int> preselectedEntries();

protected slots:
    // Confirms only with an entry selected; otherwise warns and stays open.
    void onBtnOkPressed();

private:
    // exec(), or the answers queued by setNextAnswer in its place.
    int execOrAnswer();

    WinMovable m_movable;

public:
    Ui_DataSourceSelForm* ui;

private:
    Q_DISABLE_COPY_MOVE(DataSourceSelForm)
};
