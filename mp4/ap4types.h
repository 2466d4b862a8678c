#pragma once

// The MP4 layer's basic types, result codes and time conversion. Every operation of the layer reports its outcome as
// an AP4_Result and never throws: 0 is success, negative values are failures.

#include <cstdint>

typedef std::uint8_t AP4_UI08;
typedef std::uint8_t AP4_Byte;
typedef std::uint16_t AP4_UI16;
typedef std::uint32_t AP4_UI32;
typedef std::uint64_t AP4_UI64;
typedef std::int16_t AP4_SI16;
typedef std::int32_t AP4_SI32;
typedef std::int64_t AP4_SI64;
typedef AP4_UI32 AP4_Size;
typedef AP4_UI64 AP4_LargeSize;
typedef AP4_UI64 AP4_Position;
typedef AP4_SI64 AP4_Offset;
typedef int AP4_Result;
typedef AP4_UI32 AP4_Atom_Type;
typedef unsigned int AP4_Cardinal;
typedef unsigned int AP4_Ordinal;

const AP4_Result AP4_SUCCESS = 0;
const AP4_Result AP4_FAILURE = -1;
const AP4_Result AP4_ERROR_OUT_OF_MEMORY = -2;
const AP4_Result AP4_ERROR_INVALID_PARAMETERS = -3;
const AP4_Result AP4_ERROR_NO_SUCH_FILE = -4;
const AP4_Result AP4_ERROR_PERMISSION_DENIED = -5;
const AP4_Result AP4_ERROR_CANNOT_OPEN_FILE = -6;
const AP4_Result AP4_ERROR_EOS = -7;
const AP4_Result AP4_ERROR_WRITE_FAILED = -8;
const AP4_Result AP4_ERROR_READ_FAILED = -9;
const AP4_Result AP4_ERROR_INVALID_FORMAT = -10;
const AP4_Result AP4_ERROR_NO_SUCH_ITEM = -11;
const AP4_Result AP4_ERROR_OUT_OF_RANGE = -12;
const AP4_Result AP4_ERROR_INTERNAL = -13;
const AP4_Result AP4_ERROR_INVALID_STATE = -14;
const AP4_Result AP4_ERROR_LIST_EMPTY = -15;
const AP4_Result AP4_ERROR_LIST_OPERATION_ABORTED = -16;
const AP4_Result AP4_ERROR_INVALID_RTP_CONSTRUCTOR_TYPE = -17;
const AP4_Result AP4_ERROR_NOT_SUPPORTED = -18;
const AP4_Result AP4_ERROR_INVALID_TRACK_TYPE = -19;
const AP4_Result AP4_ERROR_INVALID_RTP_PACKET_EXTRA_DATA = -20;
const AP4_Result AP4_ERROR_BUFFER_TOO_SMALL = -21;
const AP4_Result AP4_ERROR_NOT_ENOUGH_DATA = -22;
const AP4_Result AP4_ERROR_NOT_ENOUGH_SPACE = -23;
const AP4_Result AP4_ERROR_TRACK_FINISHED = -24;
/// Not a failure: the sample just read is the first of a movie fragment that was loaded for it.
const AP4_Result AP4_NEW_FRAGMENT = -25;

inline bool AP4_SUCCEEDED(AP4_Result result) {
    return result == AP4_SUCCESS || result == AP4_NEW_FRAGMENT;
}
inline bool AP4_FAILED(AP4_Result result) {
    return !AP4_SUCCEEDED(result);
}

/// Four-character code of a box or sample entry, as the integer the file stores big-endian.
constexpr AP4_UI32 AP4_ATOM_TYPE(char a, char b, char c, char d) {
    return (AP4_UI32(AP4_UI08(a)) << 24) | (AP4_UI32(AP4_UI08(b)) << 16) | (AP4_UI32(AP4_UI08(c)) << 8) |
           AP4_UI32(AP4_UI08(d));
}

/// The same from a four-character text, e.g. AP4_FOURCC("moof").
constexpr AP4_UI32 AP4_FOURCC(const char* code) {
    return AP4_ATOM_TYPE(code[0], code[1], code[2], code[3]);
}

/// `timeValue` ticks of `fromTimeScale` expressed in `toTimeScale`, rounded to the nearest tick; 0 when
/// `fromTimeScale` is 0. The product is formed in 128 bits: an epoch time in a 90 kHz or 10 MHz scale times a large
/// target scale overflows 64 bits. A result beyond 64 bits keeps its low 64 bits.
AP4_UI64 AP4_ConvertTime(AP4_UI64 timeValue, AP4_UI32 fromTimeScale, AP4_UI32 toTimeScale);

/// Big-endian field access on raw bytes; the caller has checked the length.
inline AP4_UI16 AP4_BytesToUInt16BE(const AP4_UI08* p) {
    return AP4_UI16((p[0] << 8) | p[1]);
}
inline AP4_UI32 AP4_BytesToUInt24BE(const AP4_UI08* p) {
    return (AP4_UI32(p[0]) << 16) | (p[1] << 8) | p[2];
}
inline AP4_UI32 AP4_BytesToUInt32BE(const AP4_UI08* p) {
    return (AP4_UI32(p[0]) << 24) | (AP4_UI32(p[1]) << 16) | (AP4_UI32(p[2]) << 8) | AP4_UI32(p[3]);
}
inline AP4_UI64 AP4_BytesToUInt64BE(const AP4_UI08* p) {
    return (AP4_UI64(AP4_BytesToUInt32BE(p)) << 32) | AP4_BytesToUInt32BE(p + 4);
}
