// The texts that tell a user what to do: on Linux they name what works there,
// on a Mac they keep sending the user to iTunes or the Finder.
#include "foundation/PlatformTexts.h"
#include "resources/Catalogue.h"

#include <QApplication>
#include <QtTest>

#include <functional>

namespace {

// Checks the user-facing texts of both platforms from a single build, which works because the text
// functions take the platform as an argument. A table row names a text, text() turns that name
// into a callable with the other arguments already filled in, and texts() runs it for Mac and for
// Linux. The Mac wording must match to the letter, while the Linux wording must contain certain
// pieces and avoid certain words. The remaining slots check the build's own platform and the Mac
// texts without a help address. The English catalogue is installed before any of this.
const QString kHelp = QStringLiteral("https://help.example/a?b=1&c=2");

using Text = std::function<QString(Platform)>;

// Lets a table row list its pieces as plain literals, read as UTF-8 and kept in the order given.
QStringList sl(std::initializer_list<const char*> texts)
{
    QStringList out;
    for (const char* t : texts)
        out << QString::fromUtf8(t);
    return out;
}

// Maps a row's name to the function under test and binds sample arguments, leaving the platform
// open. The names must match the "which" column exactly; an unknown name gives an empty function,
// which texts() rejects before calling it.
Text text(const QString& which)
{
    if (which == QLatin1String("title"))
        return [](Platform p) { return PlatformTexts::productTitle(p); };
    if (which == QLatin1String("service"))
        return [](Platform p) { return PlatformTexts::deviceServiceFailed(p); };
    if (which == QLatin1String("reconnect"))
        return [](Platform p) { return PlatformTexts::reconnectAdvice(p); };
    if (which == QLatin1String("tip"))
        return [](Platform p) { return PlatformTexts::noPhoneSteps(p); };
    // Both arguments hold characters that are special in HTML. The expected texts show them
    // escaped: "<me>" becomes "&lt;me&gt;" on Linux, and the "&" of the help address becomes
    // "&amp;" on the Mac.
    if (which == QLatin1String("storage"))
        return [](Platform p) { return PlatformTexts::storageNotWritable(QStringLiteral("/home/<me>"), kHelp, p); };
    if (which == QLatin1String("no backups"))
        return [](Platform p) { return PlatformTexts::noBackupsFound(kHelp, p); };
    if (which == QLatin1String("not a backup"))
        return [](Platform p) { return PlatformTexts::notABackupFolderHint(kHelp, p); };
    // This argument is a finished link, and the expected texts contain it unchanged. Escaping it
    // like the folder or the address above would show the user raw markup.
    if (which == QLatin1String("retry"))
        return
            [](Platform p) { return PlatformTexts::backupRetrySteps(QStringLiteral("<a href=\"x\">How to</a>"), p); };
    if (which == QLatin1String("encrypt"))
        return [](Platform p) { return PlatformTexts::encryptBackupsNote(QStringLiteral("How to?"), p); };
    // An empty std::function converts to false; calling it would throw std::bad_function_call.
    return {};
}

} // namespace

class tst_PlatformTexts : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase before the other slots and skips them if it fails, so no text is
    // compared without its catalogue.
    void initTestCase() { QVERIFY(installEnglishCatalogue(qApp)); }
    void thisBuildIsLinux();
    void texts_data();
    void texts();
    void macTextsWithoutHelpPage();
};

void tst_PlatformTexts::thisBuildIsLinux()
{
    QCOMPARE(int(kPlatform), int(Platform::Linux));
    // Called without a platform, the function answers for the platform of the build.
    QCOMPARE(PlatformTexts::productTitle(), QStringLiteral("Vellomarine Pardolex for Linux"));
}

// The first column selects the text, the second holds the whole Mac wording and the third the
// pieces the Linux wording must contain. Listing pieces leaves the rest of the Linux sentence free
// to change.
void tst_PlatformTexts::texts_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QStringList>("linuxHolds"); // pieces the Linux text names

    QTest::newRow("title") << "title"
                           << "Vellomarine Pardolex for Mac" << sl({ "Vellomarine Pardolex for Linux" });
    QTest::newRow("service") << "service"
                             << "Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first "
                                "and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if "
                                "MacOS 10.15 or above), please restart Vellomarine software."
                             << sl({ "Failed to detect iPhone.", "usbmuxd service is running",
                                    "unlocked and trusts this computer" });
    QTest::newRow("reconnect") << "reconnect"
                               << "Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect "
                                  "your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or "
                                  "above), please restart Vellomarine software."
                               << sl({ "usbmuxd service is running", "unlock your iPhone", "Trust" });
    // The double space after "Finder" is part of the expected wording. The Mac column is compared
    // exactly, so tidying the spacing here alone would fail the row.
    QTest::newRow("tip") << "tip"
                         << "For iPhone, please follow these steps:<br/>1. Use your passcode to unlock iPhone.<br/>2. "
                            "Connect your iPhone with another USB port.<br/>3. Exit Vellomarine and then launch "
                            "iTunes (Finder  if MacOS 10.15 or above) to install USB driver."
                         << sl({ "For iPhone, please follow these steps:<br/>1. Use your passcode to unlock "
                                 "iPhone.<br/>2. Connect your iPhone with another USB port",
                                "tap Trust", "<br/>3. Make sure the usbmuxd service is running" });
    QTest::newRow("storage") << "storage"
                             << "Please allow Vellomarine to access storage on Mac. <a "
                                "href=\"https://help.example/a?b=1&amp;c=2\">How to?</a>"
                             << sl({ "Please allow Vellomarine to write to the folder /home/&lt;me&gt;." });
    // The Linux piece may mention a Mac as the source of a backup: "from a Mac or PC" contains
    // none of the words texts() forbids, such as "MacOS", "for Mac" or "on Mac".
    QTest::newRow("no backups") << "no backups"
                                << "Can't find any backups. If you are using MacOS 10.14 or above,  please click <a "
                                   "href=\"https://help.example/a?b=1&amp;c=2\">HERE</a>."
                                << sl({ "Can't find any backups.", "idevicebackup2", "from a Mac or PC" });
    QTest::newRow("not a backup") << "not a backup"
                                  << "<br/>If you are using MacOS 10.14 or above,  please click <a "
                                     "href=\"https://help.example/a?b=1&amp;c=2\">HERE</a>."
                                  << sl({ "<br/>", "idevicebackup2", "copied from a Mac or PC" });
    // The last Linux piece joins the lockdown path to the link, so it checks both that the path is
    // named and that the link follows it directly.
    QTest::newRow("retry") << "retry"
                           << "A:<br/>Step 1) Restart your iPhone.<br/>Step 2) Connect your iPhone to iTunes to backup "
                              "your iPhone on computer. <br/>Step 3) Run Vellomarine software to try again. "
                              "<br/><br/>B:<br/>Step 1) Delete the lockdown folder from your computer.(<a "
                              "href=\"x\">How to</a>) <br/>Step 2) Connect your iPhone to iTunes to backup your "
                              "iPhone on computer.<br/>Step 3) Run Vellomarine software to try again. <br/>"
                           << sl({ "A:<br/>Step 1) Restart your iPhone.", "tap Trust", "usbmuxd service is running",
                                  "B:<br/>", "/var/lib/lockdown).(<a href=\"x\">How to</a>)" });
    QTest::newRow("encrypt") << "encrypt"
                             << "<p><b>3.</b> If you have Health and HomeKit data on your iPhone, please set a "
                                "password in iTunes to encrypt your iPhone backups on computer.(How to?)</p>"
                             << sl({ "<p><b>3.</b>", "idevicebackup2 encryption on" });
}

void tst_PlatformTexts::texts()
{
    QFETCH(QString, which);
    QFETCH(QString, mac);
    QFETCH(QStringList, linuxHolds);
    const Text t = text(which);
    // Stops the row at a misspelt name, before the empty function would be called.
    QVERIFY(t);
    QCOMPARE(t(Platform::Mac), mac);
    const QString onLinux = t(Platform::Linux);
    // Ties the Linux wording to what this build shows; built for another platform, this comparison
    // would fail for any text that differs.
    QCOMPARE(t(kPlatform), onLinux);
    // Pieces are looked for one by one, so their order in the text is not checked. A failure
    // prints the missing piece with the full text.
    for (const QString& piece : linuxHolds)
        QVERIFY2(onLinux.contains(piece), qPrintable(piece + QStringLiteral(" not in: ") + onLinux));
    // Nothing of what a Linux user cannot do.
    for (const char* word : { "iTunes", "Finder", "MacOS", "for Mac", "on Mac", "USB driver", "10.14" })
        QVERIFY2(!onLinux.contains(QLatin1String(word)), qPrintable(onLinux));
}

void tst_PlatformTexts::macTextsWithoutHelpPage()
{
    // Without a help page the Mac's sentences that point at it are left out.
    QCOMPARE(PlatformTexts::noBackupsFound(QString(), Platform::Mac), QStringLiteral("Can't find any backups."));
    // The whole hint consists of the sentence with the link, so without an address nothing
    // remains.
    QCOMPARE(PlatformTexts::notABackupFolderHint(QString(), Platform::Mac), QString());
    // Here the request itself stays, and "How to?" turns from a link into plain text.
    QCOMPARE(PlatformTexts::storageNotWritable(QStringLiteral("/x"), QString(), Platform::Mac),
        QStringLiteral("Please allow Vellomarine to access storage on Mac. How to?"));
}

// Creates the application object that initTestCase passes on as qApp.
QTEST_MAIN(tst_PlatformTexts)
#include "tst_PlatformTexts.moc"
