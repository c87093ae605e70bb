/*
 * Writes messages as comma-separated text: init() opens the file and puts down the header, write()
 * adds a row per message, and uninit() finishes the file.
 */
#include "presentation/ExportMessagesCsv.h"

#include "chat/KikData.h"

QString g_csvFormat(QString field)
{
    bool quote = false;
    QString out;
    out.reserve(field.size() + 2);
    for (QChar c : std::as_const(field)) {
        if (c == QLatin1Char('\n') || c == QLatin1Char(','))
            quote = true;
        else if (c == QLatin1Char('"')) {
            // The quote is added here and again below, so a"b ends up as "a""b".
            quote = true;
            out += c;
        }
        out += c;
    }
    return quote ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

ExportMessagesCsv::ExportMessagesCsv(QString path, const QString& shownPath)
    : TextFileExport(path, shownPath)
{
}

void ExportMessagesCsv::init()
{
    openThrow();
    stream << "date"
           << ",send"
           << ",user"
           << ",content" << '\n';
    checkThrow();
}

void ExportMessagesCsv::write(_KikMessage& msg)
{
    // An invalid time leaves the date empty, but the comma still follows, so the row keeps four
    // fields.
    if (msg.ts.isValid())
        stream << clock.shown(msg.ts).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    stream << ',' << (msg.was_me ? '1' : '0') << ',' << g_csvFormat(exportMessageName(msg)) << ','
           << g_csvFormat(msg.summary()) << '\n';
    checkThrow();
}

void ExportMessagesCsv::uninit() { finishThrow(); }
