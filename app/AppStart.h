#pragma once

class QApplication;

// The program's start-up after the application object exists: catalogue,
// display-sleep assertion, the SQLite wrapper's version (7 is required), day
// logs, libcurl, the main window with the storage warning, and the event loop.
// Returns the loop's exit code, or 1 when the wrapper's version is wrong.
// wrapperVersion is sqlite_qt_version in the program; a test passes its own.
int runVellomarine(QApplication& app, int (*wrapperVersion)());
