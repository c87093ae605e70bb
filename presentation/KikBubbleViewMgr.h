#pragma once

#include "chat/KikData.h"

#include <QObject>
#include <QString>
#include <QUrl>

class QWebEngineView;

// Shows a message list as chat bubbles in the main window's web view, 50
// messages a page, and handles the clicks on the page's links. The list holds
// borrowed messages; the owner keeps them alive while they are shown.
class KikBubbleViewMgr : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPageSize = 50;

    explicit KikBubbleViewMgr(QObject* parent = nullptr);
    ~KikBubbleViewMgr() override;

    // Registers the "atta" scheme of attachment links; before the
    // application object exists.
    static void registerUrlScheme();

    // Binds the view and gives it our page; called once, before anything else.
    void setWebview(QWebEngineView* view);
    // Builds page p and loads it; nothing when p is outside 1 to pageCount().
    // The current page is the caller's to set.
    void gotoPage(int p);

    // The whole page p of list as the view gets it (p from 1 to the list's
    // page count).
    static QString pageHtml(const KikMessageList& list, int p);
    // The folder address relative references of the page resolve against: the
    // executable's folder.
    static QUrl pageBaseUrl();

    QWebEngineView* webview() const { return m_view; }
    int currentPage() const { return m_curPage; }
    int pageCount() const { return m_pageCount; }
    // "start", "end" or "sms_<id>": where the view scrolls once a load finishes.
    QString anchor() const { return m_anchor; }
    // Pages handed to the view so far, each the start of a load. The engine
    // tells of a load only later, from its own process; this tells at once.
    int loadsBegun() const { return m_loadsBegun; }

public slots:
    // Shows a copy of the list from the top of page 1; an empty list shows an
    // empty page.
    void showBubble(KikMessageList smslist);
    void onLoadFinish(bool ok);
    void onLinkClicked(QUrl url);
    void firstPage();
    void previousPage();
    void nextPage();
    void lastPage();
    // Shows the message at row ipos of the list: turns the page when it is on
    // another one, else only scrolls. Rows out of range do nothing.
    void scrollToPos(int ipos);

private:
    void scrollToAnchor();
    void clickedLocalFile(const QString& path);
    void clickedAttachment(const QUrl& url);
    void saveAttachment(const QString& path);

    QWebEngineView* m_view = nullptr;
    KikMessageList m_list;
    int m_curPage = 0;
    int m_pageCount = 0;
    QString m_anchor;
    int m_loadsBegun = 0;

    Q_DISABLE_COPY_MOVE(KikBubbleViewMgr)
};
