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
        const QString name = page.saveAttaFile(msg.content_path, contentHasSuffix ? QString() : nameSuffix);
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

ExportMessagesHtml::ExportMessagesHtml(QDir const& dir, QString fileName, ExportStaging* staging)
    : TextFileExport(dir.absoluteFilePath(fileName))
    , outDir(dir)
    , filesDir(dir.absoluteFilePath(QStringLiteral("files")))
    , staging(staging)
{
    if (!filesDir.exists()) {
        if (staging)
            staging->makePath(filesDir.absolutePath());
        else
            QDir().mkpath(filesDir.absolutePath());
    }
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

void ExportMessagesHtml::write(_KikMessage& msg)
{
    const quint32 m = dtToTime_t(msg.ts) / 60 * 60;
    if (m != minute) {
        stream << "<div class=\"dt\">" << msg.ts.toString(QStringLiteral("dd MMM yyyy @ hh:mm AP")) << "</div>";
        minute = m;
    }
    outputMessage(&msg);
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

QString ExportMessagesHtml::saveAttaFile(QString path, QString suffix)
{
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
    if (staging) {
        try {
            staging->stageCopyThrow(path, target);
        } catch (const std::runtime_error& e) {
            failure = QString::fromUtf8(e.what());
        }
    } else if (QFileInfo(path).isFile()) {
        QFile src(path);
        if (!src.copy(target))
            failure = src.errorString();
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
