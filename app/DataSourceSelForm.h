#pragma once

#include "foundation/WinMovable.h"

#include <QDialog>
#include <QList>
#include <QString>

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

protected slots:
    // Confirms only with an entry selected; otherwise warns and stays open.
    void onBtnOkPressed();

private:
    WinMovable m_movable;

public:
    Ui_DataSourceSelForm* ui;

private:
    Q_DISABLE_COPY_MOVE(DataSourceSelForm)
};
