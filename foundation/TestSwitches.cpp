#include "foundation/TestSwitches.h"

namespace TestSwitches {

Switches& get()
{
    static Switches switches;
    return switches;
}

void reset()
{
    Switches& s = get();
    s.boxAnswers.clear();
    s.boxTexts.clear();
    s.boxIcons.clear();
    s.fileAnswers.clear();
    s.fileAsked.clear();
    s.dbNameAnswers.clear();
    s.dbNamesProposed.clear();
    s.backupRowAnswers.clear();
    s.backupRowsListed.clear();
    s.passwordAnswers.clear();
    s.exitFunction = nullptr;
    s.desktopOpener = nullptr;
    s.logClock.store(nullptr);
    s.requestTimeLimitMs = 0;
    s.sortInJobAbove = 0;
    s.searchInJobAbove = 0;
    s.beforeEachMessage = nullptr;
    s.beforeLocalDbFileCopy = nullptr;
    s.beforeBackupFileCopy = nullptr;
    s.releaseObserver = nullptr;
    s.sortObserver = nullptr;
    s.stretchObserver = nullptr;
}

} // namespace TestSwitches
