#pragma once

#include "presentation/AbsFormatExport.h"
#include "presentation/OutputFile.h"

#include <QString>
#include <QTextStream>

struct _KikMessage;

// The part the text exporters (TXT, CSV, HTML) share: one UTF-8 file without a
// byte-order mark, written through a text stream, whose every failure to
// open, write, flush or close is an error naming the file and the system's
// reason.
class TextFileExport : public AbsFormatExport<_KikMessage>
{
public:
    // path: the file to write; shownPath: the file the user will see, which
    // error texts name (path itself when empty).
    explicit TextFileExport(const QString& path, const QString& shownPath = QString());
    ~TextFileExport() override;

protected:
    // Opens (creates or truncates) the file and attaches the stream; throws
    // std::runtime_error naming the file and the system's reason.
    void openThrow();
    // Throws when the stream or the file has met an error so far.
    void checkThrow();
    // Flushes the stream and closes the file, then checks both.
    void finishThrow();

    OutputFile file;
    QTextStream stream;
    const QString shownPath;
};

// The name a TXT record or CSV row gives a message: the sending member in a
// group chat, else the chat's user; empty without a chat or chat user.
QString exportMessageName(const _KikMessage& msg);
