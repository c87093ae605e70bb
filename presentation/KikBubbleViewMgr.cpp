#include "presentation/KikBubbleViewMgr.h"

#include <QUrl>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

namespace {

const QByteArray kAttaScheme = QByteArrayLiteral("atta");

} // namespace

KikBubbleViewMgr::KikBubbleViewMgr(QObject* parent)
    : QObject(parent)
{
}

KikBubbleViewMgr::~KikBubbleViewMgr() = default;

void KikBubbleViewMgr::registerUrlScheme()
{
    if (QWebEngineUrlScheme::schemeByName(kAttaScheme).name() == kAttaScheme)
        return;
    QWebEngineUrlScheme scheme(kAttaScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void KikBubbleViewMgr::setWebview(QWebEngineView* view)
{
    m_view = view;
}

void KikBubbleViewMgr::showBubble(KikMessageList smslist)
{
    m_list = std::move(smslist);
    if (m_view && m_list.isEmpty())
        m_view->setHtml(QString(), QUrl());
}
