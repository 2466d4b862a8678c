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

constexpr int kDiacriticalMarks = 15;

/// The supplementary G2 sets, by code - 0x20.
extern const unsigned short latinG2Set[128];
extern const unsigned short cyrillicG2Set[128];
/// Capital and small Latin letters with each of the 15 diacritical marks, by (letter - 'A') x 15 + mark - 1.
extern const unsigned short latinDiacrUppedMap[26 * kDiacriticalMarks];
extern const unsigned short latinDiacrLowerMap[26 * kDiacriticalMarks];

/// The national position index of `code`, or -1.
int nationalPosition(unsigned short code);

} // namespace Charsets
