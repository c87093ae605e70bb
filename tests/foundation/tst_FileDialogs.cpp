// The file dialogs' switch for tests: a queued answer stands in for the user
// without a dialog; with none queued the real dialog shows.
#include "foundation/FileDialogs.h"
#include "foundation/TestSwitches.h"
#include "tests/support/ModalWatcher.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// Qt's filter syntax: three entries joined by ";;". The tests split on the same mark to get the
// list that a record or a shown dialog has to hold.
const char kFilters[] = "Text (*.txt);;CSV (*.csv);;PDF (*.pdf)";
}

class tst_FileDialogs : public QObject
{
    Q_OBJECT

private slots:
    // The queue of answers and the record of asked calls belong to the process, not to a test. An
    // answer left behind would be taken by the next test, so both ends reset. QtTest calls init()
    // and cleanup() around each data row too, which keeps the counts of 1 and 0 in saveAnswer()
    // exact.
    void init() { TestSwitches::reset(); }
    void cleanup() { TestSwitches::reset(); }

    void saveAnswer_data();
    void saveAnswer();
    void answersQueueInOrder();
    void noQueuedAnswerShowsTheDialog();
};

void tst_FileDialogs::saveAnswer_data()
{
    QTest::addColumn<QString>("filters"); // offered, joined by ";;"
    QTest::addColumn<QString>("preselected"); // the caller's selected filter before the call
    QTest::addColumn<QString>("path"); // queued
    QTest::addColumn<QString>("filter"); // queued
    QTest::addColumn<QString>("returned");
    QTest::addColumn<QString>("selected"); // the caller's selected filter afterwards

    const QString f(QString::fromLatin1(kFilters));
    // No filter is preselected and none queued, so the first one offered is reported, as a dialog
    // would show it.
    QTest::newRow("first filter") << f << QString() << "/t/a" << QString() << "/t/a"
                                  << "Text (*.txt)";
    QTest::newRow("preselected kept") << f << "PDF (*.pdf)"
                                      << "/t/a" << QString() << "/t/a"
                                      << "PDF (*.pdf)";
    // A preselected filter counts only if it is in the offered list; "Doc" is not, so the first
    // one takes its place.
    QTest::newRow("preselected not offered") << f << "Doc (*.doc)"
                                             << "/t/a" << QString() << "/t/a"
                                             << "Text (*.txt)";
    QTest::newRow("chosen") << f << "Text (*.txt)"
                            << "/t/a"
                            << "CSV (*.csv)"
                            << "/t/a"
                            << "CSV (*.csv)";
    // A queued filter that is not offered turns the whole answer into a cancel: the path "/t/a" is
    // dropped, the result is empty and the caller's "PDF" stays untouched.
    QTest::newRow("not offered cancels") << f << "PDF (*.pdf)"
                                         << "/t/a"
                                         << "Doc (*.doc)" << QString() << "PDF (*.pdf)";
    // A null path is the cancel. The filter queued with it must not reach the caller.
    QTest::newRow("cancelled") << f << "PDF (*.pdf)" << QString() << "CSV (*.csv)" << QString() << "PDF (*.pdf)";
    // With nothing offered there is nothing to fall back on, so the caller's text stays even
    // though it matches no filter.
    QTest::newRow("no filters") << QString() << "kept"
                                << "/t/b" << QString() << "/t/b"
                                << "kept";
}

void tst_FileDialogs::saveAnswer()
{
    QFETCH(QString, filters);
    QFETCH(QString, preselected);
    QFETCH(QString, path);
    QFETCH(QString, filter);
    QFETCH(QString, returned);
    QFETCH(QString, selected);

    ModalWatcher watcher; // sees a dialog that shows after all
    FileDialogs::setNextAnswer(path, filter);
    QCOMPARE(FileDialogs::pendingAnswers(), 1);
    // In and out: the call reads the preselected filter from here and writes the one chosen back.
    QString chosen = preselected;
    QCOMPARE(
        FileDialogs::saveFileName(nullptr, QStringLiteral("Save it"), QStringLiteral("/t/proposed"), filters, &chosen),
        returned);
    QCOMPARE(chosen, selected);
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    const QList<FileDialogs::Asked> asked = FileDialogs::asked();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().caption, QStringLiteral("Save it"));
    QCOMPARE(asked.first().dir, QStringLiteral("/t/proposed"));
    // Splitting an empty string gives a list of one empty entry, not an empty list, so that case
    // is spelled out.
    QCOMPARE(asked.first().filters, filters.isEmpty() ? QStringList() : filters.split(QStringLiteral(";;")));
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(watcher.problems(), QStringList());
}

// A flow with several dialogs: one answer each, in order, for either kind.
void tst_FileDialogs::answersQueueInOrder()
{
    ModalWatcher watcher;
    FileDialogs::setNextAnswer(QStringLiteral("/t/folder"));
    FileDialogs::setNextAnswer(QStringLiteral("/t/out.csv"), QStringLiteral("CSV (*.csv)"));
    // The third dialog is cancelled: a null path takes its place in the queue like an answer.
    FileDialogs::setNextAnswer(QString());
    QCOMPARE(FileDialogs::pendingAnswers(), 3);
    QCOMPARE(FileDialogs::existingDirectory(nullptr, QStringLiteral("first"), QStringLiteral("/home")),
        QStringLiteral("/t/folder"));
    QString chosen;
    QCOMPARE(
        FileDialogs::saveFileName(nullptr, QStringLiteral("second"), QString(), QString::fromLatin1(kFilters), &chosen),
        QStringLiteral("/t/out.csv"));
    QCOMPARE(chosen, QStringLiteral("CSV (*.csv)"));
    QVERIFY(FileDialogs::existingDirectory(nullptr, QStringLiteral("third"), QString()).isEmpty());
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QStringList captions;
    for (const FileDialogs::Asked& a : FileDialogs::asked())
        captions << a.caption;
    // The inner parentheses keep the commas of the braced list from being read as further
    // arguments of the macro.
    QCOMPARE(captions, (QStringList { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") }));
    QCOMPARE(FileDialogs::asked().first().dir, QStringLiteral("/home"));
    QVERIFY(watcher.shown().isEmpty());

    // An answer still waiting and the record of the three calls above must both go with one reset.
    FileDialogs::setNextAnswer(QStringLiteral("/t/x"));
    TestSwitches::reset();
    QCOMPARE(FileDialogs::pendingAnswers(), 0);
    QVERIFY(FileDialogs::asked().isEmpty());
}

// Without a queued answer the calls are QFileDialog's own: the dialog shows
// with the caller's title and filters, and the user's choice comes back.
void tst_FileDialogs::noQueuedAnswerShowsTheDialog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ModalWatcher watcher;
    // Both scripts are set before the first call, because a modal dialog holds saveFileName()
    // until it closes. The callback picks the second filter, so "CSV" can't be mistaken for the
    // default first one.
    watcher.typeFileName(dir.filePath(QStringLiteral("out.csv")),
        [](QWidget* w) { qobject_cast<QFileDialog*>(w)->selectNameFilter(QStringLiteral("CSV (*.csv)")); });
    watcher.typeFileName(dir.path());
    QString chosen;
    QCOMPARE(FileDialogs::saveFileName(
                 nullptr, QStringLiteral("Save it"), dir.path(), QString::fromLatin1(kFilters), &chosen),
        dir.filePath(QStringLiteral("out.csv")));
    QCOMPARE(chosen, QStringLiteral("CSV (*.csv)"));
    // The dialog starts in the home folder, so the temporary folder can come back only through the
    // typed name.
    QCOMPARE(FileDialogs::existingDirectory(nullptr, QStringLiteral("Folder"), QDir::homePath()),
        QDir(dir.path()).absolutePath());
    const QList<ModalWatcher::Shown> shown = watcher.shown(ModalWatcher::Kind::FileDialog);
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown.first().title, QStringLiteral("Save it"));
    // For a file dialog the watcher lists the name filters under "buttons".
    QCOMPARE(shown.first().buttons, QString::fromLatin1(kFilters).split(QStringLiteral(";;")));
    QCOMPARE(shown.last().title, QStringLiteral("Folder"));
    QCOMPARE(watcher.problems(), QStringList());
    // Calls that went to the real dialog leave no record; asked() lists those answered from the
    // queue.
    QVERIFY(FileDialogs::asked().isEmpty());
}

QTEST_MAIN(tst_FileDialogs)
#include "tst_FileDialogs.moc"
