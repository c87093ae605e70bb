#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TestTools {

struct ProcessResult {
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a command (no shell) to its end with the given standard input. Used to
// let tools made by others (sqlite3, openssl, python3) judge our files.
ProcessResult run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
                  int timeoutMs = 120000);

// The lines the sqlite3 shell prints for one statement (or dot command) on a
// database file, trailing empty lines dropped; a failure is logged.
QStringList sqlite3Lines(const QString& dbPath, const QString& sql);

// True when the program is found on PATH.
bool haveProgram(const QString& program);

// The source folder of the project (for test data that lives in the tree).
QString sourceDir();

} // namespace TestTools
