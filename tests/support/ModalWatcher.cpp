/*
 * Polls the application's windows every 10 ms and plays the user on the dialogs and menus it
 * finds. Each poll() first records new windows in the live watchers, then hands the popup, or else
 * the modal dialog, to respond(), which takes a queued answer and posts it as a zero-delay call.
 * The public press, type, choose and close methods only queue closures for that. Watchers know
 * each other through one shared list, and m_inFlight keeps a watcher from taking another answer
 * while one is posted. None of this state is locked, so it belongs to the GUI thread.
 */
#include "tests/support/ModalWatcher.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace {

// The watchers alive, oldest first (GUI thread only).
QList<ModalWatcher*>& liveWatchers()
{
    static QList<ModalWatcher*> live;
    return live;
}

// Gives the text as the user reads it. The pair is parked as \x01 while the lone ampersands go:
// "R&&D &Now" becomes "R\x01D &Now", then "R\x01D Now" and at last "R&D Now".
QString plainText(QString text)
{
    // "&&" is a literal ampersand, a lone "&" marks the mnemonic.
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Buttons of a message box in the order they were added (the button box lays them
// out by the platform's rules, which is not what the program decides).
QList<QAbstractButton*> buttonsInAddedOrder(QMessageBox* box)
{
    QList<QAbstractButton*> result;
    const QList<QAbstractButton*> own = box->buttons();
    if (auto* bb = box->findChild<QDialogButtonBox*>()) {
        for (QObject* child : bb->children()) {
            auto* b = qobject_cast<QAbstractButton*>(child);
            if (b && own.contains(b))
                result.append(b);
        }
    }
    return result;
}

// Ends a window that no answer has closed. A message box that stays open after the key goes on to
// the dialog branch, as QMessageBox is a QDialog; a widget of another sort is left as it is.
void closeAsEscape(QWidget* w)
{
    if (qobject_cast<QMessageBox*>(w)) {
        // The box picks its own escape button (No, Cancel, the only button...).
        QTest::keyClick(w, Qt::Key_Escape);
        if (!w->isVisible())
            return;
    }
    if (auto* menu = qobject_cast<QMenu*>(w)) {
        menu->close();
        return;
    }
    if (auto* dlg = qobject_cast<QDialog*>(w)) {
        dlg->reject();
        // reject() is virtual and a dialog may refuse in it; done(0) then ends it with the value
        // of QDialog::Rejected.
        if (dlg->isVisible())
            dlg->done(0);
    }
}

} // namespace

ModalWatcher::ModalWatcher(QObject* parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(10);
    connect(m_timer, &QTimer::timeout, this, &ModalWatcher::poll);
    m_timer->start();
    liveWatchers().append(this);
}

// Leaves the list so that the others no longer reach into this watcher. The timer is its child and
// the posted calls have it as context, so neither outlives it.
ModalWatcher::~ModalWatcher() { liveWatchers().removeOne(this); }

// Appends to the queue; the empty last member sets no condition. findAnswer() takes the first fit,
// so answers for the same kind and name are used in the order they were queued.
void ModalWatcher::answer(Kind kind, const QString& objectName, std::function<void(QWidget*)> act,
    const QString& description, Inspect inspect)
{
    m_answers.append(Answer { kind, objectName, std::move(act), description, std::move(inspect), {} });
}

// The condition is called again at each poll that considers the window, also from other watchers'
// respond(), so it should only look at the window and change nothing.
void ModalWatcher::answerWhen(Kind kind, const QString& objectName, std::function<bool(const QWidget*)> when,
    std::function<void(QWidget*)> act, const QString& description, Inspect inspect)
{
    m_answers.append(Answer { kind, objectName, std::move(act), description, std::move(inspect), std::move(when) });
}

std::function<bool(const QWidget*)> ModalWatcher::statusIs(const QString& status)
{
    return [status](const QWidget* w) {
        const auto* label = w->findChild<QLabel*>(QStringLiteral("lbStatus"));
        return label && label->text() == status;
    };
}

void ModalWatcher::pressButton(QMessageBox::StandardButton button, Inspect inspect)
{
    answer(
        Kind::MessageBox, QString(),
        [this, button](QWidget* w) {
            // The cast holds because respond() only pairs an answer with a window for which
            // kindOf() gives the same kind.
            auto* box = static_cast<QMessageBox*>(w);
            if (QAbstractButton* b = box->button(button)) {
                b->click();
            } else {
                // The box already counts as answered, so no later poll would close it, and its
                // exec() would keep the code under test waiting.
                m_problems.append(
                    QStringLiteral("message box \"%1\" has no button 0x%2").arg(box->text()).arg(int(button), 0, 16));
                closeAsEscape(box);
            }
        },
        QStringLiteral("press button 0x%1").arg(int(button), 0, 16), std::move(inspect));
}

void ModalWatcher::pressButton(const QString& text, Inspect inspect)
{
    answer(
        Kind::MessageBox, QString(),
        [this, text](QWidget* w) {
            auto* box = static_cast<QMessageBox*>(w);
            for (QAbstractButton* b : box->buttons()) {
                if (plainText(b->text()) == text) {
                    b->click();
                    return;
                }
            }
            m_problems.append(QStringLiteral("message box \"%1\" has no button \"%2\"").arg(box->text(), text));
            closeAsEscape(box);
        },
        QStringLiteral("press \"%1\"").arg(text), std::move(inspect));
}

void ModalWatcher::pressKey(Qt::Key key, Inspect inspect)
{
    answer(
        Kind::MessageBox, QString(),
        [this, key](QWidget* w) {
            QTest::keyClick(w, key);
            if (w->isVisible()) {
                m_problems.append(QStringLiteral("message box \"%1\" stayed open after key 0x%2")
                                      .arg(static_cast<QMessageBox*>(w)->text())
                                      .arg(int(key), 0, 16));
                closeAsEscape(w);
            }
        },
        QStringLiteral("key 0x%1").arg(int(key), 0, 16), std::move(inspect));
}

void ModalWatcher::typeFileName(const QString& name, Inspect inspect)
{
    answer(
        Kind::FileDialog, QString(),
        [name](QWidget* w) {
            auto* fd = static_cast<QFileDialog*>(w);
            if (name.isEmpty()) {
                fd->reject();
                return;
            }
            // Typed, as a user would: selectFile leaves a focused name field alone.
            if (auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(name);
            else
                fd->selectFile(name);
            static_cast<QDialog*>(fd)->accept(); // QFileDialog::accept, through the public slot
        },
        name.isEmpty() ? QStringLiteral("cancel") : QStringLiteral("type \"%1\"").arg(name), std::move(inspect));
}

void ModalWatcher::chooseMenuAction(const QString& text, Inspect inspect)
{
    answer(
        Kind::Menu, QString(),
        [this, text](QWidget* w) {
            auto* menu = static_cast<QMenu*>(w);
            if (text.isEmpty()) {
                menu->close();
                return;
            }
            for (QAction* a : menu->actions()) {
                if (!a->isSeparator() && plainText(a->text()) == text) {
                    // A disabled match ends the search and is reported below, even if a later
                    // action has the same text.
                    if (!a->isEnabled())
                        break;
                    // Return on the active action, as a user would: QMenu::exec then answers it.
                    menu->setActiveAction(a);
                    QTest::keyClick(menu, Qt::Key_Return);
                    return;
                }
            }
            m_problems.append(QStringLiteral("menu has no enabled action \"%1\"").arg(text));
            menu->close();
        },
        QStringLiteral("choose \"%1\"").arg(text), std::move(inspect));
}

void ModalWatcher::closePrintPreview(Inspect inspect)
{
    answer(
        Kind::PrintPreview, QString(), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); },
        QStringLiteral("close preview"), std::move(inspect));
}

void ModalWatcher::pressDialogButton(const QString& dialogName, const QString& button, Inspect inspect)
{
    answer(
        Kind::Dialog, dialogName,
        [this, button](QWidget* w) {
            for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
                if (b->objectName() == button || plainText(b->text()) == button) {
                    b->click();
                    return;
                }
            }
            // The dialog stays open here, unlike a message box: it is not marked as answered, so
            // the next fitting answer can still act on it.
            m_problems.append(QStringLiteral("dialog %1 has no button \"%2\"").arg(w->objectName(), button));
        },
        QStringLiteral("press \"%1\"").arg(button), std::move(inspect));
}

void ModalWatcher::pressDialogKey(const QString& dialogName, Qt::Key key, Inspect inspect)
{
    answer(
        Kind::Dialog, dialogName, [key](QWidget* w) { QTest::keyClick(w, key); },
        QStringLiteral("key 0x%1").arg(int(key), 0, 16), std::move(inspect));
}

void ModalWatcher::closeDialog(const QString& dialogName, Inspect inspect)
{
    answer(
        Kind::Dialog, dialogName,
        [](QWidget* w) {
            // Sent directly, so the dialog's closeEvent() has run on return and decides the
            // outcome; QDialog's own rejects the dialog. Without QWidget::close() nothing else
            // hides the window.
            QCloseEvent ev;
            QApplication::sendEvent(w, &ev);
        },
        QStringLiteral("close"), std::move(inspect));
}

QList<ModalWatcher::Shown> ModalWatcher::shown(Kind kind) const
{
    QList<Shown> result;
    for (const Shown& s : m_shown) {
        if (s.kind == kind)
            result.append(s);
    }
    return result;
}

QStringList ModalWatcher::messageTexts() const
{
    QStringList result;
    for (const Shown& s : m_shown) {
        if (s.kind == Kind::MessageBox)
            result.append(s.text);
    }
    return result;
}

bool ModalWatcher::waitForShown(int count, int timeoutMs)
{
    // Counts all windows since the watcher was made, as m_shown only grows: after three, waiting
    // for one more means passing 4.
    return QTest::qWaitFor([&]() { return m_shown.size() >= count; }, timeoutMs);
}

bool ModalWatcher::waitForAnswers(int timeoutMs)
{
    // The queue is already empty when the last answer has been taken but its act is only posted;
    // m_inFlight covers that gap.
    return QTest::qWaitFor([&]() { return m_answers.isEmpty() && !m_inFlight; }, timeoutMs);
}

ModalWatcher::Kind ModalWatcher::kindOf(const QWidget* w)
{
    if (qobject_cast<const QMessageBox*>(w))
        return Kind::MessageBox;
    if (qobject_cast<const QFileDialog*>(w))
        return Kind::FileDialog;
    if (qobject_cast<const QPrintPreviewDialog*>(w))
        return Kind::PrintPreview;
    if (qobject_cast<const QMenu*>(w))
        return Kind::Menu;
    return Kind::Dialog;
}

// Finds this watcher's entry for a window, or null. The pointer goes into m_windows, so it holds
// only until that hash is next changed.
ModalWatcher::Window* ModalWatcher::window(const QWidget* w)
{
    const auto it = m_windows.find(w);
    if (it == m_windows.end())
        return nullptr;
    if (it->widget.data() != w) {
        // The window seen went away, and another one has its address now.
        m_windows.erase(it);
        return nullptr;
    }
    return &*it;
}

// Gives the index of the oldest fitting answer, or -1. The condition comes last, so it is only
// called for a window whose kind and name already fit.
int ModalWatcher::findAnswer(Kind kind, const QWidget* w) const
{
    for (int i = 0; i < m_answers.size(); ++i) {
        const Answer& a = m_answers.at(i);
        if (a.kind == kind && (a.objectName.isEmpty() || a.objectName == w->objectName()) && (!a.when || a.when(w)))
            return i;
    }
    return -1;
}

bool ModalWatcher::eventFilter(QObject* watched, QEvent* event)
{
    // A window that is shown again (a menu or dialog run twice) counts as a new one.
    if (event->type() == QEvent::Hide && watched->isWidgetType()) {
        // Only the link goes, and the answered flag with it; the entry in m_shown stays for the
        // test to read.
        m_windows.remove(static_cast<QWidget*>(watched));
        watched->removeEventFilter(this);
    }
    return QObject::eventFilter(watched, event);
}

// Takes a snapshot at first sight: a status text that changes later is not followed. respond()
// adds only the answer and the page count afterwards.
void ModalWatcher::record(QWidget* w)
{
    w->installEventFilter(this);
    Shown s;
    s.kind = kindOf(w);
    s.className = QString::fromLatin1(w->metaObject()->className());
    s.objectName = w->objectName();
    s.title = w->windowTitle();
    s.flags = w->windowFlags();
    switch (s.kind) {
    case Kind::MessageBox: {
        auto* box = static_cast<QMessageBox*>(w);
        s.text = box->text();
        s.icon = int(box->icon());
        for (QAbstractButton* b : buttonsInAddedOrder(box))
            s.buttons.append(b->text());
        break;
    }
    case Kind::FileDialog: {
        auto* fd = static_cast<QFileDialog*>(w);
        s.text = fd->directory().absolutePath();
        s.buttons = fd->nameFilters();
        break;
    }
    case Kind::Menu:
        for (QAction* a : static_cast<QMenu*>(w)->actions()) {
            if (!a->isSeparator())
                s.buttons.append(plainText(a->text()));
        }
        s.text = s.buttons.join(QLatin1Char('|'));
        break;
    case Kind::PrintPreview:
        break;
    case Kind::Dialog:
        if (auto* status = w->findChild<QLabel*>(QStringLiteral("lbStatus")))
            s.text = status->text();
        break;
    }
    // The size before the append is the index of the new entry: with two records so far it is 2.
    m_windows.insert(w, Window { w, int(m_shown.size()), false });
    m_shown.append(s);
}

void ModalWatcher::respond(QWidget* w)
{
    const Kind kind = kindOf(w);
    // Message boxes, file dialogs, menus and previews take one answer each, from
    // whichever watcher; other dialogs (a progress dialog) may be answered again
    // once the last answer is done.
    if (kind != Kind::Dialog) {
        // An answered flag in one watcher stops them all, so a box that is slow to close is not
        // acted on twice.
        for (ModalWatcher* other : std::as_const(liveWatchers())) {
            if (const Window* seen = other->window(w); seen && seen->answered)
                return;
        }
    }
    // The newest watcher with an answer for the window takes it.
    const QList<ModalWatcher*>& live = liveWatchers();
    const auto taker = std::find_if(
        live.crbegin(), live.crend(), [kind, w](const ModalWatcher* m) { return m->findAnswer(kind, w) >= 0; });
    // Leaves the window to the taker's own poll. With no taker the code goes on, so whichever
    // watcher polls first closes the window for all.
    if (taker != live.crend() && *taker != this)
        return;
    const int found = findAnswer(kind, w);

    Window* seen = window(w);
    // The index outlives the entry: the posted call may run after the window was hidden and its
    // entry dropped.
    const int rec = seen ? seen->shown : -1;
    if (found < 0) {
        if (kind == Kind::Dialog)
            return;
        if (seen)
            seen->answered = true;
        const QString what = rec >= 0 ? m_shown.at(rec).text : QString();
        const QString problem = QStringLiteral("unanswered %1 \"%2\" closed")
                                    .arg(QString::fromLatin1(w->metaObject()->className()), what);
        for (ModalWatcher* watcher : live) {
            watcher->m_problems.append(problem);
            if (const Window* theirs = watcher->window(w))
                watcher->m_shown[theirs->shown].answer = QStringLiteral("closed unanswered");
        }
        m_inFlight = true;
        QPointer<QWidget> guard(w);
        QTimer::singleShot(0, this, [this, guard]() {
            m_inFlight = false;
            if (guard)
                closeAsEscape(guard);
        });
        return;
    }

    // Taken off the queue before it acts, so a nested event loop in the act cannot meet it again.
    Answer a = m_answers.takeAt(found);
    if (kind != Kind::Dialog && seen)
        seen->answered = true;
    if (rec >= 0) {
        // A dialog may take several answers, which are joined, as in: press "Pause"; close.
        if (!m_shown[rec].answer.isEmpty())
            m_shown[rec].answer += QLatin1String("; ");
        m_shown[rec].answer += a.description;
    }

    // Act from a posted call, not from inside the timer's handler: the act may open a
    // nested modal loop (a confirmation), and this timer must keep firing inside it.
    m_inFlight = true;
    QPointer<QWidget> guard(w);
    QTimer::singleShot(0, this, [this, guard, a, rec]() {
        // Cleared before the act: a click that opens a confirmation returns only when that is
        // closed, and poll() would otherwise never answer it.
        m_inFlight = false;
        if (!guard) {
            m_problems.append(QStringLiteral("window went away before \"%1\"").arg(a.description));
            return;
        }
        if (a.kind == Kind::PrintPreview && rec >= 0) {
            if (auto* preview = guard->findChild<QPrintPreviewWidget*>())
                m_shown[rec].pages = preview->pageCount();
        }
        if (a.inspect)
            a.inspect(guard);
        if (guard)
            a.act(guard);
    });
}

void ModalWatcher::poll()
{
    const QList<QWidget*> tops = QApplication::topLevelWidgets();
    QWidget* modal = QApplication::activeModalWidget();
    QWidget* popup = QApplication::activePopupWidget();
    // The windows underneath first, then the one on top, so that the order of
    // appearance holds when several open between two polls.
    // Every live watcher records what any of them sees: the one that answers a
    // box may close it before the others' timers fire.
    const auto recordEverywhere = [](QWidget* w) {
        for (ModalWatcher* watcher : std::as_const(liveWatchers())) {
            if (!watcher->window(w))
                watcher->record(w);
        }
    };
    for (QWidget* w : tops) {
        if (w == modal || w == popup || !w->isVisible() || window(w))
            continue;
        if (qobject_cast<QDialog*>(w) || qobject_cast<QMenu*>(w))
            recordEverywhere(w);
    }
    // A menu opened from a dialog lies above it, so the modal window is recorded before the popup;
    // either may be null.
    for (QWidget* w : { modal, popup }) {
        if (w && w->isVisible() && !window(w) && (qobject_cast<QDialog*>(w) || qobject_cast<QMenu*>(w)))
            recordEverywhere(w);
    }

    // Windows are still recorded while an act is posted; only the next answer waits.
    if (m_inFlight)
        return;
    // An open popup gets the input first, so the dialog below waits. A popup that is neither
    // dialog nor menu, such as the list of a combo box, is left alone and holds the dialog back
    // too.
    QWidget* target = popup ? popup : modal;
    if (target && target->isVisible() && (qobject_cast<QDialog*>(target) || qobject_cast<QMenu*>(target)))
        respond(target);
}
