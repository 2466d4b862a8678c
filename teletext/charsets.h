#pragma once

#include "teletext/presentationmanager.h"

// Character tables of the teletext G0 sets.
namespace Charsets {

constexpr int kNationalPositions = 13;
constexpr int kNationalSubsets = 13;

/// The 13 codes whose meaning the national option subset decides, in table order.
extern const unsigned char nationalPositions[kNationalPositions];
/// Code points of the national positions, one row per ELatinG0NationalSet.
extern const unsigned short latinNationalSubsets[kNationalSubsets][kNationalPositions];
/// The Cyrillic G0 set, by code.
extern const unsigned short cyrillicG0Set[128];

/// The national position index of `code`, or -1.
int nationalPosition(unsigned short code);

} // namespace Charsets
