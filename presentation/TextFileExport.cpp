#include "presentation/TextFileExport.h"

#include "chat/KikData.h"
#include "foundation/UserError.h"

TextFileExport::TextFileExport(const QString& path, const QString& shownPath)
    : file(path)
    , shownPath(shownPath.isEmpty() ? path : shownPath)
{
}

TextFileExport::~TextFileExport()
{
    // The stream goes first: it flushes into the file, which then closes.
    stream.setDevice(nullptr);
}

void TextFileExport::openThrow()
{
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        failWrite(shownPath, file.error());
    stream.setDevice(&file);
    stream.setEncoding(QStringConverter::Utf8);
    stream.setGenerateByteOrderMark(false);
}

void TextFileExport::checkThrow()
{
    // The file fails every write after its first failure, which the stream
    // then reports too.
    if (file.error() != 0)
        failWrite(shownPath, file.error());
    if (stream.status() != QTextStream::Ok)
        vm::fail(writeFailureText(shownPath, file.errorString()));
}

void TextFileExport::finishThrow()
{
    stream.flush();
    checkThrow();
    if (!file.finish())
        failWrite(shownPath, file.error());
}

QString exportMessageName(const _KikMessage& msg)
{
    if (!msg.chat || !msg.chat->user)
        return QString();
    if (msg.chat->user->is_group && msg.target_user)
        return msg.target_user->display();
    return msg.chat->user->display();
}
