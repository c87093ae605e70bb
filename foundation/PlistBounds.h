#pragma once

#include <QByteArray>

// libplist 2.2 parses, copies and frees trees recursively without a depth
// limit, and its binary reader expands an object once for every reference to
// it. These checks run over outside bytes before libplist sees them, so that a
// hostile list cannot exhaust the stack or memory.
namespace PlistBounds {

// Deepest nesting of arrays and dictionaries accepted (other objects do not
// count, in either format).
constexpr int kMaxDepth = 256;
// Most nodes a binary list may expand to (shared objects counted per use).
constexpr quint64 kMaxExpandedNodes = quint64(1) << 22;
// A binary list encodes one node per object and one per reference to an
// object; expanded, it may hold at most this many times as many. A tree, and a
// list that shares only strings, numbers or other leaves (as writers do), holds
// exactly one node per reference plus its top; only shared containers make
// more, and real writers share containers rarely, never many times over.
constexpr quint64 kExpansionMultiple = 8;
// The budget of one record of a backup manifest (an MBFile archive): a few
// dozen nodes in every real one.
constexpr quint64 kFileDescriptionNodes = 4096;

// The largest property-list file from outside that is read (a backup's
// Manifest.plist, Info.plist and Status.plist, Kik's preferences): they hold a
// few KB, and a sparse file of gigabytes costs nothing on disk.
constexpr qint64 kMaxFileBytes = qint64(16) * 1024 * 1024;

// A binary list ("bplist00"): false when its trailer, offset table or object
// references are out of range, its references form a cycle, or it nests or
// expands beyond the limits above (or beyond maxNodes). Objects other than
// containers are left to libplist. When the list holds strings with a NUL,
// `cleaned` (if given) gets a copy in which each is cut at its first NUL;
// otherwise it is set to null.
bool binaryWithinBounds(const QByteArray& bytes, QByteArray* cleaned = nullptr, quint64 maxNodes = kMaxExpandedNodes);

// An XML list: false when arrays and dictionaries nest deeper than kMaxDepth.
// (A NUL byte is no XML; callers cut the text at the first one.)
bool xmlWithinBounds(const QByteArray& bytes);

} // namespace PlistBounds
