/*
 * Runs the same program as a child process that makes a private temporary directory and then stays
 * alive. In the child, main() prints the path as one line and waits for the end of its input; in
 * the parent, the constructor reads that line into dir. end() lets the child leave by itself,
 * kill() cuts it off.
 */
#include "tests/support/PrivateDirHolder.h"

#include "foundation/PrivateTempDir.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>

#include <cstdio>
#include <exception>

const char* const PrivateDirHolder::argument = "--hold-private-dir";

int PrivateDirHolder::main()
{
    try {
        const QString dir = g_privateTempDirThrow();
        QFile copy(dir + QStringLiteral("/Manifest-decrypted.db"));
        if (!copy.open(QIODevice::WriteOnly) || copy.write("plain") != 5)
            return 2;
        copy.close();
        std::printf("%s\n", qUtf8Printable(dir));
        // Output to a pipe is buffered, so without the flush the parent would wait for the line in
        // vain.
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    while (std::getchar() != EOF) { }
    return 0;
}

PrivateDirHolder::PrivateDirHolder(const QString& tmp, const QString& runtime)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp);
    if (runtime.isEmpty())
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    else
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(argument) });
    if (process.waitForReadyRead(30000))
        dir = QString::fromUtf8(process.readLine()).trimmed();
}

PrivateDirHolder::~PrivateDirHolder()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

bool PrivateDirHolder::kill()
{
    process.kill();
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::CrashExit;
}

bool PrivateDirHolder::end()
{
    // This gives the child the EOF that main() waits for.
    process.closeWriteChannel();
    return process.waitForFinished(30000) && process.exitCode() == 0;
}
