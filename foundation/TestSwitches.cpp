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
    static_cast<Values&>(s) = Values();
    s.logClock.store(nullptr);
}

} // namespace TestSwitches
