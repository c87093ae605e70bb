#include "app/TransferNotes.h"

#include "foundation/AppSettings.h"

QString transferNotesText()
{
    // The guide lives on the maker's site; without a host there is no page to
    // link to, and the word stays as plain text.
    const QString guide = AppSettings::webServiceUrl(QStringLiteral("/guides/how-to-disable-find-my-iphone.html"));
    const QString detail = guide.isEmpty()
        ? QStringLiteral("detail")
        : QStringLiteral("<a href=\"") + guide.toHtmlEscaped() + QStringLiteral("\">detail</a>");
    return QStringLiteral("Notes:<br/>1) \"Find My iPhone\" must be disabled on iPhone. Check ") + detail
        + QStringLiteral(".<br/>2) If your iPhone is protected with a passcode, please go to your iPhone "
                         "<b>Settings</b> -&gt; <b>Touch ID &amp; Passcode</b> -&gt;<b>Turn Pasccode Off</b> to "
                         "turn off passcode first.<br/><br/><img src=\":res/turn-off-passcode-on-iphone.jpg\" "
                         "width=\"250\"/>");
}
