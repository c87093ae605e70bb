#pragma once

class QCoreApplication;

// Installs the English catalogue ":/en.qm" on the application. The program's
// translation keys (IDS_...) and the forms' texts are looked up through it.
// Returns false when the catalogue could not be loaded.
bool installEnglishCatalogue(QCoreApplication* app);
