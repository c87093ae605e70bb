/*
 * Lets the user pick one entry from a combo box and hands back the pointer that came with it.
 * execSel fills the box, execOrAnswer runs the dialog or plays queued answers through the same OK
 * handler, and the selected entry's stored value is turned back into the pointer. The queue and
 * the records of what was listed live in TestSwitches, so they are shared by all pickers.
 */
#include "app/DataSourceSelForm.h"

#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "ui_DataSourceSelForm.h"

#include <QCoreApplication>
#include <QIcon>

DataSourceSelForm::_SelItem::_SelItem(QString icon, QString text, void* data)
    : icon(std::move(icon))
    , text(std::move(text))
    , data(data)
{
}

DataSourceSelForm::DataSourceSelForm(QWidget* parent)
    : QDialog(parent)
    , m_movable(this)
    , ui(new Ui_DataSourceSelForm)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(getStyleSheet());
    connect(ui->btnOK, &QPushButton::pressed, this, &DataSourceSelForm::onBtnOkPressed);
}

DataSourceSelForm::~DataSourceSelForm() { delete ui; }

void* DataSourceSelForm::execSel(QString prompt, QList<_SelItem> items)
{
    ui->lbSelDevice->setText(prompt);
    for (const _SelItem& item : items) {
        // The pointer travels as an integer in the item's user data; execSel reverses the same
        // casts after the dialog.
        ui->cbDevice->insertItem(ui->cbDevice->count(), QIcon(item.icon), item.text,
            QVariant::fromValue(qlonglong(reinterpret_cast<quintptr>(item.data))));
    }
    // With two entries nothing is selected, so OK warns until the user chooses. With an empty list
    // index 0 selects nothing either.
    ui->cbDevice->setCurrentIndex(items.size() <= 1 ? 0 : -1);
    if (execOrAnswer() != 1)
        return nullptr;
    const qlonglong key = ui->cbDevice->currentData(Qt::UserRole).toLongLong();
    return reinterpret_cast<void*>(quintptr(key));
}

int DataSourceSelForm::execOrAnswer()
{
    TestSwitches::Switches& test = TestSwitches::get();
    // Recorded once per picker, before any answer changes the selection, however many answers it
    // then uses up.
    if (!test.sourceAnswers.empty()) {
        QStringList listed;
        for (int i = 0; i < ui->cbDevice->count(); ++i)
            listed.append(ui->cbDevice->itemText(i));
        test.sourcesListed.append(listed);
        test.sourcesPreselected.append(ui->cbDevice->currentIndex());
    }
    while (!test.sourceAnswers.empty()) {
        const int index = test.sourceAnswers.front();
        test.sourceAnswers.pop_front();
        // A cancel ends this picker only; answers behind it stay queued for the next one.
        if (index < 0)
            return QDialog::Rejected;
        // With two entries, the answers 5 and 0 first cause the warning and then pick the first
        // entry. If the queue runs out without a choice, the real dialog is shown.
        ui->cbDevice->setCurrentIndex(index < ui->cbDevice->count() ? index : -1);
        onBtnOkPressed();
        if (result() == QDialog::Accepted)
            return QDialog::Accepted;
    }
    return exec();
}

void DataSourceSelForm::setNextAnswer(int index) { TestSwitches::get().sourceAnswers.push_back(index); }

int DataSourceSelForm::pendingAnswers() { return int(TestSwitches::get().sourceAnswers.size()); }

QList<QStringList> DataSourceSelForm::listedEntries() { return TestSwitches::get().sourcesListed; }

QList<int> DataSourceSelForm::preselectedEntries() { return TestSwitches::get().sourcesPreselected; }

void DataSourceSelForm::onBtnOkPressed()
{
    if (ui->cbDevice->currentIndex() != -1) {
        accept();
        return;
    }
    Tips::warning(QCoreApplication::translate("DataSourceSelForm", "IDS_PLEASE_SELECT_ONE_DATASOURCE"));
}
