/*
 * Holds the process's one warning handler in a function-local static, so it can be installed or
 * called even during another file's static initialisation.
 */
#include "foundation/UserNotice.h"

#include <QtGlobal>

namespace {

UserNotice::Handler& warningHandler()
{
    static UserNotice::Handler handler;
    return handler;
}

} // namespace

void UserNotice::setWarningHandler(Handler handler) { warningHandler() = std::move(handler); }

void UserNotice::warning(const QString& text)
{
    if (const Handler& show = warningHandler())
        show(text);
    else
        qWarning("UserNotice: %s", qUtf8Printable(text));
}
