#include "resources/Catalogue.h"

#include <QCoreApplication>
#include <QTranslator>

bool installEnglishCatalogue(QCoreApplication* app)
{
    // Owned by the application, so that it lives as long as the lookups do.
    auto* translator = new QTranslator(app);
    if (!translator->load(QStringLiteral(":/en.qm"))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
