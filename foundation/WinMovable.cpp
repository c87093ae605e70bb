/*
 * Caches the application style sheet, and drags a window by filtering its mouse events: a left
 * press stores the grab point, moves shift the window, any button's release ends the drag.
 */
#include "foundation/WinMovable.h"

#include <QFile>
#include <QMouseEvent>
#include <QWidget>

namespace {

QString& styleSheetCache()
{
    static QString cache;
    return cache;
}

} // namespace

QString getStyleSheet()
{
    QString& cache = styleSheetCache();
    if (!cache.isEmpty())
        return cache;
    QFile file(QStringLiteral(":style.css"));
    if (!file.open(QIODevice::ReadOnly))
        return cache;
    QByteArray bytes = file.readAll();
    // Only the text before the first NUL byte, if any, is kept.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    cache = QString::fromLatin1(bytes);
    return cache;
}

WinMovable::WinMovable(QWidget* window)
    : QObject(nullptr)
    , m_window(window)
{
    if (m_window)
        m_window->installEventFilter(this);
}

// The window keeps only a guarded pointer to its filters, so either may go first.
WinMovable::~WinMovable() = default;

bool WinMovable::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(event);
        m_pressPos = me->position().toPoint();
        m_dragging = me->button() == Qt::LeftButton;
        break;
    }
    case QEvent::MouseMove: {
        // Positions are relative to the window, which follows the cursor, so the grab point stays
        // fixed: pressed at (10, 5), now at (13, 9), the window moves by (3, 4).
        auto* me = static_cast<QMouseEvent*>(event);
        // A press exactly on the top-left pixel counts as no press at all.
        if (!m_pressPos.isNull() && m_dragging && m_window)
            m_window->move(m_window->geometry().topLeft() + (me->position().toPoint() - m_pressPos));
        break;
    }
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        break;
    default:
        break;
    }
    // The base returns false, so the window still gets the event.
    return QObject::eventFilter(watched, event);
}
