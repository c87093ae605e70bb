#include "presentation/ExportMessagesHtml.h"

#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "presentation/BubbleMarkup.h"
#include "presentation/ExportStaging.h"
#include "presentation/HtmlSafe.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>

#include <cstring>
#include <stdexcept>

namespace {

// The export's linked picture: it opens in a new window, and its source is
// the preview path as it stands (the page may travel without the files).
// anchor: the link's attributes after its address.
QString imgClickableHtml(
    QString link, QString src, int size, QString extra, const QString& anchor = QStringLiteral(" target=\"_blank\""))
{
    const QString px = QString::number(size);
    return QLatin1String("<a href=\"") + htmlHrefValue(link) + QLatin1Char('"') + anchor
        + QLatin1String("><img style=\"max-width:") + px + QLatin1String("px;max-height:") + px
        + QLatin1String("px;\" src=\"") + htmlAttrEscape(src) + QLatin1String("\" ") + extra + QLatin1String("></a>");
}

// The date line's text, "dd MMM yyyy @ hh:mm AP" as QDateTime::toString
// gives it (English month names, a 12-hour clock), without parsing the format
// for each of the many lines a page has; empty for an invalid time. ts is the
// local time to show (LocalClock::shown).
void appendDateLine(QString& out, const QDateTime& ts)
{
    if (!ts.isValid())
        return;
    const QDate date = ts.date();
    const QTime time = ts.time();
    const int year = date.year();
    if (year < 1000 || year > 9999) {
        out += ts.toString(QStringLiteral("dd MMM yyyy @ hh:mm AP"));
        return;
    }
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int hour = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    auto two = [](char* at, int v) {
        at[0] = char('0' + v / 10);
        at[1] = char('0' + v % 10);
    };
    char text[] = "dd MMM yyyy @ hh:mm AP";
    two(text, date.day());
    std::memcpy(text + 3, months + 3 * (date.month() - 1), 3);
    two(text + 7, year / 100);
    two(text + 9, year % 100);
    two(text + 14, hour);
    two(text + 17, time.minute());
    text[20] = time.hour() < 12 ? 'A' : 'P';
    text[21] = 'M';
    out += QLatin1String(text, qsizetype(sizeof text - 1));
}

class HtmlFlavour : public BubbleMarkup::Flavour
{
public:
    explicit HtmlFlavour(ExportMessagesHtml& page)
        : page(page)
    {
    }
    QString lineEnd() const override { return QStringLiteral("\n"); }
    QString picture(const QString& link, const QString& src, int size) override
    {
        // The file keeps the suffix the sender gave it: unless it is media
        // that opens, a click saves it as text and never opens it (a page,
        // an image with script, a program).
        const auto saved = downloadOnly.constFind(link);
        if (saved != downloadOnly.constEnd()) {
            return imgClickableHtml(link, src, size, QString(),
                QLatin1String(" download=\"") + htmlAttrEscape(*saved) + QLatin1String("\" type=\"text/plain\""));
        }
        return imgClickableHtml(link, src, size, QString());
    }
    QString mediaLink(const _KikMessage& msg, bool contentHasSuffix, const QString& nameSuffix) override
    {
        bool missing = false;
        const QString name = page.saveAttaFile(msg.content_path, contentHasSuffix ? QString() : nameSuffix, &missing);
        if (missing)
            return QString();
        if (name.isEmpty())
            return QStringLiteral("#");
        const QString link = QLatin1String("files/") + name;
        if (!BubbleMarkup::isOpenableMediaSuffix(QFileInfo(name).suffix()))
            downloadOnly.insert(link, name);
        return link;
    }
    QString gifFallbackLink(const _KikMessage&) override { return QStringLiteral("#"); }
    QString noLink() const override { return QStringLiteral("#"); }

private:
    ExportMessagesHtml& page;
    QHash<QString, QString> downloadOnly; // link to the saved file's name
};

} // namespace

ExportMessagesHtml::ExportMessagesHtml(
    QDir const& dir, QString fileName, ExportStaging* staging, const QString& shownPath)
    : TextFileExport(dir.absoluteFilePath(fileName), shownPath)
    , outDir(dir)
    , filesDir(dir.absoluteFilePath(QStringLiteral("files")))
    , staging(staging)
{
    if (!staging && !filesDir.exists())
        QDir().mkpath(filesDir.absolutePath());
}

ExportMessagesHtml::~ExportMessagesHtml() = default;

void ExportMessagesHtml::init()
{
    openThrow();
    stream << "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
              "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
           << "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
           << "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
           << "<title>" << PlatformTexts::productTitle() << "</title>\n"
           << "<link href=\"files/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>\n";
    checkThrow();
}

void ExportMessagesHtml::write(_KikMessage& msg) { write(msg, dtToTime_t(msg.ts)); }

void ExportMessagesHtml::write(_KikMessage& msg, quint32 sentSecs)
{
    // One text for the message's whole markup, its room kept from message
    // to message.
    piece.resize(0);
    const quint32 m = sentSecs / 60 * 60;
    if (m != minute) {
        piece += QLatin1String("<div class=\"dt\">");
        appendDateLine(piece, clock.shown(msg.ts));
        piece += QLatin1String("</div>");
        minute = m;
    }
    HtmlFlavour flavour(*this);
    BubbleMarkup::appendFragment(piece, msg, flavour);
    stream << piece;
    checkThrow();
}

void ExportMessagesHtml::uninit()
{
    stream << "</body></html>";
    finishThrow();
}

void ExportMessagesHtml::outputMessage(const _KikMessage* msg)
{
    HtmlFlavour flavour(*this);
    stream << BubbleMarkup::fragment(*msg, flavour);
}

QString ExportMessagesHtml::saveAttaFile(QString path, QString suffix, bool* missing)
{
    // One open tells whether the file is there and feeds the copy.
    CopySource source;
    int openError = 0;
    if (!source.open(path) || source.size() <= 0) {
        // An open that failed for another reason (no permission) is a failed
        // copy of a file that is there.
        openError = source.error();
        if (openError == 0 || !BubbleMarkup::isNonEmptyFile(path)) {
            if (missing)
                *missing = true;
            return QString();
        }
    }
    QString name = QFileInfo(path).fileName();
    if (QFileInfo(name).suffix().isEmpty() && !suffix.isEmpty())
        name += QLatin1Char('.') + suffix;
    const QString inside = g_joinPathInside(filesDir.absolutePath(), name);
    if (inside.isNull() || inside == filesDir.absolutePath())
        return QString();
    const QString target = staging ? staging->freeOnDisk(inside) : g_getValidFilePath(inside);
    // A copy that fails does not end the export: the day log names it and the
    // run counts it.
    QString failure;
    if (openError != 0) {
        failure = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(openError)));
    } else {
        try {
            if (staging)
                staging->stageCopyThrow(source, target);
            else
                copyToNewFileThrow(source, target);
        } catch (const std::runtime_error& e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    if (!failure.isEmpty()) {
        qWarning("ExportMessagesHtml: could not copy \"%s\" to \"%s\": %s",
            qUtf8Printable(QDir::toNativeSeparators(path)), qUtf8Printable(QDir::toNativeSeparators(target)),
            qUtf8Printable(failure));
        if (failedCopies)
            ++*failedCopies;
        return QString();
    }
    return QFileInfo(target).fileName();
}
