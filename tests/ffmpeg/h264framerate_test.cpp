/*
 * Checks which frame rate h264ForcedFrameRate() picks from a stream's average rate, its base rate
 * and the timing in its SPS. BitWriter and spsWithTiming() build a small SPS bit by bit; avcC() or
 * a start code wraps it into extradata. The table then gives each blob with its two stream rates
 * and expects a rate, or -1 for none, together with a result code.
 */
#include "ffmpeg/h264framerate.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace Kestrel;

namespace {

// Writes bits with the highest first, as H.264 headers are laid out. finish() comes last, since it
// closes the data with the stop bit and padding.
class BitWriter {
public:
    // A count of 0 writes nothing, which ue(0) relies on.
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    // Exp-Golomb code: value + 1 in binary, after as many zeros as it has bits beyond the first.
    // For 5, coded is 6 (110) and length is 2, giving 00110; for 0 it is the single bit 1.
    void ue(std::uint32_t value) {
        const std::uint32_t coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1)
            ++length;
        bits(0, length);
        bits(coded, length + 1);
    }
    QByteArray finish() {
        bit(1); // the stop bit
        while (m_used != 0)
            bit(0);
        return m_bytes;
    }

private:
    // m_used is the number of bits taken in the last byte. At 0 a fresh zero byte is appended, so
    // only ones need to be written.
    void bit(std::uint32_t value) {
        if (m_used == 0)
            m_bytes.append('\0');
        if (value)
            m_bytes[m_bytes.size() - 1] = char(m_bytes.at(m_bytes.size() - 1) | (0x80 >> m_used));
        m_used = (m_used + 1) % 8;
    }
    QByteArray m_bytes;
    int m_used = 0;
};

/// A Baseline SPS NAL unit (header byte included) with VUI and no fixed frame rate; with timing information unless
/// `timing` is false.
QByteArray spsWithTiming(std::uint32_t unitsInTick, std::uint32_t timeScale, bool timing = true) {
    BitWriter w;
    w.bits(66, 8);             // profile_idc
    w.bits(0, 8);              // constraint flags
    w.bits(30, 8);             // level_idc
    w.ue(0);                   // seq_parameter_set_id
    w.ue(0);                   // log2_max_frame_num_minus4
    // Type 2 has no further fields of its own; another type would need more elements written right
    // here.
    w.ue(2);                   // pic_order_cnt_type
    w.ue(1);                   // max_num_ref_frames
    w.bits(0, 1);              // gaps_in_frame_num_value_allowed_flag
    w.ue(5);                   // pic_width_in_mbs_minus1
    w.ue(3);                   // pic_height_in_map_units_minus1
    w.bits(1, 1);              // frame_mbs_only_flag
    w.bits(1, 1);              // direct_8x8_inference_flag
    w.bits(0, 1);              // frame_cropping_flag
    w.bits(1, 1);              // vui_parameters_present_flag
    w.bits(0, 4);              // aspect ratio, overscan, video signal, chroma location: absent
    w.bits(timing ? 1 : 0, 1); // timing_info_present_flag
    if (timing) {
        // Both values have a fixed width, so an SPS made with 0 units is as long as the one made
        // with 1001. The "no units in a tick" row relies on this when it declares ntsc.size().
        w.bits(unitsInTick, 32);
        w.bits(timeScale, 32);
        w.bits(0, 1); // fixed_frame_rate_flag
    }
    w.bits(0, 4); // no HRD, no picture structure, no restrictions
    return QByteArray(1, char(0x67)) + w.finish();
}

// The length is written as two bytes, high byte first, and is passed apart from the SPS so that a
// row can declare more than is there.
QByteArray avcC(const QByteArray& sps, int declaredLength) {
    QByteArray record = QByteArray::fromHex("0142001EFFE1");
    record.append(char(declaredLength >> 8)).append(char(declaredLength & 0xFF));
    return record + sps;
}

} // namespace

TEST(H264FrameRate, TheRateToForceFollowsTheStreamThenTheSps) {
    const AVRational none{0, 0};
    // A frame lasts two ticks, so the rate is 60000 / (2 * 1001) = 29.97.
    const QByteArray ntsc = spsWithTiming(1001, 60000);
    const QByteArray untimed = spsWithTiming(0, 0, false);
    struct Row {
        const char* name;
        QByteArray extradata;
        AVRational average;
        AVRational base;
        float rate;
        int result;
    } rows[] = {
        {"avcC, the SPS's own rate", avcC(ntsc, ntsc.size()), none, none, 29.97f, 0},
        {"start codes", QByteArray::fromHex("00000001") + ntsc + QByteArray::fromHex("0000000168CE3880"), none, none,
         29.97f, 0},
        {"the stream's average rate first", avcC(ntsc, ntsc.size()), AVRational{25, 1}, none, 25.0f, 0},
        {"then its base rate", avcC(ntsc, ntsc.size()), AVRational{0, 1}, AVRational{50, 1}, 50.0f, 0},
        {"no units in a tick: no division", avcC(spsWithTiming(0, 60000), ntsc.size()), none, none, -1.0f, 0},
        // The VUI without timing information still asks for the stream's rate; without one nothing is forced.
        {"no timing: the stream's rate", avcC(untimed, untimed.size()), AVRational{25, 1}, none, 25.0f, 0},
        {"no timing, no stream rate", avcC(untimed, untimed.size()), none, none, -1.0f, 0},
        {"an SPS longer than the record", avcC(ntsc, ntsc.size() + 40), none, none, -1.0f, -1},
        {"a record cut before its SPS", QByteArray::fromHex("0142001EFF"), none, none, -1.0f, -1},
        {"no SPS at all", QByteArray::fromHex("0000000168CE3880"), none, none, -1.0f, -1},
    };
    for (const Row& row : rows) {
        // 99 is no expected result, so a call that leaves `result` unset fails. The code is 0 even
        // where no rate is forced, as long as an SPS was read.
        int result = 99;
        const float rate = h264ForcedFrameRate(reinterpret_cast<const std::uint8_t*>(row.extradata.constData()),
                                               row.extradata.size(), row.average, row.base, &result);
        EXPECT_NEAR(rate, row.rate, 0.01) << row.name;
        EXPECT_EQ(result, row.result) << row.name;
    }
}
