// What a library without widgets tells the user reaches the handler the
// program installed, in order, and only the log when none is installed.
#include "foundation/UserNotice.h"

#include <QStringList>
#include <QtTest>

class tst_UserNotice : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void handlerSeesEachWarning();
    void replacedHandlerAlone();
    void withoutHandlerOnlyLogged();
};

// The handlers below capture lists that live on a test's stack. Passing an empty function
// uninstalls the handler, so none is left holding a reference to a list that is gone.
void tst_UserNotice::cleanup() { UserNotice::setWarningHandler({}); }

void tst_UserNotice::handlerSeesEachWarning()
{
    QStringList seen;
    UserNotice::setWarningHandler([&seen](const QString& text) { seen.append(text); });
    UserNotice::warning(QStringLiteral("Turn <b>iCloud</b> off"));
    UserNotice::warning(QString());
    // Markup arrives unchanged, and an empty warning is passed on as well. The extra parentheses
    // keep QCOMPARE from splitting the list at its comma.
    QCOMPARE(seen, (QStringList { QStringLiteral("Turn <b>iCloud</b> off"), QString() }));
}

void tst_UserNotice::replacedHandlerAlone()
{
    QStringList first, second;
    UserNotice::setWarningHandler([&first](const QString& text) { first.append(text); });
    UserNotice::setWarningHandler([&second](const QString& text) { second.append(text); });
    UserNotice::warning(QStringLiteral("once"));
    QCOMPARE(first, QStringList());
    QCOMPARE(second, QStringList { QStringLiteral("once") });
}

void tst_UserNotice::withoutHandlerOnlyLogged()
{
    QStringList seen;
    UserNotice::setWarningHandler([&seen](const QString& text) { seen.append(text); });
    UserNotice::setWarningHandler({});
    // This has to come before the warning. Qt Test also fails the test if the message is never
    // logged, so the line checks the log as well as silencing it.
    QTest::ignoreMessage(QtWarningMsg, "UserNotice: no box to show this");
    UserNotice::warning(QStringLiteral("no box to show this"));
    QCOMPARE(seen, QStringList());
}

QTEST_GUILESS_MAIN(tst_UserNotice)
#include "tst_UserNotice.moc"
