/*
 * Catches the X11 close request for one window while a ProgressForm is visible and passes the
 * window's close() to a callback that runs it later. The native filter recognises the message and
 * request() decides whether to hold it. A pending flag lasts from the holding to the deferred
 * close, so repeats in between are swallowed. With no dialog shown, the event goes on to Qt.
 */
#include "app/HeldWindowClose.h"

#include "foundation/ProgressForm.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include <xcb/xcb.h>

namespace {

// A job's progress dialog is on the screen (perhaps under its cancel question).
bool jobShown()
{
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (const QWidget* w : windows) {
        if (w->isVisible() && qobject_cast<const ProgressForm*>(w))
            return true;
    }
    return false;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    // The 1 asks only for an atom that already exists; an unknown name yields XCB_ATOM_NONE. The
    // reply is the caller's to free.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 1, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

HeldWindowClose::HeldWindowClose(QWidget& window, Later later)
    : m_window(window)
    , m_later(std::move(later))
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

HeldWindowClose::~HeldWindowClose() = default; // the base removes the filter

bool HeldWindowClose::request()
{
    if (m_pending)
        return true;
    if (!jobShown())
        return false;
    m_pending = true;
    m_later([this] {
        // Cleared before close(), so that a window which refuses to close can be asked again.
        m_pending = false;
        m_window.close();
    });
    return true;
}

bool HeldWindowClose::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    Q_UNUSED(result);
    if (eventType != "xcb_generic_event_t" || !isCloseMessage(message))
        return false;
    // Taken when held: Qt would drop it anyway while the dialog blocks the window.
    return request();
}

bool HeldWindowClose::isCloseMessage(const void* message)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client: 161 & 0x7f gives 33, XCB_CLIENT_MESSAGE.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    // Unlike winId(), this creates no native window; it gives 0 while there is none.
    const WId id = m_window.internalWinId();
    if (client->format != 32 || id == 0 || client->window != xcb_window_t(id))
        return false;
    if (m_protocols == 0) {
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return false;
        m_protocols = internAtom(x11->connection(), "WM_PROTOCOLS");
        m_delete = internAtom(x11->connection(), "WM_DELETE_WINDOW");
    }
    return m_protocols != XCB_ATOM_NONE && client->type == m_protocols && client->data.data32[0] == m_delete;
}
