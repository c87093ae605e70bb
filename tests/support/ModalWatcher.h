#pragma once

#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;
class QWidget;

// Answers the dialogs and menus that code under test opens on the GUI thread:
// message boxes, file dialogs, menus, print previews and any other dialog (such as
// the progress dialog). It polls the application's windows from a timer, which keeps
// firing inside the nested event loops of modal dialogs, so the code under test runs
// its real dialogs and the watcher plays the user.
//
// Answers are queued before the code runs; each one is used once, by the first window
// of its kind (and object name, where given) that appears. Every window seen is
// recorded (title, text, buttons) in order of appearance.
//
// A message box, file dialog, menu or print preview for which no answer is queued is
// recorded, closed the way Escape closes it, and listed in problems(), so that a test
// cannot hang; check problems() at the end. Other dialogs are never closed unasked.
//
// Several watchers may be alive at once (a fixture's and a test's own): each keeps
// its own records of every window any of them sees, and a window takes its answer from the
// newest watcher that has one queued for it. A window for which no live watcher has
// an answer is closed once and listed in the problems of every live watcher.
class ModalWatcher : public QObject
{
    Q_OBJECT

public:
    enum class Kind { MessageBox, FileDialog, Menu, PrintPreview, Dialog };

    struct Shown
    {
        Kind kind = Kind::Dialog;
        QString className;
        QString objectName;
        QString title;
        // Message box: its text. File dialog: its folder. Menu: the action texts joined
        // by "|". Print preview: empty. Other dialogs: the text of a child label named
        // "lbStatus" when there is one.
        QString text;
        // Message box: the button texts in the order they were added. Menu: the action texts.
        // File dialog: its name filters.
        QStringList buttons;
        int icon = 0; // QMessageBox::Icon
        int pages = -1; // print preview: pages shown when it was answered
        Qt::WindowFlags flags;
        QString answer; // what the watcher did, for failure messages
    };

    // Inspects the window before the answer acts on it (may be empty).
    using Inspect = std::function<void(QWidget*)>;

    explicit ModalWatcher(QObject* parent = nullptr);
    ~ModalWatcher() override;

    // Message boxes: press a standard button, a button by its text, or a key (Escape...).
    void pressButton(QMessageBox::StandardButton button, Inspect inspect = {});
    void pressButton(const QString& text, Inspect inspect = {});
    void pressKey(Qt::Key key, Inspect inspect = {});

    // File dialogs: type the name (absolute, or relative to the dialog's folder) and
    // accept; an empty name cancels. An overwrite question that follows is a message box.
    void typeFileName(const QString& name, Inspect inspect = {});

    // Menus: trigger the action with this text (mnemonic "&" ignored); empty closes the menu.
    void chooseMenuAction(const QString& text, Inspect inspect = {});

    // Print previews: record the page count and close the preview.
    void closePrintPreview(Inspect inspect = {});

    // Any other dialog whose object name is dialogName (empty: any): click its button
    // whose object name or text is button.
    void pressDialogButton(const QString& dialogName, const QString& button, Inspect inspect = {});
    // Any other dialog: send a key to it (Escape, Return...), or close it as the window
    // manager would.
    void pressDialogKey(const QString& dialogName, Qt::Key key, Inspect inspect = {});
    void closeDialog(const QString& dialogName, Inspect inspect = {});

    // The general form: act on the next window of the kind (and object name).
    void answer(Kind kind, const QString& objectName, std::function<void(QWidget*)> act, const QString& description,
        Inspect inspect = {});
    // The same, for the next such window for which when() holds at a poll (a progress dialog once it shows a
    // given status): the windows before it leave the answer queued, also those that go away meanwhile.
    void answerWhen(Kind kind, const QString& objectName, std::function<bool(const QWidget*)> when,
        std::function<void(QWidget*)> act, const QString& description, Inspect inspect = {});
    // For answerWhen: a dialog whose status line ("lbStatus") reads status.
    static std::function<bool(const QWidget*)> statusIs(const QString& status);

    QList<Shown> shown() const { return m_shown; }
    QList<Shown> shown(Kind kind) const;
    // Texts of the message boxes seen, in order.
    QStringList messageTexts() const;
    int pendingAnswers() const { return int(m_answers.size()); }
    // Unanswered windows and answers that could not be applied.
    QStringList problems() const { return m_problems; }

    // Processes events until count windows have been seen (or the time is up).
    bool waitForShown(int count, int timeoutMs = 20000);
    // Processes events until every queued answer has been used (or the time is up).
    bool waitForAnswers(int timeoutMs = 20000);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Answer
    {
        Kind kind;
        QString objectName;
        std::function<void(QWidget*)> act;
        QString description;
        Inspect inspect;
        std::function<bool(const QWidget*)> when; // empty: any window of the kind
    };
    // A window seen by this watcher while it stays shown.
    struct Window
    {
        QPointer<QWidget> widget; // tells a window that went away from a new one at its address
        int shown = -1; // index into m_shown
        bool answered = false;
    };

    void poll();
    void record(QWidget* w);
    void respond(QWidget* w);
    Window* window(const QWidget* w);
    int findAnswer(Kind kind, const QWidget* w) const;
    static Kind kindOf(const QWidget* w);

    QTimer* m_timer;
    bool m_inFlight = false;
    QList<Answer> m_answers;
    QList<Shown> m_shown;
    QStringList m_problems;
    QHash<const QWidget*, Window> m_windows;

    Q_DISABLE_COPY_MOVE(ModalWatcher)
};
