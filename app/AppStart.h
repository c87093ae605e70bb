#pragma once

class QApplication;

// The program's start-up after the application object exists: new files made
// private, catalogue, display-sleep assertion, the SQLite wrapper's version
// (7 is required), the data folder's lock (one program per data folder), day
// logs, libcurl, the main window with the storage warning, and the event loop.
// Returns the loop's exit code, or 1 when the wrapper's version is wrong or
// another program holds the data folder (the user is told, nothing else is
// done).
// wrapperVersion is sqlite_qt_version in the program; a test passes its own.
int runVellomarine(QApplication& app, int (*wrapperVersion)());
