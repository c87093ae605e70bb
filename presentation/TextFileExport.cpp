#include "presentation/TextFileExport.h"

#include "chat/KikData.h"
#include "foundation/UserError.h"

TextFileExport::TextFileExport(const QString& path)
    : file(path)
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
        vm::fail(file.errorString());
    stream.setDevice(&file);
    stream.setEncoding(QStringConverter::Utf8);
    stream.setGenerateByteOrderMark(false);
}

void TextFileExport::checkThrow()
{
    if (stream.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        const QString text = file.error() != QFileDevice::NoError ? file.errorString() : file.fileName();
        vm::fail(text);
    }
}

void TextFileExport::finishThrow()
{
    stream.flush();
    checkThrow();
    file.close();
    if (file.error() != QFileDevice::NoError)
        vm::fail(file.errorString());
}

QString exportMessageName(const _KikMessage& msg)
{
    if (!msg.chat || !msg.chat->user)
        return QString();
    if (msg.chat->user->is_group && msg.target_user)
        return msg.target_user->display();
    return msg.chat->user->display();
}
