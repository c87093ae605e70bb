#pragma once

#include <QString>

#include <stdexcept>

namespace vm {

// Ends an operation with a text worded for the user: the one way the project
// fails (std::runtime_error holding UTF-8), caught and shown at a job's or a
// flow's top.
[[noreturn]] inline void fail(const QString& text) { throw std::runtime_error(text.toUtf8().toStdString()); }

// A file that could not be made or written, with the file and the system's
// reason apart: a caller that wrote it on the user's behalf (a temporary
// file of ours inside the backup folder the user chose) names what the user
// chose instead. Its text is the usual one, naming the file.
class WriteFailure : public std::runtime_error
{
public:
    WriteFailure(const QString& text, QString path, QString reason)
        : std::runtime_error(text.toUtf8().toStdString())
        , path(std::move(path))
        , reason(std::move(reason))
    {
    }
    QString path;
    QString reason;
};

[[noreturn]] inline void failWrite(const QString& text, const QString& path, const QString& reason)
{
    throw WriteFailure(text, path, reason);
}

} // namespace vm
