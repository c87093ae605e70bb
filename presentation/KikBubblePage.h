#pragma once

#include <QUrl>
#include <QWebEnginePage>

// The page of the bubble view. It runs no script of its own content, lets the
// page read its files beside the executable and the remote emoji pictures, and
// navigates nowhere on a click: a clicked link is reported by linkClicked and
// the navigation is refused. Loads of our own (setHtml) go ahead.
class KikBubblePage : public QWebEnginePage
{
    Q_OBJECT

public:
    explicit KikBubblePage(QObject* parent = nullptr);
    ~KikBubblePage() override;

signals:
    void linkClicked(QUrl url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    Q_DISABLE_COPY_MOVE(KikBubblePage)
};
