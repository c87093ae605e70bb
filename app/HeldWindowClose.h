#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <functional>

class QWidget;

// The window manager's close of a window while a job runs. The job's
// progress dialog is modal, and Qt drops a close of a window that a modal
// window blocks before the window sees it: the user's click on the title
// bar's close would be lost without a word. This filter takes the request
// from the window system first and hands the window's close() to `later`,
// which runs it once the flow has ended (as File > Exit would close it).
// Further requests meanwhile make no second close.
//
// On X11 (xcb) the request is the WM_DELETE_WINDOW message; on other
// platforms nothing is taken and Qt's own handling stays.
class HeldWindowClose : public QAbstractNativeEventFilter
{
public:
    using Later = std::function<void(std::function<void()> call)>;

    // Installs itself on the application; the window must outlive it.
    HeldWindowClose(QWidget& window, Later later);
    ~HeldWindowClose() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // A close the window system asked for: true when it is held for the end
    // of the flow (a job's progress dialog is shown, or a close is already
    // held), false when the window may take it now.
    bool request();

private:
    bool isCloseMessage(const void* message);

    QWidget& m_window;
    Later m_later;
    bool m_pending = false;
    unsigned m_protocols = 0; // the X atoms WM_PROTOCOLS and WM_DELETE_WINDOW, once known
    unsigned m_delete = 0;
};
