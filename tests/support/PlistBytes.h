#pragma once

#include <plist/plist.h>

#include <QByteArray>

#include <stdexcept>

// The fixtures' one way from a libplist node to file bytes. Inline, as the
// benchmarks compile the fixtures in without the test library.
namespace PlistBytes {

// The node as an XML or a binary property list; throws std::runtime_error
// when libplist gives nothing.
inline QByteArray serialise(plist_t root, bool xml)
{
    char* out = nullptr;
    uint32_t len = 0;
    if (xml)
        plist_to_xml(root, &out, &len);
    else
        plist_to_bin(root, &out, &len);
    if (!out)
        throw std::runtime_error("libplist could not serialise a property list");
    QByteArray bytes(out, int(len));
    if (xml)
        plist_to_xml_free(out);
    else
        plist_to_bin_free(out);
    return bytes;
}

} // namespace PlistBytes
