#pragma once

#include <QObject>
#include <QPoint>

class QEvent;
class QWidget;

// The application style sheet, read once from the resource ":style.css" (Latin-1).
// Empty when the resource cannot be opened; the next call then tries again.
// GUI thread only.
QString getStyleSheet();

// Lets the user drag a frameless window with the left mouse button. Installs
// itself as event filter on the window; dragging ends when it is destroyed.
// Only presses that reach the window itself (not ones a child accepts) start a drag.
class WinMovable : public QObject
{
public:
    explicit WinMovable(QWidget* window);
    ~WinMovable() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    QPoint m_pressPos;
    bool m_dragging = false;

    Q_DISABLE_COPY_MOVE(WinMovable)
};
