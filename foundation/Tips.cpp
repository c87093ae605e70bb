#include "foundation/Tips.h"

#include "foundation/AppSettings.h"
#include "foundation/PlatformTexts.h"
#include "foundation/TestSwitches.h"
#include "foundation/WinMovable.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

namespace {

const char* const kVersion = "3.1.22";
const int kBuildNumber = 22;

QString productTitle() { return PlatformTexts::productTitle(); }

struct ButtonDef
{
    QMessageBox::StandardButton button;
    const char* text;
};

// The order in which buttons are added, whatever order the caller has in mind.
const ButtonDef kButtons[] = {
    { QMessageBox::Yes, QT_TRANSLATE_NOOP("QObject", "Yes") },
    { QMessageBox::No, QT_TRANSLATE_NOOP("QObject", "No") },
    { QMessageBox::Ok, QT_TRANSLATE_NOOP("QObject", "OK") },
    { QMessageBox::Cancel, QT_TRANSLATE_NOOP("QObject", "Cancel") },
    { QMessageBox::Abort, QT_TRANSLATE_NOOP("QObject", "Abort") },
    { QMessageBox::Retry, QT_TRANSLATE_NOOP("QObject", "Retry") },
    { QMessageBox::Ignore, QT_TRANSLATE_NOOP("QObject", "Ignore") },
};

void sendErrorReport(const QString& message)
{
    const QString url = AppSettings::webServiceUrl(QStringLiteral("/err_report.php"));
    if (url.isEmpty())
        return;

    // One manager per report, gone with its reply; the reply itself is never read.
    auto* manager = new QNetworkAccessManager(QCoreApplication::instance());
    QNetworkRequest request { QUrl(url) };
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(TipsDetail::kErrorReportTimeLimitMs);
    QNetworkReply* reply = manager->post(request, TipsDetail::errorReportBody(message));
    QObject::connect(reply, &QNetworkReply::finished, manager, &QObject::deleteLater);
    // The transfer time-out only notices silence; this bounds the whole request.
    QTimer::singleShot(TipsDetail::kErrorReportTimeLimitMs, reply, &QNetworkReply::abort);
}

} // namespace

namespace TipsDetail {

QByteArray errorReportBody(const QString& message)
{
    static const QRegularExpression lineBreak(QStringLiteral("< *br */?>"), QRegularExpression::CaseInsensitiveOption);
    QString err = message;
    err.replace(lineBreak, QStringLiteral("\r\n"));
    err.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    err.replace(QLatin1Char('>'), QLatin1String("&gt;"));

    const QString version = QStringLiteral("%1(%2)").arg(QLatin1String(kVersion)).arg(kBuildNumber);
    const QString body = QLatin1String("prod=") + base64_var(productTitle()) + QLatin1String("&ver=")
        + base64_var(version) + QLatin1String("&err=") + base64_var(err);
    return body.toUtf8();
}

} // namespace TipsDetail

QString base64_var(QString text)
{
    QString b64 = QString::fromLatin1(text.toUtf8().toBase64());
    b64.replace(QLatin1Char('/'), QLatin1Char('!'));
    b64.replace(QLatin1Char('='), QLatin1Char('-'));
    return b64;
}

QSharedPointer<QMessageBox> g_messageBox(
    QMessageBox::Icon icon, QString text, int buttons, QWidget** label, bool withTitle)
{
    if (withTitle) {
        text = QLatin1String("<nobr><b>") + productTitle() + QStringLiteral(" v%1").arg(QLatin1String(kVersion))
            + QLatin1String("</b></nobr><br/><br/>") + text;
    }

    QSharedPointer<QMessageBox> box(new QMessageBox(
        icon, productTitle(), text, QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint));
    if (icon == QMessageBox::Information) {
        QPixmap pix(QStringLiteral(":/tipsutil_res/icon_info.png"));
        if (!pix.isNull())
            box->setIconPixmap(pix.scaledToHeight(32, Qt::FastTransformation));
    }
    box->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    box->setStyleSheet(getStyleSheet());

    for (const ButtonDef& def : kButtons) {
        if (buttons & def.button) {
            QAbstractButton* b = box->addButton(def.button);
            if (b)
                b->setText(QObject::tr(def.text));
        }
    }

    if (label) {
        if (QLayout* layout = box->layout()) {
            for (int i = 0; i < layout->count(); ++i) {
                QWidget* w = layout->itemAt(i)->widget();
                if (w && w->objectName() == QLatin1String("qt_msgbox_label")) {
                    *label = w;
                    break;
                }
            }
        }
    }

    box->setTextFormat(Qt::RichText);
    return box;
}

int g_execMessageBox(QSharedPointer<QMessageBox> box)
{
    if (!box)
        return 0;
    TestSwitches::Switches& test = TestSwitches::get();
    if (!test.boxAnswers.empty()) {
        const int answer = test.boxAnswers.front();
        test.boxAnswers.pop_front();
        test.boxTexts.append(box->text());
        test.boxIcons.append(int(box->icon()));
        test.boxButtons.append(int(box->standardButtons()));
        return answer;
    }
    WinMovable movable(box.data());
    return box->exec();
}

int g_showMessageBox(QMessageBox::Icon icon, QString text, int buttons, bool withTitle)
{
    return g_execMessageBox(g_messageBox(icon, text, buttons, nullptr, withTitle));
}

void Tips::error(QString message)
{
    QString text = QStringLiteral("An Error Occurred. <br/><br/>%1<br/><br/>").arg(message);
    // Without a support address there is nobody to point to.
    const QString support = AppSettings::supportAddress();
    if (!support.isEmpty())
        text += QLatin1String(" Or you can contact ") + support + QLatin1String(" for help.");
    g_showMessageBox(QMessageBox::Critical, text, QMessageBox::Ok, true);
    sendErrorReport(message);
}

void Tips::info(QString message) { g_showMessageBox(QMessageBox::Information, message, QMessageBox::Ok, false); }

void Tips::warning(QString message) { g_showMessageBox(QMessageBox::Warning, message, QMessageBox::Ok, false); }

bool Tips::question(QString message)
{
    return g_showMessageBox(QMessageBox::Question, message, QMessageBox::Yes | QMessageBox::No, false)
        == QMessageBox::Yes;
}

void Tips::setNextAnswer(int button) { TestSwitches::get().boxAnswers.push_back(button); }

int Tips::pendingAnswers() { return int(TestSwitches::get().boxAnswers.size()); }

QStringList Tips::answeredTexts() { return TestSwitches::get().boxTexts; }

QList<int> Tips::answeredIcons() { return TestSwitches::get().boxIcons; }

QList<int> Tips::answeredButtons() { return TestSwitches::get().boxButtons; }
