#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QEvent;

// The main window's device attach and detach events, handed on in order of
// arrival and never inside one of its flows; and calls that must wait the
// same way (a close of the window asked for while a job runs).
//
// A flow (a slot or member of the window that runs a dialog, box, menu or
// job) waits in a nested event loop, and every such loop runs while a modal
// window or a popup is shown: the program runs no other loop. A queued event
// reaches the window only through an event loop. So an event is handed on at
// once when no modal window or popup is shown, and held otherwise; no slot
// needs to say that it is a flow.
//
// A loop outlives its window by the rest of the turn that closed it: events
// queued before the closing are still delivered in that turn, with nothing
// shown, while the flow that ran the loop has not yet returned. So each
// closing of a modal window or popup also holds events until a call posted
// at the closing has run. Being posted after the closing, it runs in a later
// turn, after that loop has ended, and hands on what was held.
class DeviceEventQueue : public QObject
{
public:
    using Handler = std::function<void(bool attached, const QString& udid)>;

    // Watches the application's windows for closings.
    explicit DeviceEventQueue(Handler handler, QObject* parent = nullptr);
    ~DeviceEventQueue() override;

    // An event as it comes from the device subscription: handled now, or held.
    void arrived(bool attached, const QString& udid);
    // A call, handed on as an event is: now, or once no flow runs.
    void arrived(std::function<void()> call);

    // Holds events for its own life as well (the window's constructor).
    class Hold
    {
    public:
        explicit Hold(DeviceEventQueue& queue);
        ~Hold();

    private:
        DeviceEventQueue& m_queue;
        Q_DISABLE_COPY_MOVE(Hold)
    };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Event
    {
        bool attached;
        QString udid;
        std::function<void()> call; // instead of the handler, when set
    };
    static bool modalOrPopupShown();
    bool holding() const;
    // Holds events until a call posted now has run, then hands them on.
    void settleLater();
    void handOn();

    Handler m_handler;
    QList<Event> m_held;
    int m_holds = 0;
    int m_settling = 0; // posted calls that have not run yet
    bool m_handingOn = false;

    Q_DISABLE_COPY_MOVE(DeviceEventQueue)
};
