// The transfer's picker and notes box on a real X server, kept as
// screenshots in the build folder for review.
#include "app/DataSourceSelForm.h"
#include "app/ItemModelMain.h"
#include "app/MainWindow.h"
#include "device/IOSDevice.h"
#include "foundation/AppSettings.h"
#include "presentation/KikBubbleViewMgr.h"
#include "resources/Catalogue.h"
#include "tests/app/WindowTestTools.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/KikDataBuilder.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ModalWatcher.h"
#include "ui_DataSourceSelForm.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QtTest>

using WindowTestTools::phoneDevice;

// Drives a message transfer between two phones through its modal dialogs on an xcb screen and
// saves screenshots of the first two. The test fills the window's model by hand, with a source
// phone that holds one chat and two further phones, and queues its answers in a ModalWatcher
// before it calls restoreMessages2IOS. The answers stand in the order of the dialogs: device
// picker, notes box, iCloud warning. The callbacks leave the screenshot results and label texts in
// locals, which the checks read once the transfer has returned.
class tst_MainWindowTransferXvfb : public QObject
{
    Q_OBJECT

private slots:
    void pickerAndNotes();
};

void tst_MainWindowTransferXvfb::pickerAndNotes()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("Needs a real X server: run through vm_add_test's XVFB option.");
    WindowTestTools::FakeWindowEnv env;
    const QString error = env.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The target refuses at its iCloud check, right after the notes.
    fakedevice::PhoneSpec target;
    target.udid = QStringLiteral("00008030-00AA11BB22CC0002");
    target.cloudBackupEnabled = true;
    // Set before the window is built, because the daily requests go out from its constructor. The
    // same string is used again at the end to build the expected guide link.
    const QString host = QStringLiteral("127.0.0.1:%1").arg(LoopbackHttpServer::closedPort());
    AppSettings::setWebServiceHost(host);

    MainWindow w;
    WindowTestTools::holdStartTip(w);
    // Null for signal and slot matches all of them, so every connection from deviceSubscribe to
    // the window goes. The phones are put into the model by hand below instead.
    QObject::disconnect(&w.deviceSubscribe, nullptr, &w, nullptr);
    // Attached only now, so that its attach event reaches no attach flow.
    env.fake->attach(target);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    _IOSDeviceItemNode* source
        = w.modelMain->addIOSDevice(phoneDevice(QStringLiteral("Ann's iPhone"), QStringLiteral("udid-src")));
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Bob")), b.at(60));
    b.message(chat, b.at(10), QStringLiteral("hi"));
    source->kikData = b.data;
    w.modelMain->listChats(source);
    // This node carries the udid of the attached fake phone, so choosing it leads to the spec with
    // cloud backup on.
    w.modelMain->addIOSDevice(phoneDevice(QStringLiteral("Bob's iPhone"), target.udid));
    w.modelMain->addIOSDevice(phoneDevice(QStringLiteral("Carla's iPhone"), QStringLiteral("udid-carla")));
    w.ui->treeViewDS->setCurrentIndex(w.modelMain->indexOfItemNode(source));

    ModalWatcher watcher;
    QString pickerShot, notesShot; // empty until saved
    QStringList notesLinks;
    // Choose Bob's iPhone, then shoot the picker and confirm.
    watcher.answer(
        ModalWatcher::Kind::Dialog, QStringLiteral("DataSourceSelForm"),
        [&](QWidget* dlg) {
            auto* form = qobject_cast<DataSourceSelForm*>(dlg);
            // Index 0 is the second phone added to the model, as the source is not offered as its
            // own target.
            form->ui->cbDevice->setCurrentIndex(0);
            // A screen that does not settle gives a warning, and the screenshot is still taken.
            if (!WindowTestTools::waitForSteadyScreen(form))
                qWarning("the picker did not settle on the screen");
            pickerShot = WindowTestTools::saveScreenshot(form, QStringLiteral("TransferPicker.png"));
            form->ui->btnOK->click();
        },
        QStringLiteral("choose the first phone"));
    watcher.pressButton(QMessageBox::Ok, [&](QWidget* box) {
        if (!WindowTestTools::waitForSteadyScreen(box))
            qWarning("the notes did not settle on the screen");
        notesShot = WindowTestTools::saveScreenshot(box, QStringLiteral("TransferNotes.png"));
        for (QLabel* l : box->findChildren<QLabel*>())
            notesLinks << l->text();
    });
    watcher.pressButton(QMessageBox::Ok); // the iCloud warning
    w.restoreMessages2IOS(source->kikData.messages());
    QVERIFY(watcher.waitForAnswers(1000));

    QVERIFY2(!pickerShot.isEmpty(), "TransferPicker.png");
    QVERIFY2(!notesShot.isEmpty(), "TransferNotes.png");
    QVERIFY(!QImage(QStringLiteral(":res/turn-off-passcode-on-iphone.jpg")).isNull());
    // With a web-service host, "detail" links to the guide page there.
    QVERIFY(notesLinks.join(QLatin1Char('\n'))
                .contains(QStringLiteral("<a href=\"http://%1/guides/how-to-disable-find-my-iphone.html\">detail</a>")
                              .arg(host)));
    // The notes and the iCloud warning; the picker is a dialog and not a message box.
    QCOMPARE(watcher.messageTexts().size(), 2);
    QVERIFY(watcher.problems().isEmpty());
}

int main(int argc, char* argv[])
{
    KikBubbleViewMgr::registerUrlScheme();
    // Qt wants this attribute set before the application object exists, which is why main is
    // written out here instead of using QTEST_MAIN.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_MainWindowTransferXvfb t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindowTransferXvfb.moc"
