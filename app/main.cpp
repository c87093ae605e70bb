#include "app/AppStart.h"
#include "foundation/ProcessSetup.h"
#include "foundation/Sqlite3DB.h"
#include "presentation/KikBubbleViewMgr.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    g_pinLocalTimeZone();
    // Before the application object: the web engine reads it when it starts.
    g_disableWebSandboxForRoot();
    // Attachment links of the bubble page reach the page's navigation test.
    KikBubbleViewMgr::registerUrlScheme();
    // The web view shares its GL context with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    return runVellomarine(app, &sqlite_qt_version);
}
