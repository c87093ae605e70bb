#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// Day log files: every message of Qt's message functions, from any thread,
// becomes one line "(D hh:mm:ss) text" (W, C, F; "(hh:mm:ss) text" for other
// kinds) in "log-yyyyMMdd.txt" of the log folder, by local time. Debug text
// also goes to standard output. A fatal message is written, then the process
// aborts.

// Sets the log folder, deletes the lowest-named plain files of it beyond
// keepCount, and installs the handler. Called once at start-up; the folder
// itself is created by the first message.
void logsaver_install_msghandler(const QString& rootPath, int keepCount);

// The handler: one message, its text in UTF-8.
void log_output(QtMsgType type, const char* msg);

// The day file that a message written now goes into, as an absolute path;
// for texts that send the user to the log.
QString logsaver_currentFile();

// The handler reads the local time; a test puts a fixed clock in its place
// with TestSwitches::Switches::logClock.
