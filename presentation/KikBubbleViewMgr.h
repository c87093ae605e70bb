#pragma once

#include "chat/KikData.h"

#include <QObject>

class QWebEngineView;

// Shows a message list as chat bubbles in the main window's web view.
class KikBubbleViewMgr : public QObject
{
    Q_OBJECT

public:
    explicit KikBubbleViewMgr(QObject* parent = nullptr);
    ~KikBubbleViewMgr() override;

    // Registers the "atta" scheme of attachment links; before the
    // application object exists.
    static void registerUrlScheme();

    // Binds the view; called once, before anything else.
    void setWebview(QWebEngineView* view);

public slots:
    // Shows a copy of the list; an empty list shows an empty page.
    void showBubble(KikMessageList smslist);

private:
    QWebEngineView* m_view = nullptr;
    KikMessageList m_list;

    Q_DISABLE_COPY_MOVE(KikBubbleViewMgr)
};
