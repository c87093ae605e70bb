// The iPhone picker's switch for tests: queued answers pick an entry and
// press Confirm as a user would, without the dialog showing.
#include "app/DataSourceSelForm.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "resources/Catalogue.h"
#include "tests/support/ModalWatcher.h"

#include <QApplication>
#include <QtTest>

namespace {

// Only the addresses of these ints matter: they serve as the entries' opaque keys, and their
// values are never read. The size limits entries() to a count of 3.
int g_keys[3];

// Entry i gets the text "Phone i" and the key &g_keys[i], so two calls with the same count give
// equal texts and keys. nextAnswer() relies on that when it builds the list a second time to
// compare the texts.
QList<DataSourceSelForm::_SelItem> entries(int count)
{
    QList<DataSourceSelForm::_SelItem> items;
    for (int i = 0; i < count; ++i)
        items.append({ QStringLiteral(":res/iphone.png"), QStringLiteral("Phone %1").arg(i), &g_keys[i] });
    return items;
}

} // namespace

class tst_DataSourceSelForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void nextAnswer_data();
    void nextAnswer();
    void onePickerPerAnswer();
    void noAnswerShowsThePicker();
};

void tst_DataSourceSelForm::initTestCase() { QVERIFY(installEnglishCatalogue(QCoreApplication::instance())); }

// Queued answers and records are static and shared by all forms. QtTest calls this after each data
// row too, so an answer left over by a failed row can't reach the next one.
void tst_DataSourceSelForm::cleanup() { TestSwitches::reset(); }

void tst_DataSourceSelForm::nextAnswer_data()
{
    QTest::addColumn<int>("count"); // entries listed
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<int>("chosen"); // the key handed back; -1: none
    QTest::addColumn<int>("warnings"); // the boxes of a Confirm without a choice

    QTest::newRow("the only entry") << 1 << QList<int> { 0 } << 0 << 0;
    QTest::newRow("the second of three") << 3 << QList<int> { 1 } << 1 << 0;
    QTest::newRow("cancelled") << 2 << QList<int> { -1 } << -1 << 0;
    // With three entries the valid answers are 0 to 2. Answer 3 selects nothing, so Confirm raises
    // one warning and the picker goes on to answer 2, which hands back the third key.
    QTest::newRow("no choice warns, then the last") << 3 << QList<int> { 3, 2 } << 2 << 1;
    // Both 7 and 2 lie outside 0 to 1, the range for two entries, which makes two warnings before
    // -1 cancels.
    QTest::newRow("no choice twice, then cancelled") << 2 << QList<int> { 7, 2, -1 } << -1 << 2;
}

void tst_DataSourceSelForm::nextAnswer()
{
    QFETCH(int, count);
    QFETCH(QList<int>, answers);
    QFETCH(int, chosen);
    QFETCH(int, warnings);

    ModalWatcher watcher; // sees any window that shows after all
    // The whole sequence is queued up front, because execSel() returns only once an entry is
    // chosen or the picker is cancelled.
    for (const int a : answers)
        DataSourceSelForm::setNextAnswer(a);
    for (int i = 0; i < warnings; ++i)
        Tips::setNextAnswer(QMessageBox::Ok);
    QCOMPARE(DataSourceSelForm::pendingAnswers(), int(answers.size()));

    DataSourceSelForm form(nullptr);
    void* got = form.execSel(QStringLiteral("Please select an iPhone:"), entries(count));

    // The sign is tested first so that -1 never indexes g_keys.
    QCOMPARE(got, chosen < 0 ? nullptr : static_cast<void*>(&g_keys[chosen]));
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 0);
    QStringList texts;
    for (const DataSourceSelForm::_SelItem& item : entries(count))
        texts << item.text;
    // One picker records one list, however many answers it took: the row with answers 3 and 2
    // still expects a single inner list.
    QCOMPARE(DataSourceSelForm::listedEntries(), QList<QStringList> { texts });
    // A single entry comes up selected, one of several does not.
    QCOMPARE(DataSourceSelForm::preselectedEntries(), QList<int> { count == 1 ? 0 : -1 });
    QCOMPARE(Tips::pendingAnswers(), 0);
    // This builds a list of as many copies of the text as there were warnings, and an empty one
    // for 0.
    QCOMPARE(Tips::answeredTexts(), QStringList(warnings, QStringLiteral("Need to select a Device to continue.")));
    QVERIFY(watcher.shown().isEmpty());
    QVERIFY(!form.isVisible());
}

void tst_DataSourceSelForm::onePickerPerAnswer()
{
    // A flow that asks twice takes one answer each time, in order.
    ModalWatcher watcher;
    DataSourceSelForm::setNextAnswer(1);
    DataSourceSelForm::setNextAnswer(0);
    DataSourceSelForm first(nullptr);
    QCOMPARE(first.execSel(QString(), entries(2)), static_cast<void*>(&g_keys[1]));
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 1);
    DataSourceSelForm second(nullptr);
    QCOMPARE(second.execSel(QString(), entries(3)), static_cast<void*>(&g_keys[0]));
    QCOMPARE(DataSourceSelForm::listedEntries(),
        (QList<QStringList> { { QStringLiteral("Phone 0"), QStringLiteral("Phone 1") },
            { QStringLiteral("Phone 0"), QStringLiteral("Phone 1"), QStringLiteral("Phone 2") } }));
    QVERIFY(watcher.shown().isEmpty());

    // This answer is left unused on purpose, so that reset() has a queue to empty as well as the
    // records of the two pickers above.
    DataSourceSelForm::setNextAnswer(0);
    TestSwitches::reset();
    QCOMPARE(DataSourceSelForm::pendingAnswers(), 0);
    QVERIFY(DataSourceSelForm::listedEntries().isEmpty());
    QVERIFY(DataSourceSelForm::preselectedEntries().isEmpty());
}

void tst_DataSourceSelForm::noAnswerShowsThePicker()
{
    // Without a queued answer the real picker runs, and nothing is recorded.
    ModalWatcher watcher;
    // The press is arranged before execSel(), which blocks while the dialog is open. Pressing OK
    // is enough here because a single entry comes up selected.
    watcher.pressDialogButton(QStringLiteral("DataSourceSelForm"), QStringLiteral("btnOK"));
    DataSourceSelForm form(nullptr);
    QCOMPARE(form.execSel(QString(), entries(1)), static_cast<void*>(&g_keys[0]));
    QCOMPARE(watcher.problems(), QStringList());
    QCOMPARE(watcher.shown(ModalWatcher::Kind::Dialog).size(), 1);
    QVERIFY(DataSourceSelForm::listedEntries().isEmpty());
}

QTEST_MAIN(tst_DataSourceSelForm)
#include "tst_DataSourceSelForm.moc"
