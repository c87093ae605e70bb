#include "foundation/PlistBounds.h"

#include <cstring>
#include <vector>

namespace PlistBounds {

namespace {

quint64 readBE(const unsigned char* p, int n)
{
    quint64 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

struct BinaryLayout
{
    const unsigned char* data = nullptr;
    quint64 objectsEnd = 0; // objects lie in [8, objectsEnd)
    int offsetSize = 0;
    int refSize = 0;
    quint64 numObjects = 0;
    quint64 offsetTable = 0;

    // Reads the offset of object `index` into `offset`; false when it is out of range.
    bool objectOffset(quint64 index, quint64& offset) const
    {
        offset = readBE(data + offsetTable + index * quint64(offsetSize), offsetSize);
        return offset >= 8 && offset < objectsEnd;
    }

    // The count of the object whose marker is at offset: the marker's low nibble,
    // or, when that is 0xF, the integer object that follows. pos becomes the first
    // byte after the count; width is 0 for a nibble count, else the integer's width.
    bool objectCount(quint64 offset, quint64& count, quint64& pos, int& width) const
    {
        count = data[offset] & 0x0F;
        pos = offset + 1;
        width = 0;
        if (count != 0x0F)
            return true;
        if (pos >= objectsEnd)
            return false;
        const unsigned char intMarker = data[pos];
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3)
            return false;
        width = 1 << (intMarker & 0x0F);
        if (pos + 1 + quint64(width) > objectsEnd)
            return false;
        count = readBE(data + pos + 1, width);
        pos += 1 + quint64(width);
        return true;
    }

    // For a string object (ASCII 0x5, UTF-16 0x6) holding a NUL: where its
    // length is written and the length up to the first NUL. libplist keeps such
    // strings as C strings with a longer stored length, which its getters
    // assert on and its copy reads past.
    bool nulInString(quint64 offset, quint64& lengthAt, int& lengthWidth, quint64& cutLength) const
    {
        const unsigned char marker = data[offset];
        const int type = marker >> 4;
        if (type != 0x5 && type != 0x6)
            return false;
        quint64 count = 0, pos = 0;
        if (!objectCount(offset, count, pos, lengthWidth))
            return false;
        // A nibble count is patched in the marker itself.
        lengthAt = lengthWidth == 0 ? offset : pos - quint64(lengthWidth);
        const quint64 unit = type == 0x6 ? 2 : 1;
        if (count > (objectsEnd - pos) / unit)
            return false; // libplist refuses it
        for (quint64 i = 0; i < count; ++i) {
            const bool nul = unit == 1 ? data[pos + i] == 0 : (data[pos + 2 * i] == 0 && data[pos + 2 * i + 1] == 0);
            if (nul) {
                cutLength = i;
                return true;
            }
        }
        return false;
    }

    // For a container object: the number of references and where they start.
    // Returns false for a malformed container; sets refs to 0 for other objects.
    bool references(quint64 offset, bool& container, quint64& refs, quint64& refStart) const
    {
        const unsigned char marker = data[offset];
        const int type = marker >> 4;
        refs = 0;
        refStart = 0;
        container = type == 0xA || type == 0xC || type == 0xD;
        if (!container)
            return true;
        quint64 count = 0, pos = 0;
        int width = 0;
        if (!objectCount(offset, count, pos, width))
            return false;
        const quint64 perEntry = type == 0xD ? 2 : 1;
        if (count > (objectsEnd - pos) / quint64(refSize) / perEntry)
            return false;
        refs = count * perEntry;
        refStart = pos;
        return true;
    }
};

} // namespace

bool binaryWithinBounds(const QByteArray& bytes, QByteArray* cleaned, quint64 maxNodes)
{
    const quint64 len = quint64(bytes.size());
    if (len < 8 + 32)
        return false;
    BinaryLayout l;
    l.data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const unsigned char* trailer = l.data + len - 32;
    l.offsetSize = trailer[6];
    l.refSize = trailer[7];
    l.numObjects = readBE(trailer + 8, 8);
    const quint64 top = readBE(trailer + 16, 8);
    l.offsetTable = readBE(trailer + 24, 8);
    if (l.offsetSize < 1 || l.offsetSize > 8 || l.refSize < 1 || l.refSize > 8)
        return false;
    if (l.numObjects == 0 || top >= l.numObjects || l.offsetTable < 8 || l.offsetTable > len - 32)
        return false;
    if (l.numObjects > (len - 32 - l.offsetTable) / quint64(l.offsetSize))
        return false;
    l.objectsEnd = l.offsetTable;

    // Depth-first walk with memoised heights (in containers) and expanded
    // sizes; an object on the current path met again is a cycle. Every object
    // reached and every reference counts as one encoded node.
    enum : unsigned char { Unseen, OnPath, Done };
    std::vector<unsigned char> state(l.numObjects, Unseen);
    std::vector<quint32> height(l.numObjects, 0);
    std::vector<quint64> expanded(l.numObjects, 0);
    struct Frame
    {
        quint64 object;
        quint64 refs;
        quint64 refStart;
        quint64 next;
        bool container;
    };
    std::vector<Frame> path;

    quint64 encoded = 0;
    QByteArray patched;
    auto enter = [&](quint64 object) -> bool {
        quint64 offset = 0, refs = 0, refStart = 0;
        bool container = false;
        if (!l.objectOffset(object, offset) || !l.references(offset, container, refs, refStart))
            return false;
        encoded += 1 + refs;
        quint64 lengthAt = 0, cut = 0;
        int width = 0;
        if (cleaned && l.nulInString(offset, lengthAt, width, cut)) {
            // Cut the string at its first NUL, as a C string reads it.
            if (patched.isNull())
                patched = QByteArray(bytes.constData(), bytes.size());
            if (width == 0) {
                patched[qsizetype(lengthAt)] = char((l.data[lengthAt] & 0xF0) | (cut & 0x0F));
            } else {
                for (int i = 0; i < width; ++i)
                    patched[qsizetype(lengthAt) + i] = char(cut >> (8 * (width - 1 - i)));
            }
        }
        // Only containers lie on the path below an object being entered.
        if (container && path.size() >= size_t(kMaxDepth))
            return false;
        state[object] = OnPath;
        path.push_back(Frame { object, refs, refStart, 0, container });
        return true;
    };

    const quint64 limit = qMin(maxNodes, kMaxExpandedNodes);
    if (!enter(top))
        return false;
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next < f.refs) {
            const quint64 child = readBE(l.data + f.refStart + f.next * quint64(l.refSize), l.refSize);
            ++f.next;
            if (child >= l.numObjects || state[child] == OnPath)
                return false;
            if (state[child] == Unseen && !enter(child))
                return false;
            continue;
        }
        // Heights count containers: a leaf has none, an empty container one.
        quint32 h = 0;
        quint64 n = 1;
        for (quint64 i = 0; i < f.refs; ++i) {
            const quint64 child = readBE(l.data + f.refStart + i * quint64(l.refSize), l.refSize);
            h = qMax(h, height[child]);
            n += expanded[child];
            if (n > limit)
                return false;
        }
        if (f.container && h + 1 > quint32(kMaxDepth))
            return false;
        height[f.object] = f.container ? h + 1 : 0;
        expanded[f.object] = n;
        state[f.object] = Done;
        path.pop_back();
    }
    // Every object is reached at most once: the encoded count is final here.
    if (expanded[top] > kExpansionMultiple * encoded)
        return false;
    if (cleaned)
        *cleaned = patched;
    return true;
}

bool xmlWithinBounds(const QByteArray& bytes)
{
    const char* p = bytes.constData();
    const char* end = p + bytes.size();
    int depth = 0;
    auto skipPast = [&](const char* from, const char* terminator) -> const char* {
        const size_t n = std::strlen(terminator);
        for (const char* q = from; q + n <= end; ++q) {
            if (std::memcmp(q, terminator, n) == 0)
                return q + n;
        }
        return end;
    };
    auto startsWith = [&](const char* at, const char* text) {
        const size_t n = std::strlen(text);
        return size_t(end - at) >= n && std::memcmp(at, text, n) == 0;
    };
    auto isNameEnd = [](char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto containerName = [&](const char* at) {
        for (const char* name : { "array", "dict" }) {
            const size_t n = std::strlen(name);
            if (size_t(end - at) > n && std::memcmp(at, name, n) == 0 && isNameEnd(at[n]))
                return true;
        }
        return false;
    };

    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
        if (!p)
            break;
        if (startsWith(p, "<!--")) {
            p = skipPast(p + 4, "-->");
        } else if (startsWith(p, "<![CDATA[")) {
            p = skipPast(p + 9, "]]>");
        } else if (p + 1 < end && p[1] == '/') {
            if (containerName(p + 2) && depth > 0)
                --depth;
            p = skipPast(p + 2, ">");
        } else if (p + 1 < end && containerName(p + 1)) {
            const char* close = skipPast(p + 1, ">");
            const bool selfClosing = close - p >= 2 && close[-1] == '>' && close[-2] == '/';
            if (!selfClosing && ++depth > kMaxDepth)
                return false;
            p = close;
        } else {
            ++p;
        }
    }
    return true;
}

} // namespace PlistBounds
