#pragma once

#include <QString>

#include <stdexcept>

namespace vm {

// Ends an operation with a text worded for the user: the one way the project
// fails (std::runtime_error holding UTF-8), caught and shown at a job's or a
// flow's top.
[[noreturn]] inline void fail(const QString& text) { throw std::runtime_error(text.toUtf8().toStdString()); }

} // namespace vm
