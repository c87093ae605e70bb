/*
 * Writes each message as a text record to the base class's stream, between an opening init() and a
 * finishing uninit().
 */
#include "presentation/ExportMessagesTxt.h"

#include "chat/KikData.h"

ExportMessagesTxt::ExportMessagesTxt(QString path, const QString& shownPath)
    : TextFileExport(path, shownPath)
{
}

void ExportMessagesTxt::init() { openThrow(); }

void ExportMessagesTxt::write(_KikMessage& msg)
{
    stream << "Date: ";
    // Without a valid time the Date line stays, empty.
    if (msg.ts.isValid())
        stream << locale.toString(clock.shown(msg.ts), QLocale::ShortFormat);
    stream << '\n' << (msg.was_me ? "To: " : "From: ") << exportMessageName(msg) << '\n' << msg.summary() << "\n\n";
    checkThrow();
}

void ExportMessagesTxt::uninit() { finishThrow(); }
