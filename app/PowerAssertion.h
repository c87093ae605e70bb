#pragma once

#include <QString>

// Keeps the display awake while the program runs. On Linux the desktop
// session is asked through the D-Bus screen-saver interface when one answers;
// otherwise nothing happens. Neither call ever blocks start-up for long.

typedef quint32 IOPMAssertionID;
constexpr int kIOPMAssertionLevelOn = 255;
constexpr int kIOReturnSuccess = 0;
constexpr int kIOReturnError = 1;

// Takes the assertion; on success *assertionId is its id (never 0). On
// failure the id is 0 and the result is not kIOReturnSuccess.
int IOPMAssertionCreateWithName(
    const QString& assertionType, int level, const QString& assertionName, IOPMAssertionID* assertionId);
// Gives an assertion up; an id that was never handed out fails.
int IOPMAssertionRelease(IOPMAssertionID assertionId);
