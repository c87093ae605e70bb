#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

// A file written for the user (an export, a printed PDF), through a device
// that keeps the system's reason for the first write that failed: QFile
// forgets it for a write that got part of the way, QTextStream passes a short
// write over, and QPdfWriter looks at no result at all. Writes are gathered in
// a buffer and handed to the system in large pieces; after the first failure
// nothing more is written. Used by one thread at a time.
class OutputFile : public QIODevice
{
public:
    explicit OutputFile(const QString& path);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    QString fileName() const { return m_path; }

    // Creates the file, or truncates the one there, for writing only.
    bool open(OpenMode mode) override;
    // Hands what is buffered to the system; false once any write has failed.
    bool flush();
    // Flushes and closes; false when any of the file's bytes did not reach
    // the system or the close failed.
    bool finish();
    void close() override;

    // The errno of the first failure since open (0: none).
    int error() const { return m_error; }
    // The system's text for it.
    QString reason() const;

    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    bool writeOut(const char* data, qint64 size);

    QString m_path;
    int m_fd = -1;
    int m_error = 0;
    QByteArray m_buffer;
};

// "Failed to write the file %1: %2": the file as the user names it, and the
// system's reason.
QString writeFailureText(const QString& shownPath, const QString& reason);
[[noreturn]] void failWrite(const QString& shownPath, int err);
