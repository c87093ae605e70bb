/*
 * Picks the wording shown to the user by platform: each function tests p for Platform::Mac and
 * gives the Linux text otherwise. Most texts go through one catalogue look-up, keyed by a context
 * and the English source text, and values such as a link or a folder are filled in after it. The
 * functions share no state and depend only on their arguments, so either platform's text can be
 * asked for on any system.
 */
#include "foundation/PlatformTexts.h"

#include <QCoreApplication>

namespace PlatformTexts {

namespace {

// Named as lupdate expects a (context, text) look-up, so that it keeps these
// texts in the catalogue under their own contexts.
QString translate(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

} // namespace

// The English literal is itself the look-up key: when the catalogue has no entry for it, Qt
// returns the literal unchanged. Editing a text here, even by one space, therefore drops its
// translation until the catalogue is updated.
QString productTitle(Platform p)
{
    return p == Platform::Mac ? translate("QObject", "Vellomarine Pardolex for Mac")
                              : translate("QObject", "Vellomarine Pardolex for Linux");
}

QString deviceServiceFailed(Platform p)
{
    if (p == Platform::Mac) {
        return translate("MainWindow",
            "Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect "
            "your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart "
            "Vellomarine software.");
    }
    return translate("MainWindow",
        "Failed to detect iPhone. Please make sure the usbmuxd service is running (for example \"sudo systemctl start "
        "usbmuxd\") and then re-connect your iPhone. Once your iPhone is unlocked and trusts this computer, please "
        "restart Vellomarine software.");
}

// The Mac wording repeats the end of deviceServiceFailed's, but under the context "QObject"
// instead of "MainWindow". The two are separate catalogue entries, so a change to one has to be
// made and translated in both places.
QString reconnectAdvice(Platform p)
{
    if (p == Platform::Mac) {
        return translate("QObject",
            "Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your "
            "iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Vellomarine software.");
    }
    return translate("QObject",
        "Please make sure the usbmuxd service is running, unlock your iPhone and re-connect it, and tap Trust on your "
        "iPhone when it asks whether to trust this computer. Then please restart Vellomarine software.");
}

QString noPhoneSteps(Platform p)
{
    if (p == Platform::Mac) {
        return translate("MainWindow",
            "For iPhone, please follow these steps:<br/>1. Use your passcode to unlock iPhone.<br/>2. Connect your "
            "iPhone with another USB port.<br/>3. Exit Vellomarine and then launch iTunes (Finder  if MacOS 10.15 or "
            "above) to install USB driver.");
    }
    return translate("MainWindow",
        "For iPhone, please follow these steps:<br/>1. Use your passcode to unlock iPhone.<br/>2. Connect your "
        "iPhone with another USB port and tap Trust on iPhone when it asks.<br/>3. Make sure the usbmuxd service is "
        "running (for example \"sudo systemctl start usbmuxd\"), then exit and restart Vellomarine.");
}

// Each platform uses only one of the two values: the Mac text ignores folder, the Linux text
// ignores helpUrl.
QString storageNotWritable(const QString& folder, const QString& helpUrl, Platform p)
{
    if (p == Platform::Mac) {
        // The space is added outside the translated sentence, so a translation need not end in
        // one. "How to?" is not looked up and stays English; without a helpUrl it is plain text
        // rather than a link to nowhere.
        QString text = translate("QObject", "Please allow Vellomarine to access storage on Mac.") + QLatin1Char(' ');
        if (helpUrl.isEmpty())
            text += QStringLiteral("How to?");
        else
            text += QStringLiteral("<a href=\"%1\">How to?</a>").arg(helpUrl.toHtmlEscaped());
        return text;
    }
    // The result is rich text, so the path is escaped: a folder /data/A&B is inserted as
    // /data/A&amp;B and is displayed as it was given.
    return translate("QObject", "Please allow Vellomarine to write to the folder %1.").arg(folder.toHtmlEscaped());
}

QString noBackupsFound(const QString& helpUrl, Platform p)
{
    if (p == Platform::Mac) {
        if (helpUrl.isEmpty())
            return translate("LoadItunesBackupDlg", "Can't find any backups.");
        // %1 is filled after the look-up, so the key stays the same for every address. Escaping
        // also covers the double quote, which would otherwise end the href attribute early.
        return translate("LoadItunesBackupDlg",
            "Can't find any backups. If you are using MacOS 10.14 or above,  please click <a href=\"%1\">HERE</a>.")
            .arg(helpUrl.toHtmlEscaped());
    }
    return translate("LoadItunesBackupDlg",
        "Can't find any backups. Please make a backup folder of your iPhone with idevicebackup2, or copy one from a "
        "Mac or PC, and import it by hand.");
}

QString notABackupFolderHint(const QString& helpUrl, Platform p)
{
    if (p == Platform::Mac) {
        // The whole hint is about the link, so without one nothing is left to say; the null text
        // adds nothing to the message it is appended to.
        if (helpUrl.isEmpty())
            return QString();
        return translate(
            "BackupManifest", "<br/>If you are using MacOS 10.14 or above,  please click <a href=\"%1\">HERE</a>.")
            .arg(helpUrl.toHtmlEscaped());
    }
    return translate(
        "BackupManifest", "<br/>Please choose a backup folder made by idevicebackup2 or copied from a Mac or PC.");
}

// lockdownHowTo goes in unescaped, so it may carry markup such as a link, and the caller must
// escape any plain text in it.
QString backupRetrySteps(const QString& lockdownHowTo, Platform p)
{
    if (p == Platform::Mac) {
        // The member call binds tighter than +, so arg() fills only part B, the one holding %1;
        // part A is joined on unchanged.
        return translate("IOSMobileBackupThread",
                   "A:<br/>Step 1) Restart your iPhone.<br/>Step 2) Connect your iPhone to iTunes to backup your "
                   "iPhone on computer. <br/>Step 3) Run Vellomarine software to try again. <br/><br/>")
            + translate("IOSMobileBackupThread",
                "B:<br/>Step 1) Delete the lockdown folder from your computer.(%1) <br/>Step 2) Connect your iPhone "
                "to iTunes to backup your iPhone on computer.<br/>Step 3) Run Vellomarine software to try again. "
                "<br/>")
                  .arg(lockdownHowTo);
    }
    return translate("IOSMobileBackupThread",
               "A:<br/>Step 1) Restart your iPhone.<br/>Step 2) Unlock your iPhone, re-connect it and tap Trust when "
               "it asks; make sure the usbmuxd service is running. <br/>Step 3) Run Vellomarine software to try "
               "again. <br/><br/>")
        + translate("IOSMobileBackupThread",
            "B:<br/>Step 1) Delete the pairing record of your iPhone from the lockdown folder of your computer "
            "(/var/lib/lockdown).(%1) <br/>Step 2) Re-connect your iPhone and tap Trust when it asks, so that it "
            "pairs again.<br/>Step 3) Run Vellomarine software to try again. <br/>")
              .arg(lockdownHowTo);
}

QString encryptBackupsNote(const QString& howTo, Platform p)
{
    if (p == Platform::Mac) {
        // This text is not looked up and stays English. howTo is joined in as it is, markup
        // included, between the parentheses; when it is empty, the note ends in "()".
        return QStringLiteral("<p><b>3.</b> If you have Health and HomeKit data on your iPhone, please set a password "
                              "in iTunes to encrypt your iPhone backups on computer.(")
            + howTo + QStringLiteral(")</p>");
    }
    return translate("MainWindow",
        "<p><b>3.</b> If you have Health and HomeKit data on your iPhone, please set a password to encrypt your "
        "iPhone backups (for example \"idevicebackup2 encryption on PASSWORD\").</p>");
}

} // namespace PlatformTexts
