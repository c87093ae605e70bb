#pragma once

#include "chat/LocalClock.h"
#include "presentation/TextFileExport.h"

#include <QLocale>

// Plain text, four lines a message (date, recipient or sender, summary, an
// empty line); also what a ".doc" export holds.
class ExportMessagesTxt : public TextFileExport
{
public:
    // shownPath: the file that error texts name (path itself when empty).
    explicit ExportMessagesTxt(QString path, const QString& shownPath = QString());

    void init() override;
    void write(_KikMessage& msg) override;
    void uninit() override;

private:
    const QLocale locale = QLocale::system(); // read once: the system locale is the same all run long
    // Messages hold UTC; records show local time, exactly where the format
    // shows the zone.
    LocalClock clock { locale.dateTimeFormat(QLocale::ShortFormat).contains(QLatin1Char('t')) };
};
