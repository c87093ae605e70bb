#pragma once

#include <cstddef>

namespace fakedevice {

// Whole reads and writes on a connected socket, as the phone's side of each
// connection does them: false once the peer has gone (or on an error), never a
// short transfer. Writes never raise SIGPIPE.
bool readExactFd(int fd, void* buffer, size_t n);
bool writeAllFd(int fd, const void* buffer, size_t n);

} // namespace fakedevice
