#pragma once

#include <QProcess>
#include <QString>

// A second run of the test's own program that makes its private temporary
// folder (with TMPDIR and XDG_RUNTIME_DIR pointing at folders of the test's,
// or without a runtime folder), leaves a plain copy ("Manifest-decrypted.db")
// in it and holds it until it is ended: what a run in the middle of a flow
// leaves behind when it is killed.
//
// The test's main() hands the argument PrivateDirHolder::argument to
// PrivateDirHolder::main(), with a QCoreApplication made.
class PrivateDirHolder
{
public:
    static const char* const argument;
    // The holder's side: prints the folder's path and runs until the input
    // closes.
    static int main();

    // tmp: its temporary folder; runtime: its runtime folder, none when empty.
    explicit PrivateDirHolder(const QString& tmp, const QString& runtime = QString());
    ~PrivateDirHolder();

    // Ends it at once, as a crash or a kill does: nothing of it runs after.
    bool kill();
    // Ends it the ordinary way.
    bool end();

    QProcess process;
    QString dir; // its private folder, empty when it did not start
};
