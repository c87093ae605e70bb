// The boxes of an iPhone's attach on a real X server (xvfb-run): the Trust box
// and the notes box, kept as screenshots in the build folder for review.
#include "app/MainWindow.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/ModalWatcher.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>
#include <QtTest>

using namespace fakedevice;

namespace {

// Saves the box as it is on the screen; the file name, or an empty one when
// nothing was saved.
QString shoot(QWidget* box, const QString& name)
{
    // Let the box and its picture paint first.
    QTest::qWaitForWindowExposed(box);
    if (!WindowTestTools::waitForSteadyScreen(box))
        qWarning("the box did not settle on the screen");
    return WindowTestTools::saveScreenshot(box, name);
}

} // namespace

class tst_MainWindowDeviceXvfb : public QObject
{
    Q_OBJECT

private slots:
    void trustAndNotesBoxes();
};

void tst_MainWindowDeviceXvfb::trustAndNotesBoxes()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("Needs a real X server: run through vm_add_test's XVFB option.");
    WindowTestTools::FakeWindowEnv env;
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    MainWindow w;
    WindowTestTools::holdStartTip(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(env.waitSubscribed(w));

    // An untrusted phone: Trust box, then Abort and the pairing error. A
    // trusted one with iCloud backup on: the notes, then the iCloud warning.
    ModalWatcher watcher;
    QString trustShot, notesShot;
    QSize pictureSize;
    watcher.pressButton(QMessageBox::Abort, [&](QWidget* box) {
        trustShot = shoot(box, QStringLiteral("AttachTrustBox.png"));
        pictureSize = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->sizeHint();
    });
    watcher.pressButton(QMessageBox::Ok);
    PhoneSpec untrusted;
    untrusted.udid = QStringLiteral("00008030-0000000000000A01");
    untrusted.trusted = false;
    env.fake->attach(untrusted);
    env.fake->setPairAnswer(untrusted.udid, PairAnswer::DialogPending);
    QVERIFY(watcher.waitForAnswers(30000));

    watcher.pressButton(
        QMessageBox::Ok, [&](QWidget* box) { notesShot = shoot(box, QStringLiteral("AttachNotes.png")); });
    watcher.pressButton(QMessageBox::Ok);
    PhoneSpec cloud;
    cloud.udid = QStringLiteral("00008030-0000000000000A02");
    cloud.cloudBackupEnabled = true;
    env.fake->attach(cloud);
    QVERIFY(watcher.waitForAnswers(30000));
    WindowTestTools::deliverPostedEvents();

    QVERIFY2(watcher.problems().isEmpty(), qPrintable(watcher.problems().join(QLatin1Char('\n'))));
    QVERIFY(!trustShot.isEmpty());
    QVERIFY(!notesShot.isEmpty());
    // The Trust picture is drawn in the box: the text is taller than its words.
    QVERIFY2(pictureSize.height() > 300, qPrintable(QString::number(pictureSize.height())));
    env.fake->detach(untrusted.udid);
    env.fake->detach(cloud.udid);
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindowDeviceXvfb t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindowDeviceXvfb.moc"
