#pragma once

#include "backup/MBDBParser.h"

#include <QByteArray>

// A direct reader of the binary MBFile archives of Manifest.db, for speed: a
// backup holds hundreds of thousands of them, and building a libplist tree and
// a keyed-archive hash for each costs most of the time of reading a manifest.
//
// It reads only what it can read with certainty: a binary list whose every
// object is well formed and of a plain kind, within the bounds that
// PlistBounds checks. For anything else it answers false and leaves the item
// untouched, and the caller decodes the archive the general way
// (PlistCFType::createCFPropertyList and NSKeyedArchiver). Where it answers
// true it fills the item exactly as the general way would.
namespace MBFileDecoder {

bool decode(const QByteArray& archive, MBDBParser::_MBDBItem& item);

// The general way: PlistCFType::createCFPropertyList, then NSKeyedArchiver.
// An empty or unreadable archive leaves every field as it is.
void decodeGeneral(const QByteArray& archive, MBDBParser::_MBDBItem& item);

} // namespace MBFileDecoder
