#pragma once

#include "chat/LocalClock.h"
#include "presentation/TextFileExport.h"

// One field as it stands in a CSV row: enclosed in double quotes, with each
// double quote doubled, when it holds a line feed, a double quote or a comma;
// otherwise unchanged (a carriage return alone does not count).
QString g_csvFormat(QString field);

// A header line "date,send,user,content" and one row a message.
class ExportMessagesCsv : public TextFileExport
{
public:
    // shownPath: the file that error texts name (path itself when empty).
    explicit ExportMessagesCsv(QString path, const QString& shownPath = QString());

    void init() override;
    void write(_KikMessage& msg) override;
    void uninit() override;

private:
    LocalClock clock; // messages hold UTC; rows show local time
};
