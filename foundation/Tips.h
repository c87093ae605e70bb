#pragma once

#include <QList>
#include <QMessageBox>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class QWidget;

// Builds the program's message box without showing it: frameless, style-sheeted,
// rich text, the product title as window title, and the standard buttons asked for
// (an OR of QMessageBox::StandardButton values) always in the order
// Yes, No, OK, Cancel, Abort, Retry, Ignore. With withTitle the text gets a bold
// first line with the product title and version. When label is not null (set it to
// null first), it receives the box's text label so the caller can adjust it.
QSharedPointer<QMessageBox> g_messageBox(
    QMessageBox::Icon icon, QString text, int buttons, QWidget** label, bool withTitle);

// Runs the box modally, draggable; answers the value of the button that closed it
// (0 for a null box). An answer queued by Tips::setNextAnswer stands in for the user.
int g_execMessageBox(QSharedPointer<QMessageBox> box);

// g_messageBox and g_execMessageBox in one call.
int g_showMessageBox(QMessageBox::Icon icon, QString text, int buttons, bool withTitle);

// Field encoding of the error report: Base64 of the UTF-8 bytes with "/" as "!" and "=" as "-".
QString base64_var(QString text);

// The everyday boxes. GUI thread only; worker jobs go through ProgressForm.
class Tips
{
public:
    Tips() = delete;

    // Error box with the support sentence, then the error report to the maker's
    // web service (only when its host is set; sent in the background, reply ignored).
    static void error(QString message);
    static void info(QString message);
    static void warning(QString message);
    // True only when Yes closed the box.
    static bool question(QString message);

    // For tests: the next box that g_execMessageBox would run is not shown but
    // answered with button (a QMessageBox::StandardButton value). Each call queues
    // one answer; they are used in order, one per box. GUI thread only.
    static void setNextAnswer(int button);
    // Answers queued and not used yet.
    static int pendingAnswers();
    // The texts of the boxes answered that way, oldest first.
    static QStringList answeredTexts();
    // Their icons (QMessageBox::Icon values), in the same order.
    static QList<int> answeredIcons();
    // Their standard buttons (an OR of QMessageBox::StandardButton values), in
    // the same order.
    static QList<int> answeredButtons();
    // TestSwitches::reset() forgets the queued answers and the recorded texts.
};

namespace TipsDetail {
// The form body that the error report sends for a message.
QByteArray errorReportBody(const QString& message);
// Total time an error report may take before it is given up, in milliseconds.
constexpr int kErrorReportTimeLimitMs = 15000;
} // namespace TipsDetail
