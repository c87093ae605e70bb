// The main window's first size on a screen smaller than its form: a
// 1600 x 1000 screen at a scale factor of 2 (set in CTest's environment) has
// 800 x 500 logical pixels, less than the form's 1000 x 680.
#include "app/MainWindow.h"
#include "tests/app/WindowTestTools.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

class tst_MainWindowScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstWindowFitsTheScreen();

private:
    WindowTestTools::FakeWindowEnv env;
};

void tst_MainWindowScreen::initTestCase()
{
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_MainWindowScreen::cleanupTestCase() { env.stop(); }

void tst_MainWindowScreen::firstWindowFitsTheScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const QRect room = screen->availableGeometry();
    QVERIFY2(room.width() < 1000 && room.height() < 680,
        qPrintable(QStringLiteral("the screen has %1 x %2 logical pixels; the test wants one smaller than the form")
                       .arg(room.width())
                       .arg(room.height())));

    auto w = env.build();
    QCOMPARE(w->size(), room.size()); // as large as there is room for, not larger
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->size(), room.size()); // showing it keeps the size
    WindowTestTools::saveScreenshot(w.get(), QStringLiteral("tst_MainWindowScreen.png"));
}

QTEST_MAIN(tst_MainWindowScreen)
#include "tst_MainWindowScreen.moc"
