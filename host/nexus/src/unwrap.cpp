#include "unwrap.h"

#include <algorithm>
#include <cstring>

namespace nexus {

namespace {

constexpr size_t kBcmvHeader = 10;
const uint8_t kEndOfSequence[] = {0, 0, 1, 0x0A};
const uint8_t kFrameStart[] = {0, 0, 1, 0x0D};
const uint8_t kSequenceHeader[] = {0, 0, 1, 0x0F};

bool startsWith(const std::vector<uint8_t>& data, const uint8_t* prefix, size_t n, size_t at = 0) {
    return data.size() >= at + n && memcmp(data.data() + at, prefix, n) == 0;
}

void setExtradata(std::vector<uint8_t>& extradata, std::vector<uint8_t> value, bool* changed) {
    if (value != extradata) {
        extradata = std::move(value);
        *changed = true;
    }
}

} // namespace

void unwrapVideo(AVCodecID* id, std::vector<uint8_t>& data, std::vector<uint8_t>& extradata, bool* changed) {
    *changed = false;
    if (*id == AV_CODEC_ID_H263 && startsWith(data, reinterpret_cast<const uint8_t*>("BCMV"), 4)) {
        *id = AV_CODEC_ID_FLV1;
        data.erase(data.begin(), data.begin() + long(std::min(kBcmvHeader, data.size())));
        return;
    }
    if (*id != AV_CODEC_ID_VC1)
        return;
    if (startsWith(data, kEndOfSequence, 4))
        data.erase(data.begin(), data.begin() + 4);
    if (startsWith(data, kSequenceHeader, 4)) {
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
        const size_t length = (size_t(data[pos + 1]) << 16) | (size_t(data[pos + 2]) << 8) | data[pos + 3];
        if (pos + 4 + length > data.size())
            return false;
        if (type == 0)
            streamInfo.assign(data.begin() + long(pos + 4), data.begin() + long(pos + 4 + length));
        pos += 4 + length;
    }
    if (!streamInfo.empty())
        setExtradata(extradata, std::move(streamInfo), changed);
    data.erase(data.begin(), data.begin() + long(pos));
    return true;
}

} // namespace nexus
