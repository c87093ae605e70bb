// The connected-device record: its folders, its version numbers and the backup-setting check against the fake
// iPhone. The device warns through the handler the window installs (the program's warning box); here the test's
// handler records each warning instead.

#include "device/IOSDevice.h"
#include "foundation/FileUtils.h"
#include "foundation/UserNotice.h"
#include "tests/fakedevice/FakeDevice.h"

#include <QImage>
#include <QSharedPointer>
#include <QtTest>

#include <memory>

using namespace fakedevice;

namespace {

const QString kUdid = QStringLiteral("00008110-0012345678901234");
// This text and the next are compared as a whole with what the device record sends to the warning
// handler, so a change of wording there has to be repeated here.
const QString kICloudText
    = QStringLiteral("Failed to transfer data to device. Please turn off iCloud backup on your iPhone to try again.");
const QString kEncryptText = QStringLiteral(
    "Failed to transfer data to device. Your iTunes backup is encrypted. Please run iTunes on computer and then "
    "uncheck \"Encrypt iPhone backup\" option to try again.");

// Builds the expected warning: the text as it is, without escaping, then two line breaks and the
// picture.
QString withPicture(const QString& text, const char* picture)
{
    return text + QStringLiteral("<br/><br/><img src=\"") + QLatin1String(picture) + QStringLiteral("\"/>");
}

} // namespace

// The tests fall into two groups. Folder and version tests work on a bare IOSDevice with a few
// fields set. The checkSettings tests attach a described phone to the fake, let the device record
// read its backup settings, and compare both the returned permission and the warnings collected by
// the handler.
class tst_IOSDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fieldsStartEmpty();
    // Has to stay ahead of kikRootDirIsNotMade(), which makes the folder of the same UDID. Qt Test
    // runs the slots in the order declared here.
    void cacheDirIsMadeInDataFolder();
    void kikRootDirIsNotMade();
    void cacheDirOfOddUdid_data();
    void cacheDirOfOddUdid();
    void plainUdid_data();
    void plainUdid();
    void versionList_data();
    void versionList();
    void checkSettings_data();
    void checkSettings();
    void checkOnDetachedDevice();
    void checkIgnoresNonBooleanSetting();
    void picturesAreResources();

private:
    std::unique_ptr<FakeDevice> fake;
    // Filled by the handler from initTestCase() and emptied before each test, so it holds the
    // warnings of one test or one data row.
    QStringList warnings;
};

void tst_IOSDevice::initTestCase()
{
    // Installed once for the whole run. The handler keeps a pointer to this object, which lives
    // until the last test has ended.
    UserNotice::setWarningHandler([this](const QString& text) { warnings << text; });
}

void tst_IOSDevice::init()
{
    warnings.clear();
    // A new fake for each test and each data row, so phones and settings from one do not reach the
    // next. Its address is exported each time, once it has started.
    fake = std::make_unique<FakeDevice>();
    QVERIFY2(fake->start(), qPrintable(fake->error()));
    fake->exportAddress();
}

void tst_IOSDevice::cleanup()
{
    FAKEDEVICE_VERIFY_CLEAN(*fake);
    fake.reset();
}

void tst_IOSDevice::fieldsStartEmpty()
{
    const IOSDevice d;
    // Going through pointers avoids copying the strings and reports any field that does not start
    // empty.
    for (const QString* f : { &d.name, &d.udid, &d.countryCode, &d.productVersion, &d.productType, &d.passcode })
        QVERIFY(f->isEmpty());
}

void tst_IOSDevice::cacheDirIsMadeInDataFolder()
{
    auto dev = QSharedPointer<IOSDevice>::create();
    dev->udid = kUdid;
    const QString expected = g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache/") + kUdid);
    // The test needs a data folder without an entry for this UDID; otherwise it could not show
    // that cacheDir() makes the folder.
    QVERIFY(!QFileInfo::exists(expected));
    const QDir dir = dev->cacheDir();
    QCOMPARE(dir.absolutePath(), expected);
    QVERIFY(dir.isAbsolute());
    QVERIFY(QFileInfo(expected).isDir());
    // A second call finds it.
    QCOMPARE(dev->cacheDir().absolutePath(), expected);

    // With an empty UDID nothing is appended, and the result is the common folder itself.
    IOSDevice none;
    QCOMPARE(none.cacheDir().absolutePath(), g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache")));
}

void tst_IOSDevice::cacheDirOfOddUdid_data()
{
    QTest::addColumn<QString>("udid");
    // kept tells whether the UDID is used as the folder name. Where it is false, the name is the
    // MD5 of the UDID.
    QTest::addColumn<bool>("kept");
    QTest::newRow("new style") << "00008030-001A2D3C0E83802E" << true;
    // The underscore is accepted for a cache folder, although plainUdid_data() lists it as not
    // plain. The two rules differ, so one cannot stand in for the other.
    QTest::newRow("virtual") << "virtual_0cc175b9c0f1b6a831c399e269772661" << true;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("dot") << "." << false;
    // Used as it stands, this would lead out of ios_cache. The hash has no separators or dots, so
    // the folder stays directly below it.
    QTest::newRow("climbs out") << "../../../x" << false;
    QTest::newRow("absolute") << "/tmp/x" << false;
    QTest::newRow("subfolder") << "a/b" << false;
    QTest::newRow("backslash") << "a\\b" << false;
}

void tst_IOSDevice::plainUdid_data()
{
    // usbmuxd passes on any serial a USB device gives; only a plain name may
    // name the phone's folders.
    QTest::addColumn<QString>("udid");
    QTest::addColumn<bool>("plain");
    QTest::newRow("new style") << "00008030-001A2D3C0E83802E" << true;
    QTest::newRow("old style, 40 hex digits") << "0123456789abcdef0123456789ABCDEF01234567" << true;
    // This row and the next mark the limit: 64 characters are accepted, 65 are not.
    QTest::newRow("64 characters") << QString(64, QLatin1Char('a')) << true;
    QTest::newRow("65 characters") << QString(65, QLatin1Char('a')) << false;
    QTest::newRow("300 characters") << QString(300, QLatin1Char('A')) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("parent of parent") << "../.." << false;
    QTest::newRow("absolute") << "/abs/path" << false;
    QTest::newRow("subfolder") << "a/b" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    // Any dot is refused, not only the names "." and "..".
    QTest::newRow("dot inside") << "a.b" << false;
    QTest::newRow("underscore") << "virtual_0cc175b9" << false;
    QTest::newRow("blank") << "a b" << false;
    QTest::newRow("tilde") << "~" << false;
    QTest::newRow("line feed") << "a\nb" << false;
    // Put together from parts because a plain C string literal would end at the NUL, and the row
    // would test just "a".
    QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
    // The two bytes are one letter in UTF-8. It is a letter to Unicode, but only ASCII ones count
    // as plain.
    QTest::newRow("non-ASCII letter") << QString::fromUtf8("\xc3\xa4bc") << false;
}

void tst_IOSDevice::plainUdid()
{
    QFETCH(QString, udid);
    QFETCH(bool, plain);
    QCOMPARE(IOSDevice::isPlainUdid(udid), plain);
    // Folders named by a UDID: the one below base, or none.
    const QString folder = IOSDevice::udidFolder(QStringLiteral("/b/root"), udid);
    // For a name that is not plain the result is null, not the base folder, so a caller can tell
    // that there is no folder to use. With a plain one it is base, slash, UDID, for example
    // /b/root/ followed by the 40 digits.
    if (plain)
        QCOMPARE(folder, QStringLiteral("/b/root/") + udid);
    else
        QVERIFY2(folder.isNull(), qPrintable(folder));
}

void tst_IOSDevice::cacheDirOfOddUdid()
{
    QFETCH(QString, udid);
    QFETCH(bool, kept);
    IOSDevice dev;
    dev.udid = udid;
    const QString base = g_dataSaveDir().absoluteFilePath(QStringLiteral("ios_cache"));
    // The hash is taken over the UTF-8 bytes of the UDID, so the same odd value leads to the same
    // folder each time.
    const QString expected = base + QLatin1Char('/') + (kept ? udid : g_md5(udid.toUtf8()));
    QCOMPARE(dev.cacheDir().absolutePath(), expected);
    // The folder is made under the replaced name too.
    QVERIFY(QFileInfo(expected).isDir());
}

void tst_IOSDevice::kikRootDirIsNotMade()
{
    IOSDevice dev;
    dev.udid = kUdid;
    const QDir root = dev.kikRootDir();
    // The path lies inside the cache folder. Asking for it makes the cache folder but not this
    // one, so its existence can still tell whether anything was put there.
    QCOMPARE(root.absolutePath(), dev.cacheDir().absoluteFilePath(QStringLiteral("com.kik.chat")));
    QVERIFY(!root.exists());
    QVERIFY(dev.cacheDir().exists());
}

void tst_IOSDevice::versionList_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QList<int>>("numbers");
    QTest::newRow("13.1.2") << "13.1.2" << QList<int> { 13, 1, 2 };
    QTest::newRow("12.4.1") << "12.4.1" << QList<int> { 12, 4, 1 };
    QTest::newRow("9.3") << "9.3" << QList<int> { 9, 3 };
    QTest::newRow("10") << "10" << QList<int> { 10 };
    // Text in front of the numbers is passed over and leaves no entry of its own.
    QTest::newRow("word before") << "iOS 9" << QList<int> { 9 };
    // Without any number the list is empty, so callers must check its size before taking the first
    // element.
    QTest::newRow("empty") << "" << QList<int> {};
}

void tst_IOSDevice::versionList()
{
    QFETCH(QString, version);
    QFETCH(QList<int>, numbers);
    IOSDevice dev;
    dev.productVersion = version;
    QCOMPARE(dev.versionList(), numbers);
}

void tst_IOSDevice::checkSettings_data()
{
    // The first two columns set up the phone, the next four are the arguments of the check, and
    // the last two are what must come out of it.
    QTest::addColumn<bool>("cloudOn");
    QTest::addColumn<bool>("encryptOn");
    QTest::addColumn<bool>("checkICloud");
    QTest::addColumn<bool>("checkEncrypt");
    QTest::addColumn<QString>("iCloudText");
    QTest::addColumn<QString>("encryptText");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("box"); // empty: no box

    // Serves two purposes: as a text argument it asks for the default text, and as the box it
    // means that no warning is expected.
    const QString none;
    const QString iCloudBox = withPicture(kICloudText, ":res/close_icloudbk.jpg");
    const QString encryptBox = withPicture(kEncryptText, ":res/close_itunesbkenc.jpg");
    // As the device flows call it: iCloud only, default text.
    QTest::newRow("flows, iCloud on") << true << false << true << false << none << none << false << iCloudBox;
    // Encryption is on but was not asked about, so it neither warns nor blocks.
    QTest::newRow("flows, iCloud off, encrypting") << false << true << true << false << none << none << true << none;
    QTest::newRow("flows, all off") << false << false << true << false << none << none << true << none;
    // The encryption test, reached only when asked for.
    QTest::newRow("encryption asked, on") << false << true << true << true << none << none << false << encryptBox;
    QTest::newRow("encryption asked, off") << false << false << true << true << none << none << true << none;
    // The first setting that fails ends the check; the user gets one warning, not two.
    QTest::newRow("both on: iCloud first") << true << true << true << true << none << none << false << iCloudBox;
    // iCloud backup is on as well, but as it is not asked about, the check goes on to encryption.
    QTest::newRow("iCloud not asked") << true << true << false << true << none << none << false << encryptBox;
    QTest::newRow("nothing asked") << true << true << false << false << none << none << true << none;
    // A text of the caller's replaces the default one and keeps its markup; the picture is still
    // added.
    QTest::newRow("own iCloud text") << true << false << true << false << QStringLiteral("Turn <b>iCloud</b> off")
                                     << none << false
                                     << withPicture(
                                            QStringLiteral("Turn <b>iCloud</b> off"), ":res/close_icloudbk.jpg");
    // The iCloud text is given but must not appear, since iCloud backup is off here and the check
    // moves on to encryption.
    QTest::newRow("own encryption text") << false << true << true << true << QStringLiteral("unused")
                                         << QStringLiteral("No encryption, please") << false
                                         << withPicture(
                                                QStringLiteral("No encryption, please"), ":res/close_itunesbkenc.jpg");
}

void tst_IOSDevice::checkSettings()
{
    QFETCH(bool, cloudOn);
    QFETCH(bool, encryptOn);
    QFETCH(bool, checkICloud);
    QFETCH(bool, checkEncrypt);
    QFETCH(QString, iCloudText);
    QFETCH(QString, encryptText);
    QFETCH(bool, allowed);
    QFETCH(QString, box);

    PhoneSpec spec;
    spec.udid = kUdid;
    spec.cloudBackupEnabled = cloudOn;
    spec.willEncrypt = encryptOn;
    fake->attach(spec);
    IOSDevice dev;
    dev.udid = kUdid;

    QCOMPARE(dev.checkiTunesBackupSettings(checkICloud, checkEncrypt, iCloudText, encryptText), allowed);
    // Comparing the whole list also catches a second warning, or one in a row where the check
    // should pass silently.
    QCOMPARE(warnings, box.isEmpty() ? QStringList() : QStringList { box });
    // Holds for the row "nothing asked" too: the phone's backup settings are read even when
    // neither of them is to be checked.
    QVERIFY(fake->log().contains(QStringLiteral("lockdown GetValue com.apple.mobile.backup/")));
}

void tst_IOSDevice::checkOnDetachedDevice()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    spec.cloudBackupEnabled = true;
    fake->attach(spec);
    // The phone had iCloud backup on, which would have warned while attached. Once it is gone the
    // setting cannot be read, and an unreadable setting lets the check pass without a warning.
    fake->detach(kUdid);
    IOSDevice dev;
    dev.udid = kUdid;
    QVERIFY(dev.checkiTunesBackupSettings(true, true, QString(), QString()));
    QCOMPARE(warnings, QStringList());
}

void tst_IOSDevice::checkIgnoresNonBooleanSetting()
{
    PhoneSpec spec;
    spec.udid = kUdid;
    fake->attach(spec);
    // The text "true" here and the number 1 below both look like a set option. Only a real boolean
    // counts, so neither of them warns or blocks.
    fake->setValue(
        kUdid, QStringLiteral("com.apple.mobile.backup"), QStringLiteral("CloudBackupEnabled"), QStringLiteral("true"));
    fake->setValue(kUdid, QStringLiteral("com.apple.mobile.backup"), QStringLiteral("WillEncrypt"), 1);
    IOSDevice dev;
    dev.udid = kUdid;
    QVERIFY(dev.checkiTunesBackupSettings(true, true, QString(), QString()));
    QCOMPARE(warnings, QStringList());
}

void tst_IOSDevice::picturesAreResources()
{
    for (const char* path : { ":res/close_icloudbk.jpg", ":res/close_itunesbkenc.jpg" }) {
        const QImage img(QString::fromLatin1(path));
        // A null image means that the resource is missing from the program or cannot be decoded;
        // the path is printed to tell which one.
        QVERIFY2(!img.isNull(), path);
        // The size check rules out a tiny picture standing in for the real one.
        QVERIFY(img.width() > 100 && img.height() > 100);
    }
}

QTEST_MAIN(tst_IOSDevice)
#include "tst_IOSDevice.moc"
