/*
 * Checks the loader's entry points: starting up without a message box, remembering the path it was
 * last given, and building a helper's full path. The path is kept between calls, so the cases
 * share it.
 */
#include "device/MobileDeviceLoader.h"
#include "tests/support/ModalWatcher.h"

#include <QtTest>

class tst_MobileDeviceLoader : public QObject
{
    Q_OBJECT

private slots:
    // Must stay first: Qt Test runs slots in declaration order, and loaderKeepsPath() changes the
    // stored path.
    void pathIsEmptyFirst();
    void initSucceedsWithoutBox();
    void loaderKeepsPath();
    void helperPath();
};

void tst_MobileDeviceLoader::pathIsEmptyFirst() { QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString()); }

void tst_MobileDeviceLoader::initSucceedsWithoutBox()
{
    ModalWatcher watcher;
    QCOMPARE(mobiledevice_init(), 1);
    QCOMPARE(watcher.messageTexts(), QStringList());
    QCOMPARE(watcher.problems(), QStringList());
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString());
}

void tst_MobileDeviceLoader::loaderKeepsPath()
{
    QString error = QStringLiteral("untouched");
    QCOMPARE(mobiledevice_loader_ini(error, QStringLiteral("/Applications/iTunes.app"), { QStringLiteral("-x") }), 1);
    // Success must leave the caller's error text alone.
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QStringLiteral("/Applications/iTunes.app"));
    // An empty path replaces the stored one.
    QCOMPARE(mobiledevice_loader_ini(error, QString(), {}), 1);
    QCOMPARE(mobiledevice_loader_ini_uwpiTunesPath(), QString());
}

void tst_MobileDeviceLoader::helperPath()
{
    QProcessEnvironment env;
    QCOMPARE(mobiledevice_exe32_path(QStringLiteral("helper"), env),
        QStringLiteral("/System/Library/PrivateFrameworks/MobileDevice.framework/Versions/A/"
                       "AppleMobileDeviceHelper.app/Contents/Resources/helper"));
    // The environment must come back without additions.
    QVERIFY(env.isEmpty());
}

QTEST_MAIN(tst_MobileDeviceLoader)
#include "tst_MobileDeviceLoader.moc"
