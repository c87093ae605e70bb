// The daily requests to the maker's web service, their replies, the pages of
// the maker's site and the About dialog.
#include "app/AboutUsForm.h"
#include "app/AdvLink.h"
#include "app/DailyCheck.h"
#include "app/MainWindow.h"
#include "foundation/AppSettings.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformTexts.h"
#include "foundation/TestSwitches.h"
#include "foundation/WinMovable.h"

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>

namespace {

const char* const kProductId = "5E0C1A9B3F7D24E68C0B4A2F9D1E6C83";
constexpr int kBuildNumber = 22;
// One day plus one second, so a check exactly 86400 seconds old is not yet due.
constexpr quint32 kRecheckAfterSeconds = 86401;
constexpr int kDefaultRequestTimeLimitMs = 30000;

int requestTimeLimitMs()
{
    // Zero or a negative switch value means the default.
    const int ms = TestSwitches::get().requestTimeLimitMs;
    return ms > 0 ? ms : kDefaultRequestTimeLimitMs;
}

// Besides the time it holds, the mere existence of this file matters: onCheckVersionReadyRead()
// picks between its two boxes by it.
QString checkTimeFile() { return g_dataSaveDir().absoluteFilePath(QStringLiteral("last-check-version-time")); }

QString checkUpdatePath()
{
    return QStringLiteral("/sms_check_update.php?pid=%1&ver=%2").arg(QLatin1String(kProductId)).arg(kBuildNumber);
}

// Bytes up to the first NUL, as Latin-1 text.
QString latin1UpToNul(const QByteArray& bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

// A reply judged whole: its body when it finished without error and with
// status 200; false otherwise.
bool replyBody(QNetworkReply* reply, QByteArray& body)
{
    if (!reply || reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return false;
    // Reading drains the reply, so it can be judged only once; on failure body is left untouched.
    body = reply->readAll();
    return true;
}

// The two boxes of the update check: built here, not through Tips.
int runUpdateBox(QMessageBox& box, QMessageBox::Icon icon, const QString& text)
{
    // The caller adds its buttons first, as exec() blocks until the box is closed, and keeps the
    // box, so it can still ask for clickedButton() afterwards.
    box.setIcon(icon);
    box.setWindowTitle(PlatformTexts::productTitle());
    box.setText(text);
    box.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    box.setStyleSheet(getStyleSheet());
    WinMovable movable(&box);
    return box.exec();
}

} // namespace

bool dailyRequestsDue(const QByteArray& stored, qint64 now)
{
    // Empty text or text that is no number converts to 0, which counts as never checked. The
    // unsigned subtraction wraps, so a stamp in the future is due as well: with now 1000 and t
    // 1010 the difference is 4294967286, far above the limit.
    const quint32 t = quint32(latin1UpToNul(stored).toLongLong());
    return t == 0 || quint32(quint32(now) - t) >= kRecheckAfterSeconds;
}

void MainWindow::sendDailyRequests()
{
    QByteArray stored;
    QFile file(checkTimeFile());
    if (file.open(QIODevice::ReadOnly))
        stored = file.readAll();
    if (!dailyRequestsDue(stored, QDateTime::currentSecsSinceEpoch()))
        return;
    const QString checkUrl = AppSettings::webServiceUrl(checkUpdatePath() + QStringLiteral("&q=1"));
    const QString advUrl = AppSettings::webServiceUrl(QStringLiteral("/adv.php?pid=%1").arg(QLatin1String(kProductId)));
    if (checkUrl.isEmpty() || advUrl.isEmpty())
        return; // no host: nothing is ever sent

    connect(&checkVersionClient, &QNetworkAccessManager::finished, this, &MainWindow::onCheckVersionReadyRead);
    QNetworkRequest check { QUrl(checkUrl) };
    // A stalled transfer is aborted after this time and reaches the slot as an error, which
    // replyBody() turns down.
    check.setTransferTimeout(requestTimeLimitMs());
    checkVersionClient.get(check);

    connect(&advLinkClient, &QNetworkAccessManager::finished, this, &MainWindow::onGetAdvLinkRead);
    QNetworkRequest adv { QUrl(advUrl) };
    adv.setTransferTimeout(requestTimeLimitMs());
    advLinkClient.get(adv);
}

void MainWindow::onCheckVersionReadyRead(QNetworkReply* reply)
{
    // Deletion waits for the event loop, so the reply can still be read here; the body is copied
    // out before a box starts an event loop of its own.
    reply->deleteLater();
    QByteArray body;
    if (!replyBody(reply, body))
        return;
    const QString answer = latin1UpToNul(body);
    // Text that does not start this way counts as no update and goes straight to the time stamp.
    if (answer.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        if (!QFile::exists(checkTimeFile())) {
            // No check has completed before: this version is obsolete.
            QMessageBox box;
            box.addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
            runUpdateBox(box, QMessageBox::Warning,
                QStringLiteral("This version of Vellomarine software has become obsolete. Please download the latest "
                               "version to install on your computer."));
            // This path returns without writing the stamp, so the file stays missing and the next
            // reply with a link brings this box again.
            g_openLink(answer);
            exitProgram();
            return;
        }
        QMessageBox box;
        QPushButton* now = box.addButton(QStringLiteral("Download now"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Download later"), QMessageBox::RejectRole);
        runUpdateBox(box, QMessageBox::Question,
            QStringLiteral("A new version of %1 is available. To support your phone, please download the latest "
                           "version.")
                .arg(PlatformTexts::productTitle()));
        // Closing the box without a choice counts as later. Only then is the stamp renewed, which
        // quiets the check for a day; choosing the download leaves the old stamp.
        if (box.clickedButton() == now) {
            g_openLink(answer);
            close();
            exitProgram();
            return;
        }
    }
    // A failed reply never gets here and leaves the old stamp, so the next sendDailyRequests()
    // asks again. The stamp also governs the advert request, whose own result does not touch it.
    g_saveFileAtomic(checkTimeFile(), QByteArray::number(QDateTime::currentSecsSinceEpoch()));
}

void MainWindow::onGetAdvLinkRead(QNetworkReply* reply)
{
    reply->deleteLater();
    QByteArray body;
    if (!replyBody(reply, body))
        return;
    const QString answer = QString::fromUtf8(body);
    if (!answer.startsWith(QLatin1String("<a"), Qt::CaseInsensitive))
        return;
    // Only one plain web link of the reply is kept.
    const QString link = advLinkForLabel(answer);
    // Without a usable link the label and the saved last-adv keep what they had.
    if (link.isEmpty())
        return;
    lbAdvLink->setText(link);
    g_saveFileAtomic(g_dataSaveDir().absoluteFilePath(QStringLiteral("last-adv")), link.toUtf8());
}

namespace {

// Opens a page of the maker's site; nothing without a host.
void openSitePage(const QString& path)
{
    const QString url = AppSettings::webServiceUrl(path);
    if (!url.isEmpty())
        g_openLink(url);
}

} // namespace

// The page is opened as a link, not requested through checkVersionClient, so the time stamp stays
// as it is.
void MainWindow::miCheckUpdate() { openSitePage(checkUpdatePath() + QStringLiteral("&sys=macx")); }

void MainWindow::miHelp() { openSitePage(QStringLiteral("/pardolex-for-mac/help.html")); }

void MainWindow::miFeedback() { openSitePage(QStringLiteral("/support.html")); }

void MainWindow::miHome() { openSitePage(QStringLiteral("/pardolex-for-mac.html")); }

void MainWindow::miAbout()
{
    AboutUsForm about(this);
    about.exec();
}
