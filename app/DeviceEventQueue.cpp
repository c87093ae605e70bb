#include "app/DeviceEventQueue.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

// A window whose closing may end a nested loop.
bool runsLoop(const QWidget* window) { return window->isModal() || window->windowType() == Qt::Popup; }

} // namespace

DeviceEventQueue::DeviceEventQueue(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    QCoreApplication::instance()->installEventFilter(this);
}

DeviceEventQueue::~DeviceEventQueue() = default;

void DeviceEventQueue::arrived(bool attached, const QString& udid)
{
    m_held.append({ attached, udid, {} });
    handOn();
}

void DeviceEventQueue::arrived(std::function<void()> call)
{
    m_held.append({ false, QString(), std::move(call) });
    handOn();
}

DeviceEventQueue::Hold::Hold(DeviceEventQueue& queue)
    : m_queue(queue)
{
    ++m_queue.m_holds;
}

DeviceEventQueue::Hold::~Hold()
{
    // Handed on from the event loop, once whatever holds this has returned too.
    if (--m_queue.m_holds == 0)
        m_queue.settleLater();
}

bool DeviceEventQueue::holding() const { return m_holds > 0 || m_settling > 0 || modalOrPopupShown(); }

bool DeviceEventQueue::modalOrPopupShown()
{
    if (QApplication::activePopupWidget() || QApplication::activeModalWidget())
        return true;
    // A native dialog is shown by the platform: its widget counts as visible
    // without a window of its own on the screen.
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    return std::any_of(
        windows.cbegin(), windows.cend(), [](const QWidget* w) { return w->isVisible() && runsLoop(w); });
}

bool DeviceEventQueue::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide && watched->isWidgetType()) {
        const auto* widget = static_cast<const QWidget*>(watched);
        if (widget->isWindow() && runsLoop(widget))
            settleLater();
    }
    return QObject::eventFilter(watched, event);
}

void DeviceEventQueue::settleLater()
{
    ++m_settling;
    QMetaObject::invokeMethod(
        this,
        [this] {
            --m_settling;
            handOn();
        },
        Qt::QueuedConnection);
}

void DeviceEventQueue::handOn()
{
    if (m_handingOn)
        return;
    m_handingOn = true;
    // Each handler may run a flow of its own: what arrives meanwhile waits
    // behind the events already held.
    while (!m_held.isEmpty() && !holding()) {
        const Event event = m_held.takeFirst();
        if (event.call)
            event.call();
        else
            m_handler(event.attached, event.udid);
    }
    m_handingOn = false;
}
