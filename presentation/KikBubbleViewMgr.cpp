/*
 * Shows a conversation as pages of HTML bubbles in a web view and acts on the clicks in them. The
 * list is kept and one page at a time is rendered from it: the paging methods set the current page
 * and the name of an anchor, then load the page, and the end of that load scrolls to the anchor.
 * Clicks come back from KikBubblePage as addresses, which turn the page, open or save a file, or
 * go to the browser. The view must be set before a list is shown, or nothing is loaded.
 */
#include "presentation/KikBubbleViewMgr.h"

#include "chat/KikOrdering.h"
#include "foundation/FileDialogs.h"
#include "foundation/FileUtils.h"
#include "foundation/PrivateTempDir.h"
#include "foundation/Tips.h"
#include "presentation/BubbleMarkup.h"
#include "presentation/KikBubblePage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>
#include <QWebEngineScript>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include <exception>

namespace {

// Must be the name KikBubblePage installs its handler for; onLinkClicked() compares with it too.
const QByteArray kAttaScheme = QByteArrayLiteral("atta");

const QLatin1String kPageHead("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                              "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
                              "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
                              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
                              "<title>Bubble</title>"
                              "<link href=\"kikbb/style.css\" type=\"text/css\" rel=\"stylesheet\"/>"
                              "</head><body><a name=\"start\"></a>");
const QLatin1String kPreviousLink("<p><a href=\"/pre_page\">&lt;&lt;Previous Page</a></p>");
const QLatin1String kNextLink("<p><a href=\"/next_page\">&gt;&gt;Next Page</a></p>");
const QLatin1String kPageTail("<a name=\"end\"></a></body></html>");

// Rounds up: no messages give 0 pages, 1 to kPageSize give 1, and kPageSize + 1 give 2.
int pagesFor(qsizetype messages)
{
    return int((messages + KikBubbleViewMgr::kPageSize - 1) / KikBubbleViewMgr::kPageSize);
}

// Copies src to dst through a file beside dst that is renamed over it at the
// end, so dst is either the whole copy or left as it was.
bool copyWhole(const QString& src, const QString& dst)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QSaveFile out(dst);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    while (!in.atEnd()) {
        chunk = in.read(1 << 20);
        // An empty chunk before the end means that the read failed.
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            break;
        }
    }
    if (in.error() != QFileDevice::NoError)
        out.cancelWriting();
    // After cancelWriting(), commit() drops the temporary file and returns false, so this result
    // covers failed reads and writes as well.
    return out.commit();
}

// "can not find %1.": the last three components of the path after "...", or
// the path whole when it has fewer. The text goes into a rich-text box.
QString notFoundText(const QString& path)
{
    static const QRegularExpression lastThree(QStringLiteral("([^/]+/[^/]+/[^/]+)$"));
    // "/home/u/files/a.jpg" is shown as "...u/files/a.jpg"; "/tmp/a.jpg" has two components and
    // stays whole.
    const QRegularExpressionMatch m = lastThree.match(path);
    const QString shown = m.hasMatch() ? QStringLiteral("...") + m.captured(1) : path;
    return QStringLiteral("can not find %1.").arg(shown.toHtmlEscaped());
}

} // namespace

KikBubbleViewMgr::KikBubbleViewMgr(QObject* parent)
    : QObject(parent)
{
}

KikBubbleViewMgr::~KikBubbleViewMgr() = default;

// Qt WebEngine takes new schemes only before the application object is created, so this must run
// first. A second call finds the scheme and does nothing.
void KikBubbleViewMgr::registerUrlScheme()
{
    if (QWebEngineUrlScheme::schemeByName(kAttaScheme).name() == kAttaScheme)
        return;
    QWebEngineUrlScheme scheme(kAttaScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void KikBubbleViewMgr::setWebview(QWebEngineView* view)
{
    m_view = view;
    if (!view)
        return;
    // Owned by the view. The page refuses clicked links and reports them, so onLinkClicked() alone
    // decides what a click does.
    auto* page = new KikBubblePage(view);
    view->setPage(page);
    connect(view, &QWebEngineView::loadFinished, this, &KikBubbleViewMgr::onLoadFinish);
    connect(page, &KikBubblePage::linkClicked, this, &KikBubbleViewMgr::onLinkClicked);
}

QUrl KikBubbleViewMgr::pageBaseUrl()
{
    // The final slash counts: without it the last folder would be dropped, and "kikbb/style.css"
    // for /opt/app would be sought in /opt/kikbb.
    return QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QLatin1Char('/'));
}

// Pages count from 1; a number outside the list's pages gives an empty string.
QString KikBubbleViewMgr::pageHtml(const KikMessageList& list, int p)
{
    const int count = pagesFor(list.size());
    if (p < 1 || p > count)
        return QString();
    const qsizetype first = qsizetype(p - 1) * kPageSize;
    const qsizetype end = qMin(first + kPageSize, list.size());

    QString html;
    html.reserve(4096 + int(end - first) * 1024);
    html += kPageHead;
    if (p != 1)
        html += kPreviousLink;
    // Local to the page, so the stamps do not depend on what the page before ended with.
    quint32 lastMinute = 0;
    for (qsizetype i = first; i < end; ++i) {
        const _KikMessage* m = list.at(i);
        // The anchor comes before the time stamp, so that scrolling to a message brings its stamp
        // into view too.
        html += QLatin1String("<a name=\"sms_") + QString::number(m->id) + QLatin1String("\"></a>");
        // Cut down to the full minute: messages at 10:05:10 and 10:05:50 share one stamp, one at
        // 10:06:01 gets a new one.
        const quint32 minute = dtToTime_t(m->ts) / 60 * 60;
        if (minute != lastMinute) {
            html += QLatin1String("<div class=\"dt\">")
                + m->ts.toLocalTime().toString(QStringLiteral("dd MMM yyyy @ hh:mm AP")) + QLatin1String("</div>");
            lastMinute = minute;
        }
        html += showMessage(m);
    }
    if (p != count)
        html += kNextLink;
    html += kPageTail;
    return html;
}

// Pages are built from the kept list when they are turned to, so its messages are read again after
// this call has returned.
void KikBubbleViewMgr::showBubble(KikMessageList smslist)
{
    m_list = std::move(smslist);
    if (m_list.isEmpty()) {
        m_curPage = 0;
        m_pageCount = 0;
        if (m_view) {
            ++m_loadsBegun;
            m_view->setHtml(QString(), QUrl());
        }
        return;
    }
    m_pageCount = pagesFor(m_list.size());
    firstPage();
}

// Loads page p without touching m_curPage or m_anchor: callers set both first, as onLoadFinish()
// reads the anchor later.
void KikBubbleViewMgr::gotoPage(int p)
{
    if (!m_view || p < 1 || p > m_pageCount)
        return;
    ++m_loadsBegun;
    m_view->setHtml(pageHtml(m_list, p), pageBaseUrl());
}

void KikBubbleViewMgr::firstPage()
{
    m_curPage = 1;
    m_anchor = QStringLiteral("start");
    gotoPage(m_curPage);
}

void KikBubbleViewMgr::previousPage()
{
    if (m_curPage < 2)
        return;
    // Going back lands at the bottom of the earlier page, where reading backwards goes on.
    m_anchor = QStringLiteral("end");
    --m_curPage;
    gotoPage(m_curPage);
}

void KikBubbleViewMgr::nextPage()
{
    if (m_curPage >= m_pageCount)
        return;
    m_anchor = QStringLiteral("start");
    ++m_curPage;
    gotoPage(m_curPage);
}

void KikBubbleViewMgr::lastPage()
{
    // For an empty list this is page 0, which gotoPage() ignores.
    m_curPage = m_pageCount;
    m_anchor = QStringLiteral("end");
    gotoPage(m_curPage);
}

void KikBubbleViewMgr::scrollToPos(int ipos)
{
    if (ipos < 0 || ipos >= m_list.size())
        return;
    // ipos counts from 0 and pages from 1: position kPageSize - 1 is still on page 1, kPageSize is
    // the first on page 2.
    const int page = ipos / kPageSize + 1;
    m_anchor = QStringLiteral("sms_%1").arg(m_list.at(ipos)->id);
    if (page != m_curPage) {
        m_curPage = page;
        gotoPage(page);
    } else {
        // The page is already loaded and no load will finish, so scroll right away.
        scrollToAnchor();
    }
}

void KikBubbleViewMgr::onLoadFinish(bool ok)
{
    Q_UNUSED(ok)
    scrollToAnchor();
}

void KikBubbleViewMgr::scrollToAnchor()
{
    if (!m_view || m_anchor.isEmpty())
        return;
    // The page's own scripts are off; ours runs in the application world,
    // which sees the same document.
    const QString name = QString::fromUtf8(QJsonDocument(QJsonArray { m_anchor }).toJson(QJsonDocument::Compact));
    // The JSON array serves as the argument list of apply(): ["sms_12"] calls the function with n
    // = "sms_12", quoted and escaped by the JSON writer. A name that is not on the page scrolls
    // nothing.
    m_view->page()->runJavaScript(
        QStringLiteral("(function(n){var e=document.getElementsByName(n)[0];if(e)e.scrollIntoView();}).apply(null,%1)")
            .arg(name),
        QWebEngineScript::ApplicationWorld);
}

void KikBubbleViewMgr::onLinkClicked(QUrl url)
{
    const QString path = url.path();
    // The paging links are tested before isLocalFile(), since they resolve to file addresses
    // themselves and would be looked for on disk.
    if (path == QLatin1String("/pre_page")) {
        previousPage();
        return;
    }
    if (path == QLatin1String("/next_page")) {
        nextPage();
        return;
    }
    if (url.isLocalFile()) {
        clickedLocalFile(url.toLocalFile());
        return;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(kAttaScheme)) {
        clickedAttachment(url);
        return;
    }
    // Only web pages go to the browser; any other scheme could start
    // whatever the desktop has registered for it.
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        g_openLink(url.toString());
}

void KikBubbleViewMgr::clickedLocalFile(const QString& path)
{
    if (!BubbleMarkup::isNonEmptyFile(path)) {
        Tips::warning(notFoundText(path));
        return;
    }
    // Media open with the desktop's default application; anything else is offered for saving.
    if (BubbleMarkup::isOpenableMediaSuffix(QFileInfo(path).suffix().trimmed()))
        g_openFileOrFolder(path);
    else
        saveAttachment(path);
}

void KikBubbleViewMgr::saveAttachment(const QString& path)
{
    const QString proposed = QDir::home().absoluteFilePath(QFileInfo(path).fileName());
    const QString chosen = FileDialogs::saveFileName(nullptr, tr("IDS_SAVE_ATTACHMENT"), proposed);
    if (chosen.isEmpty())
        return;
    // Saving the file onto itself would only destroy it.
    const QString self = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath() resolves links, so another name for the same file is caught. It is empty
    // for a file that does not exist; without the isEmpty() test a vanished source and a new name
    // would count as equal.
    if (!self.isEmpty() && QFileInfo(chosen).canonicalFilePath() == self) {
        Tips::error(tr("IDS_SAVE_ATTACHMENT_FILE_ERROR"));
        return;
    }
    if (copyWhole(path, chosen))
        Tips::info(tr("IDS_SAVE_ATTACHMENT_SUC"));
    else
        Tips::error(tr("IDS_SAVE_ATTACHMENT_FILE_ERROR"));
}

// An attachment link carries the content file's path as hex of its UTF-8 bytes in "ph" and the
// suffix in "sf": ph=2f746d702f61 with sf=JPG means /tmp/a and "jpg". The content is copied to a
// name with that suffix, because clickedLocalFile() chooses between opening and saving by it.
void KikBubbleViewMgr::clickedAttachment(const QUrl& url)
{
    const QUrlQuery query(url);
    const QString content
        = QString::fromUtf8(QByteArray::fromHex(query.queryItemValue(QStringLiteral("ph")).toLatin1()));
    if (content.isEmpty())
        return;
    // Fully decoded, so that a slash written as %2F is seen by the test below.
    const QString suffix = query.queryItemValue(QStringLiteral("sf"), QUrl::FullyDecoded).toLower();
    // The copy's name is ours; a suffix that would lead into another folder is
    // not an attachment link we wrote.
    if (suffix.contains(QLatin1Char('/')) || suffix.contains(QChar(0)))
        return;
    QString dir;
    try {
        dir = g_privateTempDirThrow();
    } catch (const std::exception& e) {
        // Caught here, as an exception must not leave a slot into Qt's event loop.
        Tips::error(QString::fromUtf8(e.what()));
        return;
    }
    const QString target = QDir(dir).absoluteFilePath(g_md5(content) + QLatin1Char('.') + suffix);
    // The copy is named after the content file's path, so a second click finds
    // it again and it is not made twice.
    if (!QFileInfo::exists(target))
        copyWhole(content, target);
    // If the copy failed there is no file at target, and this call tells the user so.
    clickedLocalFile(target);
}
