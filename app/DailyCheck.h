#pragma once

#include <QByteArray>
#include <QtGlobal>

// Whether the daily requests are due, given what "last-check-version-time"
// holds (a Unix time in decimal digits, read up to a NUL byte; 0 or no number
// when it cannot be read) and the current Unix time: due unless the stored
// time is set and less than a day and a second old, an unsigned 32-bit
// difference, so a time in the future counts as old.
bool dailyRequestsDue(const QByteArray& stored, qint64 now);
