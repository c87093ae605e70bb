/*
 * Checks the program's message boxes and the report that goes out with an error box. Many tests
 * queue a button press on a ModalWatcher, make the blocking call, then compare what the watcher
 * recorded. Others queue answers through Tips::setNextAnswer, so no box appears and Tips keeps its
 * text, icon and buttons instead. The report tests point AppSettings at a LoopbackHttpServer and
 * read the form body it received. Answers, records, host and support address are shared by all
 * tests, so they are reset around each one.
 */
#include "foundation/AppSettings.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "foundation/WinMovable.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ModalWatcher.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QUrlQuery>
#include <QtTest>

using Kind = ModalWatcher::Kind;

namespace {
QStringList L(std::initializer_list<const char*> items)
{
    QStringList l;
    for (const char* i : items)
        l.append(QString::fromUtf8(i));
    return l;
}
} // namespace

class tst_Tips : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void buttonOrder_data();
    void buttonOrder();
    void boxLook();
    void titleLine();
    void textLabelOutPointer();
    void nullBoxShowsNothing();
    void everydayBoxes();
    void question_data();
    void question();
    void boxIsDraggable();
    void nextAnswer_data();
    void nextAnswer();
    void answersQueueInOrder();
    void noQueuedAnswerShowsTheBox();

    void base64Var_data();
    void base64Var();
    void errorFraming();
    void errorReport_data();
    void errorReport();
    void noReportWithoutHost();
    void reportDoesNotWaitForServer();

private:
    static QString decodeField(const QByteArray& value);
    static QHash<QString, QByteArray> formFields(const QByteArray& body);
};

// With an empty host Tips::error sends no report, and with an empty support address its text has
// no contact sentence, so tests that want either one set it themselves. The reset also empties the
// answer queue and its records.
void tst_Tips::init()
{
    TestSwitches::reset();
    AppSettings::setWebServiceHost(QString());
    AppSettings::setSupportAddress(QString());
}

void tst_Tips::cleanup()
{
    TestSwitches::reset();
    AppSettings::setWebServiceHost(QString());
    AppSettings::setSupportAddress(QString());
}

// Reverses base64_var(): '!' goes back to '/' and '-' to '=', while '+' was never changed. For
// example, YQ-- becomes YQ== and decodes to a. Decoding aborts on a bad character and yields an
// empty array, where the default would skip the character and hide a broken encoding.
QString tst_Tips::decodeField(const QByteArray& value)
{
    QByteArray b64 = value;
    b64.replace('!', '/');
    b64.replace('-', '=');
    return QString::fromUtf8(QByteArray::fromBase64(b64, QByteArray::AbortOnBase64DecodingErrors));
}

// Splits the pairs at '&' and then at the first '='. That is enough because base64_var() leaves
// neither character in a value, its padding being '-'. Values stay encoded for decodeField(), and
// a repeated name keeps its last value.
QHash<QString, QByteArray> tst_Tips::formFields(const QByteArray& body)
{
    QHash<QString, QByteArray> fields;
    for (const QByteArray& part : body.split('&')) {
        const int eq = part.indexOf('=');
        fields.insert(QString::fromLatin1(part.left(eq)), part.mid(eq + 1));
    }
    return fields;
}

// A button set is a bit mask with no order of its own, so each expected list follows the fixed
// order in which the box shows its buttons. The row with all seven spells that order out, and the
// other rows are subsets of it.
void tst_Tips::buttonOrder_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QStringList>("expected");

    const int all = QMessageBox::Ignore | QMessageBox::Retry | QMessageBox::Abort | QMessageBox::Cancel
        | QMessageBox::Ok | QMessageBox::No | QMessageBox::Yes;
    // The cast matters: the column is declared int, and Qt Test rejects a cell whose type differs
    // from its column.
    QTest::newRow("no before yes") << int(QMessageBox::No | QMessageBox::Yes) << L({ "Yes", "No" });
    QTest::newRow("retry abort") << int(QMessageBox::Retry | QMessageBox::Abort) << L({ "Abort", "Retry" });
    QTest::newRow("all seven") << all << L({ "Yes", "No", "OK", "Cancel", "Abort", "Retry", "Ignore" });
    QTest::newRow("ok alone") << int(QMessageBox::Ok) << L({ "OK" });
    // Buttons outside the program's set are not added.
    QTest::newRow("save is not one of them") << int(QMessageBox::Save | QMessageBox::Ok) << L({ "OK" });
}

// The press asks for OK in each row, whether or not the box has that button. Rows without it, such
// as Yes and No, must leave an entry in problems(), yet their button list is still recorded.
void tst_Tips::buttonOrder()
{
    QFETCH(int, buttons);
    QFETCH(QStringList, expected);

    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok);
    g_showMessageBox(QMessageBox::Warning, QStringLiteral("order"), buttons, false);
    QCOMPARE(watcher.shown().size(), 1);
    QCOMPARE(watcher.shown().first().buttons, expected);
    if (!expected.contains(QStringLiteral("OK")))
        QVERIFY(!watcher.problems().isEmpty()); // the watcher had no OK to press
    else
        QCOMPARE(watcher.problems(), QStringList());
}

void tst_Tips::boxLook()
{
    auto box
        = g_messageBox(QMessageBox::Information, QStringLiteral("a <b>bold</b> word"), QMessageBox::Ok, nullptr, false);
    QVERIFY(box);
    QCOMPARE(box->parent(), nullptr);
    QCOMPARE(box->windowTitle(), QStringLiteral("Vellomarine Pardolex for Linux"));
    // 0x803 is Qt::Dialog (0x3) with Qt::FramelessWindowHint (0x800). Comparing the whole value
    // also catches an extra hint, which testing a single flag would miss.
    QCOMPARE(int(box->windowFlags()), 0x803);
    QCOMPARE(box->textFormat(), Qt::RichText);
    QCOMPARE(box->styleSheet(), getStyleSheet());
    QVERIFY(!box->styleSheet().isEmpty());
    QCOMPARE(box->text(), QStringLiteral("a <b>bold</b> word"));
    // The information box carries our own icon, 32 pixels high.
    QCOMPARE(box->iconPixmap().height(), 32);
    // The two pictures may come back in different pixel formats, and QImage counts different
    // formats as unequal. Converting both to ARGB32 leaves only size and pixels to compare.
    QImage own = QPixmap(QStringLiteral(":/tipsutil_res/icon_info.png")).scaledToHeight(32).toImage();
    QCOMPARE(
        box->iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32), own.convertToFormat(QImage::Format_ARGB32));

    // Other icons keep Qt's standard picture.
    auto warn = g_messageBox(QMessageBox::Warning, QStringLiteral("w"), QMessageBox::Ok, nullptr, false);
    QCOMPARE(warn->icon(), QMessageBox::Warning);
}

void tst_Tips::titleLine()
{
    auto box = g_messageBox(QMessageBox::Warning, QStringLiteral("Body"), QMessageBox::Ok, nullptr, true);
    QCOMPARE(box->text(), QStringLiteral("<nobr><b>Vellomarine Pardolex for Linux v3.1.22</b></nobr><br/><br/>Body"));
    auto plain = g_messageBox(QMessageBox::Warning, QStringLiteral("Body"), QMessageBox::Ok, nullptr, false);
    QCOMPARE(plain->text(), QStringLiteral("Body"));
}

// The fourth argument receives the label that Qt itself names qt_msgbox_label inside a
// QMessageBox. It is a descendant of the box, so the pointer is good only while the box lives; the
// shared pointer held here keeps it valid past the modal run.
void tst_Tips::textLabelOutPointer()
{
    QWidget* label = nullptr;
    auto box = g_messageBox(
        QMessageBox::Question, QStringLiteral("<a href=\"x:y\">link</a>"), QMessageBox::Ok, &label, false);
    QVERIFY(label);
    QCOMPARE(label->objectName(), QStringLiteral("qt_msgbox_label"));
    QVERIFY(box->isAncestorOf(label));
    auto* l = qobject_cast<QLabel*>(label);
    QVERIFY(l);
    QCOMPARE(l->text(), QStringLiteral("<a href=\"x:y\">link</a>"));
    // The caller may rewire the label before the box runs.
    l->setOpenExternalLinks(false);
    QSignalSpy linkSpy(l, &QLabel::linkActivated);
    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok, [&](QWidget*) { emit l->linkActivated(QStringLiteral("x:y")); });
    QCOMPARE(g_execMessageBox(box), int(QMessageBox::Ok));
    QCOMPARE(linkSpy.count(), 1);
}

// A null pointer gives 0, which is QMessageBox::NoButton and can't be taken for a pressed button.
// With OK waiting in the queue the result must still be 0 and the count stay at 1; cleanup() drops
// that leftover answer.
void tst_Tips::nullBoxShowsNothing()
{
    ModalWatcher watcher;
    QCOMPARE(g_execMessageBox(QSharedPointer<QMessageBox>()), 0);
    // A box run modally would have blocked the call until the watcher closed it, so
    // the records are complete here; no box window exists either.
    QVERIFY(watcher.shown().isEmpty());
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY2(!qobject_cast<QMessageBox*>(w), qPrintable(w->objectName()));
    // Nor does a null box use up an answer queued for the next real one.
    Tips::setNextAnswer(QMessageBox::Ok);
    QCOMPARE(g_execMessageBox(QSharedPointer<QMessageBox>()), 0);
    QCOMPARE(Tips::pendingAnswers(), 1);
    QVERIFY(Tips::answeredTexts().isEmpty());
}

// Both presses are queued up front and used one per box, as each Tips call blocks until its box is
// closed. The texts must arrive without a title line or frame and with the line break tag intact,
// unlike those in errorFraming().
void tst_Tips::everydayBoxes()
{
    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok);
    watcher.pressButton(QMessageBox::Ok);
    Tips::info(QStringLiteral("Info text"));
    Tips::warning(QStringLiteral("Warning <br/>text"));
    QCOMPARE(watcher.problems(), QStringList());

    const auto boxes = watcher.shown(Kind::MessageBox);
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes.at(0).text, QStringLiteral("Info text"));
    QCOMPARE(boxes.at(0).buttons, L({ "OK" }));
    QCOMPARE(boxes.at(1).text, QStringLiteral("Warning <br/>text"));
    QCOMPARE(boxes.at(1).icon, int(QMessageBox::Warning));
    for (const auto& b : boxes) {
        QCOMPARE(b.title, QStringLiteral("Vellomarine Pardolex for Linux"));
        QVERIFY(b.flags.testFlag(Qt::FramelessWindowHint));
    }
}

void tst_Tips::question_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("expected");
    QTest::newRow("yes") << "Yes" << true;
    QTest::newRow("no") << "No" << false;
    // In a box with just Yes and No, Qt takes No as the escape button, so dismissing the box from
    // the keyboard must count as no.
    QTest::newRow("escape") << "Escape" << false;
}

void tst_Tips::question()
{
    QFETCH(QString, how);
    QFETCH(bool, expected);

    ModalWatcher watcher;
    if (how == QLatin1String("Escape"))
        watcher.pressKey(Qt::Key_Escape);
    else
        watcher.pressButton(how);
    QCOMPARE(Tips::question(QStringLiteral("Go on?")), expected);
    QCOMPARE(watcher.problems(), QStringList());
    QCOMPARE(watcher.shown().size(), 1);
    QCOMPARE(watcher.shown().first().buttons, L({ "Yes", "No" }));
    QCOMPARE(watcher.shown().first().icon, int(QMessageBox::Question));
}

void tst_Tips::boxIsDraggable()
{
    // While g_execMessageBox runs, a left drag on the box moves it.
    ModalWatcher watcher;
    QPoint shift;
    // The events have to be sent from this callback, while the box is running. sendEvent delivers
    // at once, so the new position can be read straight after the release without waiting for the
    // event loop.
    watcher.pressButton(QMessageBox::Ok, [&](QWidget* box) {
        const QPoint before = box->geometry().topLeft();
        auto send = [box](QEvent::Type t, QPoint p, Qt::MouseButton b, Qt::MouseButtons bs) {
            QMouseEvent ev(t, QPointF(p), QPointF(box->mapToGlobal(p)), b, bs, Qt::NoModifier);
            QApplication::sendEvent(box, &ev);
        };
        send(QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
        // A move event has no button of its own; the held left button shows only in the buttons
        // argument. From (5, 5) to (25, 45) the pointer travels (20, 40), the shift checked below.
        // Global positions are worked out at each send, so the release already uses the box's new
        // place.
        send(QEvent::MouseMove, QPoint(25, 45), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, QPoint(25, 45), Qt::LeftButton, Qt::NoButton);
        shift = box->geometry().topLeft() - before;
    });
    Tips::info(QStringLiteral("drag me"));
    QCOMPARE(shift, QPoint(20, 40));

    // A box that is not run through g_execMessageBox has no drag filter.
    auto box = g_messageBox(QMessageBox::Warning, QStringLiteral("still"), QMessageBox::Ok, nullptr, false);
    box->show();
    // The box must be on screen before its position is noted, or the window system could still
    // place it and the comparison would say nothing about dragging.
    QVERIFY(QTest::qWaitForWindowExposed(box.data()));
    const QPoint before = box->geometry().topLeft();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(box->mapToGlobal(QPoint(5, 5))), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(box.data(), &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 30), QPointF(box->mapToGlobal(QPoint(30, 30))), Qt::NoButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(box.data(), &move);
    QCOMPARE(box->geometry().topLeft(), before);
    box->hide();
}

void tst_Tips::nextAnswer_data()
{
    // The expected column is the result as an int: 1 or 0 for question, the button value for
    // plain, and -1 for the calls that return nothing. The last three columns are what Tips must
    // have recorded about the box it answered.
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons"); // of the box answered

    const int yes = QMessageBox::Yes;
    const int no = QMessageBox::No;
    const int ok = QMessageBox::Ok;
    const int cancel = QMessageBox::Cancel;
    const int question = QMessageBox::Question;
    QTest::newRow("question yes") << "question" << yes << 1 << "Go on?" << question << (yes | no);
    QTest::newRow("question no") << "question" << no << 0 << "Go on?" << question << (yes | no);
    // Any answer but Yes is a no, as closing the box would be.
    QTest::newRow("question ok") << "question" << ok << 0 << "Go on?" << question << (yes | no);
    // The information box shows a picture of its own in place of the standard icon.
    QTest::newRow("info") << "info" << ok << -1 << "Go on?" << int(QMessageBox::NoIcon) << ok;
    QTest::newRow("warning") << "warning" << ok << -1 << "Go on?" << int(QMessageBox::Warning) << ok;
    // This text ends without a contact sentence because init() cleared the support address. Title
    // line and frame are recorded just as a shown box would carry them.
    QTest::newRow("error frames its text")
        << "error" << ok << -1
        << "<nobr><b>Vellomarine Pardolex for Linux v3.1.22</b></nobr><br/><br/>An Error Occurred. "
           "<br/><br/>Go on?<br/><br/>"
        << int(QMessageBox::Critical) << ok;
    QTest::newRow("plain box returns the answer")
        << "plain" << cancel << cancel << "Go on?" << int(QMessageBox::Warning) << (ok | cancel);
}

void tst_Tips::nextAnswer()
{
    QFETCH(QString, box);
    QFETCH(int, answer);
    QFETCH(int, expected);
    QFETCH(QString, text);
    QFETCH(int, icon);
    QFETCH(int, buttons);

    const QString message = QStringLiteral("Go on?");
    ModalWatcher watcher; // sees any box that is shown after all
    Tips::setNextAnswer(answer);
    QCOMPARE(Tips::pendingAnswers(), 1);
    // No row expects -1 from a call that returns something, so a result that was never assigned
    // can't pass for a real one.
    int got = -1;
    if (box == QLatin1String("question"))
        got = Tips::question(message) ? 1 : 0;
    else if (box == QLatin1String("info"))
        Tips::info(message);
    else if (box == QLatin1String("warning"))
        Tips::warning(message);
    else if (box == QLatin1String("error"))
        Tips::error(message);
    else
        got = g_showMessageBox(QMessageBox::Warning, message, QMessageBox::Ok | QMessageBox::Cancel, false);
    QCOMPARE(got, expected);
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), QStringList { text });
    QCOMPARE(Tips::answeredIcons(), QList<int> { icon });
    QCOMPARE(Tips::answeredButtons(), QList<int> { buttons });
    QVERIFY(watcher.shown().isEmpty());
    QCOMPARE(watcher.problems(), QStringList());
}

void tst_Tips::answersQueueInOrder()
{
    // A flow with several boxes: the answers are queued before it starts and used
    // one per box, in order; the texts come back in the same order.
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::No);
    Tips::setNextAnswer(QMessageBox::Yes);
    Tips::setNextAnswer(QMessageBox::Ok);
    QCOMPARE(Tips::pendingAnswers(), 3);
    // The first question takes No and gives false, the second takes Yes and gives true, and the
    // info box uses up OK, although it returns nothing.
    QVERIFY(!Tips::question(QStringLiteral("first")));
    QVERIFY(Tips::question(QStringLiteral("second")));
    Tips::info(QStringLiteral("third"));
    QCOMPARE(Tips::pendingAnswers(), 0);
    QCOMPARE(Tips::answeredTexts(), L({ "first", "second", "third" }));
    QVERIFY(watcher.shown().isEmpty());

    Tips::setNextAnswer(QMessageBox::Ok);
    // One reset has to empty the queue and all three record lists, since init() and cleanup() rely
    // on it to keep tests apart.
    TestSwitches::reset();
    QCOMPARE(Tips::pendingAnswers(), 0);
    QVERIFY(Tips::answeredTexts().isEmpty());
    QVERIFY(Tips::answeredIcons().isEmpty());
    QVERIFY(Tips::answeredButtons().isEmpty());
}

void tst_Tips::noQueuedAnswerShowsTheBox()
{
    // Once the queue is used up, the real box shows again and nothing more is recorded.
    ModalWatcher watcher;
    Tips::setNextAnswer(QMessageBox::Yes);
    QVERIFY(Tips::question(QStringLiteral("answered")));
    // The press is queued only now, since the first question must be answered without a box.
    // Pressing No gives false, while a Yes wrongly used a second time would give true.
    watcher.pressButton(QMessageBox::No);
    QVERIFY(!Tips::question(QStringLiteral("shown")));
    QCOMPARE(watcher.problems(), QStringList());
    QCOMPARE(watcher.messageTexts(), L({ "shown" }));
    QCOMPARE(watcher.shown().first().buttons, L({ "Yes", "No" }));
    QCOMPARE(Tips::answeredTexts(), L({ "answered" }));
}

void tst_Tips::base64Var_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("abc") << "abc"
                         << "YWJj";
    QTest::newRow("a padded") << "a"
                              << "YQ--";
    QTest::newRow("empty") << ""
                           << "";
    // The Latin-1 bytes FB FF become U+00FB and U+00FF, which are C3 BB C3 BF in UTF-8. The
    // expected value encodes those four bytes; encoding the two Latin-1 bytes instead would give
    // +/8= in standard Base64.
    QTest::newRow("two-byte UTF-8") << QString::fromLatin1("\xfb\xff") << "w7vDvw--";
    // EF BF BF 3F is "77+/Pw==" in standard Base64: the slash and pads change, the plus stays.
    QTest::newRow("plus and slash") << QString::fromUtf8("\xef\xbf\xbf?") << "77+!Pw--";
}

void tst_Tips::base64Var()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(base64_var(text), expected);
}

void tst_Tips::errorFraming()
{
    AppSettings::setSupportAddress(QStringLiteral("help@example.test"));
    ModalWatcher watcher;
    // The watcher's list grows over the three calls, so each step reads the next index, and each
    // needs its own press queued before Tips::error blocks.
    watcher.pressButton(QMessageBox::Ok);
    Tips::error(QStringLiteral("Disk <b>full</b>"));
    QCOMPARE(watcher.problems(), QStringList());
    QCOMPARE(watcher.shown().size(), 1);
    const auto box = watcher.shown().first();
    QCOMPARE(box.text,
        QStringLiteral("<nobr><b>Vellomarine Pardolex for Linux v3.1.22</b></nobr><br/><br/>"
                       "An Error Occurred. <br/><br/>Disk <b>full</b><br/><br/> Or you can contact "
                       "help@example.test for help."));
    QCOMPARE(box.icon, int(QMessageBox::Critical));
    QCOMPARE(box.buttons, L({ "OK" }));

    // An empty message still gets its box, with the frame.
    watcher.pressButton(QMessageBox::Ok);
    Tips::error(QString());
    QCOMPARE(watcher.shown().size(), 2);
    // Two breaks stand before the message and two after it, so an empty message leaves four in a
    // row.
    QVERIFY(watcher.shown().at(1).text.contains(QLatin1String("An Error Occurred. <br/><br/><br/><br/>")));

    // Without a support address the sentence pointing to it is left out.
    AppSettings::setSupportAddress(QString());
    watcher.pressButton(QMessageBox::Ok);
    Tips::error(QStringLiteral("x"));
    QCOMPARE(watcher.shown().size(), 3);
    QVERIFY(watcher.shown().at(2).text.endsWith(QLatin1String("An Error Occurred. <br/><br/>x<br/><br/>")));
}

void tst_Tips::errorReport_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expectedErr");

    // A line break tag becomes CR LF whatever its case or inner spaces, and the remaining angle
    // brackets become entities. The tags have to be recognised before the escaping, or they would
    // end up as entities too.
    QTest::newRow("line-break tags in every spelling") << "a<br/>b<BR>c< br />d<Br  />e<br >f"
                                                       << "a\r\nb\r\nc\r\nd\r\ne\r\nf";
    QTest::newRow("other angle brackets escaped") << "<b>x</b> 1 > 0"
                                                  << "&lt;b&gt;x&lt;/b&gt; 1 &gt; 0";
    QTest::newRow("not a line break") << "<bra>"
                                      << "&lt;bra&gt;";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("outside Latin-1") << QString::fromUtf8("Fehler: Ünïcødé ✓ 文字 😀")
                                     << QString::fromUtf8("Fehler: Ünïcødé ✓ 文字 😀");
}

void tst_Tips::errorReport()
{
    QFETCH(QString, message);
    QFETCH(QString, expectedErr);

    LoopbackHttpServer server;
    AppSettings::setWebServiceHost(server.hostSetting());
    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok);
    // The call returns once the box is closed, when the request may still be on its way, so the
    // test waits before reading it. The err field carries the message alone, without the title
    // line and frame that the box adds.
    Tips::error(message);
    QVERIFY(server.waitForRequests(1));
    const auto req = server.requests().first();

    QCOMPARE(req.method, QByteArray("POST"));
    QCOMPARE(req.path, QByteArray("/err_report.php"));
    QCOMPARE(req.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(req.header("Host"), server.hostSetting().toLatin1());

    // The exact body: the three fields in order, nothing escaped further.
    const QByteArray expectedBody = "prod=" + base64_var(QStringLiteral("Vellomarine Pardolex for Linux")).toLatin1()
        + "&ver=" + base64_var(QStringLiteral("3.1.22(22)")).toLatin1() + "&err=" + base64_var(expectedErr).toLatin1();
    QCOMPARE(req.body, expectedBody);
    // Writing the encoded prefix out catches a mistake in base64_var() itself, which would alter
    // both sides of the comparison above alike.
    QVERIFY(req.body.startsWith("prod=VmVsbG9tYXJpbmUgUGFyZG9sZXggZm9yIExpbnV4&ver=My4xLjIyKDIyKQ--&err="));

    // And the server gets the exact text back by undoing the two replacements.
    const auto fields = formFields(req.body);
    QCOMPARE(decodeField(fields.value(QStringLiteral("prod"))), QStringLiteral("Vellomarine Pardolex for Linux"));
    QCOMPARE(decodeField(fields.value(QStringLiteral("ver"))), QStringLiteral("3.1.22(22)"));
    QCOMPARE(decodeField(fields.value(QStringLiteral("err"))), expectedErr);
    // A '/' or '%' in the body would mean that a replacement was skipped or that the form was
    // percent-encoded on top.
    for (char c : req.body)
        QVERIFY2(QByteArray("+!-=&").contains(c) || QChar::fromLatin1(c).isLetterOrNumber(), req.body.constData());
}

void tst_Tips::noReportWithoutHost()
{
    LoopbackHttpServer server;
    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok);
    Tips::error(QStringLiteral("first"));
    // Nothing was even started.
    QVERIFY(qApp->findChildren<QNetworkAccessManager*>().isEmpty());

    // A report made after the host is set is the only one the server ever sees.
    AppSettings::setWebServiceHost(server.hostSetting());
    watcher.pressButton(QMessageBox::Ok);
    Tips::error(QStringLiteral("second"));
    QVERIFY(server.waitForRequests(1));
    // Waiting for the release keeps the event loop running, which gives a wrongly sent first
    // report a chance to arrive and raise the count to 2.
    QTRY_VERIFY(qApp->findChildren<QNetworkAccessManager*>().isEmpty()); // released after its reply
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(
        decodeField(formFields(server.requests().first().body).value(QStringLiteral("err"))), QStringLiteral("second"));
    QCOMPARE(watcher.problems(), QStringList());
}

void tst_Tips::reportDoesNotWaitForServer()
{
    // A server that never answers: the box closes and Tips::error returns at once;
    // the request is still under way afterwards.
    LoopbackHttpServer server;
    LoopbackHttpServer::Response never;
    never.neverAnswer = true;
    server.setResponse(never);
    AppSettings::setWebServiceHost(server.hostSetting());

    ModalWatcher watcher;
    watcher.pressButton(QMessageBox::Ok);
    Tips::error(QStringLiteral("slow"));
    QCOMPARE(watcher.shown().size(), 1);
    // The lookup comes before anything waits on the event loop, so the one manager found shows
    // that Tips::error returned with its request unfinished.
    const auto managers = qApp->findChildren<QNetworkAccessManager*>();
    QCOMPARE(managers.size(), 1);
    QVERIFY(server.waitForRequests(1));
    // The report is given up after its time limit; then its manager goes.
    QTRY_VERIFY_WITH_TIMEOUT(
        qApp->findChildren<QNetworkAccessManager*>().isEmpty(), TipsDetail::kErrorReportTimeLimitMs + 10000);
}

QTEST_MAIN(tst_Tips)
#include "tst_Tips.moc"
