#pragma once

#include <QString>

#include <functional>

// What a library without widgets must tell the user, handed to whoever shows
// it: the program installs its warning box, a test may install its own. GUI
// thread only, like the boxes themselves.
namespace UserNotice {

using Handler = std::function<void(const QString& text)>;

// Replaces the handler; an empty one puts the notices back into the log.
void setWarningHandler(Handler handler);

// Shows a warning through the handler and returns once it has been seen;
// without a handler the text is only logged.
void warning(const QString& text);

} // namespace UserNotice
