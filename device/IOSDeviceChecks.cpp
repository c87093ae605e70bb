// The backup-setting check of IOSDevice: kept apart because it warns the user.

#include "device/IOSDevice.h"

#include "device/iDevice.h"
#include "foundation/PlistCFType.h"
#include "foundation/UserNotice.h"

#include <exception>

namespace {

bool isTrue(const PlistCFType& settings, const char* key)
{
    // Only a boolean true counts; a missing value or any other kind is false.
    return settings.get(QString::fromLatin1(key)).CFNumberBool(false);
}

void warnWithPicture(const QString& text, const char* picture)
{
    UserNotice::warning(QStringLiteral("%1<br/><br/><img src=\"%2\"/>").arg(text, QLatin1String(picture)));
}

} // namespace

bool IOSDevice::checkiTunesBackupSettings(
    bool checkICloud, bool checkEncrypt, const QString& iCloudText, const QString& encryptText) const
{
    try {
        const PlistCFType settings = mobiledevice_info(udid, QStringLiteral("com.apple.mobile.backup"), QString());
        if (!settings.isCFDictionary())
            return true; // device gone or read refused: nothing speaks against the backup
        if (checkICloud && isTrue(settings, "CloudBackupEnabled")) {
            warnWithPicture(iCloudText.isEmpty() ? QStringLiteral("Failed to transfer data to device. Please turn off "
                                                                  "iCloud backup on your iPhone to try again.")
                                                 : iCloudText,
                ":res/close_icloudbk.jpg");
            return false;
        }
        if (checkEncrypt && isTrue(settings, "WillEncrypt")) {
            warnWithPicture(encryptText.isEmpty()
                    ? QStringLiteral("Failed to transfer data to device. Your iTunes backup is encrypted. "
                                     "Please run iTunes on computer and then uncheck \"Encrypt iPhone "
                                     "backup\" option to try again.")
                    : encryptText,
                ":res/close_itunesbkenc.jpg");
            return false;
        }
    } catch (const std::exception&) {
        return true;
    }
    return true;
}
