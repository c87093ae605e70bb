#include "presentation/ExportMessagesHtml.h"

#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "foundation/FileUtils.h"
#include "presentation/BubbleMarkup.h"
#include "presentation/ExportStaging.h"
#include "presentation/HtmlSafe.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <stdexcept>

namespace {

// The export's linked picture: it opens in a new window, and its source is
// the preview path as it stands (the page may travel without the files).
QString imgClickableHtml(QString link, QString src, int size, QString extra)
{
    const QString px = QString::number(size);
    return QLatin1String("<a href=\"") + htmlHrefValue(link) + QLatin1String("\" target=\"_blank\"><img style=\"max-width:")
        + px + QLatin1String("px;max-height:") + px + QLatin1String("px;\" src=\"") + htmlAttrEscape(src)
        + QLatin1String("\" ") + extra + QLatin1String("></a>");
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
        return imgClickableHtml(link, src, size, QString());
    }
    QString mediaLink(const _KikMessage& msg, bool contentHasSuffix, const QString& nameSuffix) override
    {
        const QString name = page.saveAttaFile(msg.content_path, contentHasSuffix ? QString() : nameSuffix);
        return name.isEmpty() ? QStringLiteral("#") : QLatin1String("files/") + name;
    }
    QString gifFallbackLink(const _KikMessage&) override { return QStringLiteral("#"); }
    QString noLink() const override { return QStringLiteral("#"); }

private:
    ExportMessagesHtml& page;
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
           << "<title>" << QCoreApplication::translate("QObject", "Vellomarine Pardolex for Mac") << "</title>\n"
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
    if (QFileInfo(path).isFile()) {
        const QString dest = staging ? staging->stage(target) : target;
        QFile src(path);
        if (!src.copy(dest)) {
            if (staging)
                staging->unstage(dest);
            qWarning("ExportMessagesHtml: could not copy \"%s\" to \"%s\": %s",
                qUtf8Printable(QDir::toNativeSeparators(path)), qUtf8Printable(QDir::toNativeSeparators(target)),
                qUtf8Printable(src.errorString()));
            if (failedCopies)
                ++*failedCopies;
            return QString();
        }
    }
    return QFileInfo(target).fileName();
}
