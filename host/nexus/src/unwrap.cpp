/*
 * Strips the injectors' headers from one payload in place, so that only codec data is left at its
 * front. Set-up data found in a header goes to the caller's stored copy, and `changed` turns true
 * only when it differs from what is stored, so a header repeated before each frame does not make
 * the decoder reopen. Where a function returns false, the payload and the stored set-up are as
 * they were.
 */
#include "unwrap.h"

#include <algorithm>
#include <cstring>

namespace nexus {

namespace {

constexpr size_t kBcmvHeader = 10;
const uint8_t kEndOfSequence[] = {0, 0, 1, 0x0A};
const uint8_t kFrameStart[] = {0, 0, 1, 0x0D};
const uint8_t kSequenceHeader[] = {0, 0, 1, 0x0F};

constexpr size_t kWmaShortHeader = 4;
constexpr size_t kWmaFormatHeader = 56;
constexpr int kWmaProBitsAt = 37;

// Big-endian read without a bounds check: the caller ensures that `at + bytes` lies inside `d`.
// Bytes 01 02 give 258; more than four bytes would shift the first ones out.
uint32_t be(const std::vector<uint8_t>& d, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = (value << 8) | d[at + i];
    return value;
}

bool startsWith(const std::vector<uint8_t>& data, const uint8_t* prefix, size_t n, size_t at = 0) {
    return data.size() >= at + n && memcmp(data.data() + at, prefix, n) == 0;
}

// Only ever sets `changed`; the caller clears it first.
void setExtradata(std::vector<uint8_t>& extradata, std::vector<uint8_t> value, bool* changed) {
    if (value != extradata) {
        extradata = std::move(value);
        *changed = true;
    }
}

} // namespace

void unwrapVideo(AVCodecID* id, std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed) {
    *changed = false;
    // `changed` stays false here: the new `id` is enough for ensureCodec to open another decoder.
    if (*id == AV_CODEC_ID_H263 && startsWith(data, reinterpret_cast<const uint8_t*>("BCMV"), 4)) {
        *id = AV_CODEC_ID_FLV1;
        // A payload shorter than the header ends up empty, which decodePacket skips.
        data.erase(data.begin(), data.begin() + long(std::min(kBcmvHeader, data.size())));
        return;
    }
    if (*id != AV_CODEC_ID_VC1)
        return;
    // Has to go first, as the sequence header is looked for only at the very front.
    if (startsWith(data, kEndOfSequence, 4))
        data.erase(data.begin(), data.begin() + 4);
    if (startsWith(data, kSequenceHeader, 4)) {
        // Without a frame start code the search gives the end: the whole payload becomes set-up
        // data and nothing is left to decode.
        auto frame = std::search(data.begin(), data.end(), kFrameStart, kFrameStart + 4);
        setExtradata(extradata, std::vector<uint8_t>(data.begin(), frame), changed);
        data.erase(data.begin(), frame);
    }
    if (startsWith(data, kFrameStart, 4) && startsWith(data, kFrameStart, 4, 4))
        data.erase(data.begin(), data.begin() + 4);
}

bool unwrapFlac(std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed) {
    *changed = false;
    if (!startsWith(data, reinterpret_cast<const uint8_t*>("fLaC"), 4))
        return true;
    size_t pos = 4;
    std::vector<uint8_t> streamInfo;
    for (bool last = false; !last;) {
        if (pos + 4 > data.size())
            return false;
        last = data[pos] & 0x80;
        const unsigned type = data[pos] & 0x7F;
        // A 24-bit big-endian length. Block header 80 00 00 22 is the last block, type 0, 34 bytes
        // long; as the first block it moves `pos` from 4 to 42.
        const size_t length = (size_t(data[pos + 1]) << 16) | (size_t(data[pos + 2]) << 8) | data[pos + 3];
        if (pos + 4 + length > data.size())
            return false;
        if (type == 0)
            streamInfo.assign(data.begin() + long(pos + 4), data.begin() + long(pos + 4 + length));
        pos += 4 + length;
    }
    // Without a STREAMINFO block the earlier set-up data stays in force.
    if (!streamInfo.empty())
        setExtradata(extradata, std::move(streamInfo), changed);
    data.erase(data.begin(), data.begin() + long(pos));
    return true;
}

bool unwrapVorbis(std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed) {
    *changed = false;
    constexpr size_t kLength = 4;
    constexpr int kPackets = 3;
    const uint8_t identification[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    if (!startsWith(data, identification, sizeof identification, kLength))
        return true; // a frame alone
    // Xiph lacing opens with the packet count less one, here 2. The third size is not stored,
    // since it is whatever remains.
    std::vector<uint8_t> laced{kPackets - 1}, packets;
    size_t at = 0;
    for (int i = 0; i < kPackets; ++i) {
        if (at + kLength > data.size())
            return false;
        const size_t size = be(data, at, kLength);
        at += kLength;
        // The size tests come before `data[at]`, which they keep in range; subtracting on the
        // right avoids an overflow of `at + size`.
        if (size == 0 || size > data.size() - at || data[at] != 2 * i + 1) // header types 1, 3 and 5
            return false;
        if (i < kPackets - 1) {
            // A size is a run of 255s closed by a smaller byte: 600 gives 255, 255, 90, and 255
            // gives 255, 0. Without that closing 0 the next size would be read as part of this
            // one.
            for (size_t left = size;; left -= 255) {
                laced.push_back(uint8_t(std::min<size_t>(left, 255)));
                if (left < 255)
                    break;
            }
        }
        packets.insert(packets.end(), data.begin() + long(at), data.begin() + long(at + size));
        at += size;
    }
    laced.insert(laced.end(), packets.begin(), packets.end());
    setExtradata(extradata, std::move(laced), changed);
    data.erase(data.begin(), data.begin() + long(at));
    return true;
}

// A field left out here could change without the decoder being reopened.
bool WmaFormat::operator==(const WmaFormat& other) const {
    return id == other.id && sampleRate == other.sampleRate && channels == other.channels && bitRate == other.bitRate &&
           blockAlign == other.blockAlign && bitsPerCodedSample == other.bitsPerCodedSample &&
           extradata == other.extradata;
}

bool unwrapWma(std::vector<uint8_t>& data, WmaFormat& format, bool* changed) {
    *changed = false;
    if (!startsWith(data, reinterpret_cast<const uint8_t*>("ASF"), 3) || data.size() < kWmaShortHeader)
        return false;
    // A fourth byte of 52 means a 56-byte header with the format; with another value just the four
    // short bytes are removed and `format` is kept.
    const size_t header = kWmaShortHeader + (data[3] == kWmaFormatHeader - kWmaShortHeader ? data[3] : 0);
    if (data.size() < header)
        return false;
    if (header == kWmaFormatHeader) {
        WmaFormat next;
        const uint32_t version = be(data, 4, 2);
        next.sampleRate = int(be(data, 8, 4));
        // Bytes to bits per second, widened before the multiplication so that it cannot overflow:
        // 16000 gives 128000.
        next.bitRate = int64_t(be(data, 12, 4)) * 8;
        next.blockAlign = int(be(data, 16, 4));
        next.channels = int(be(data, 20, 2));
        next.bitsPerCodedSample = data[kWmaProBitsAt];
        // The encoder's set-up bytes, back where the stream's format block keeps them (little-endian fields).
        switch (version) {
        case 1:
            next.id = AV_CODEC_ID_WMAV1;
            // The low half of the big-endian field at 24 to 27, reversed: 00 00 12 34 gives 34 12.
            // Version 2 keeps all four bytes.
            next.extradata = {data[27], data[26], data[23], 0};
            break;
        case 2:
            next.id = AV_CODEC_ID_WMAV2;
            next.extradata = {data[27], data[26], data[25], data[24], data[23], 0};
            break;
        case 3:
            next.id = AV_CODEC_ID_WMAPRO;
            // Bytes not set below stay zero, among them the high bytes of the 16-bit fields at 0
            // and 14.
            next.extradata.assign(18, 0);
            next.extradata[0] = uint8_t(next.bitsPerCodedSample);
            next.extradata[2] = data[31];
            next.extradata[3] = data[30];
            next.extradata[4] = data[29];
            next.extradata[5] = data[28];
            next.extradata[14] = data[23];
            break;
        default:
            // Leaves before `format` is assigned, so an unknown version does not disturb the
            // format in use.
            return false;
        }
        if (!(next == format)) {
            format = std::move(next);
            *changed = true;
        }
    }
    data.erase(data.begin(), data.begin() + long(header));
    return true;
}

} // namespace nexus
