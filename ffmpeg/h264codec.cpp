// H.264 parameter-set and slice-header reading and writing over the library's own bit reader.

#include "ffmpeg/h264slicedata.h"
#include "kestrel/h264.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

// Indexed by `bitIndex`, so index 0 is the most significant bit of a byte.
const std::uint32_t BITDATA_MASK[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// 2 * floor(log2(v + 1)) + 1
const unsigned char BITDATA_GOLOMB_LEN[256] = {
    1,  3,  3,  5,  5,  5,  5,  7,  7,  7,  7,  7,  7,  7,  7,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,
    9,  9,  9,  11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 17};

int build_bitdata(bitdata** reader, unsigned char* data, int size) {
    // `bitIndex` is the position of the last bit read, and -1 means that none has been read yet. A
    // negative size becomes 0, so every read of a bit then fails.
    bitdata* made = new (std::nothrow) bitdata{data, size < 0 ? 0 : size, 0, -1};
    if (!made)
        return 1;
    *reader = made;
    return 0;
}

void free_bitdata(bitdata** reader) {
    if (!reader)
        return;
    delete *reader;
    *reader = nullptr;
}

namespace {

// `bitIndex + 1` bits of the current byte are used up. With two bytes, `byteIndex` 0 and
// `bitIndex` 2, 16 - 3 = 13 bits are left.
long long bitsLeft(const bitdata* r) {
    return (long long)(r->size - r->byteIndex) * 8 - (r->bitIndex + 1);
}

// Steps forward first and then reads, moving to the next byte after bit 7. It does not check the
// end of the data, so callers must ask `bitsLeft` beforehand.
unsigned nextBit(bitdata* r) {
    if (++r->bitIndex == 8) {
        r->bitIndex = 0;
        ++r->byteIndex;
    }
    return (r->data[r->byteIndex] & BITDATA_MASK[r->bitIndex]) ? 1u : 0u;
}

} // namespace

int read_bit(bitdata* reader, unsigned char* bit) {
    if (bitsLeft(reader) < 1)
        return 1;
    *bit = (unsigned char)nextBit(reader);
    return 0;
}

// Reads all `count` bits or none: when too few are left, neither the position nor `*value`
// changes. A count of 0 succeeds with the value 0.
int read_bits(bitdata* reader, int count, unsigned int* value) {
    if (count < 0 || count > 32 || bitsLeft(reader) < count)
        return 1;
    unsigned int result = 0;
    for (int i = 0; i < count; ++i)
        result = result << 1 | nextBit(reader);
    *value = result;
    return 0;
}

// A count of zero or less succeeds with 0 and consumes nothing, unlike `read_bits`, which refuses
// negative counts. Above eight bits only the low eight are kept.
int read_bits_into_byte(bitdata* reader, int count, unsigned char* value) {
    if (count <= 0) {
        *value = 0;
        return 0;
    }
    unsigned int bits = 0;
    if (read_bits(reader, count, &bits))
        return 1;
    *value = (unsigned char)bits;
    return 0;
}

// The one bit that ends the run is consumed as well, so the reader then stands at the suffix of an
// Exp-Golomb code. If the data ends before a one bit, the zeros are used up and the result is -1.
int count_zero_bits(bitdata* reader) {
    int zeros = 0;
    while (bitsLeft(reader) > 0) {
        if (nextBit(reader))
            return zeros;
        ++zeros;
    }
    return -1;
}

int read_exp_golomb(bitdata* reader, unsigned int* value) {
    constexpr int kMaxPrefix = 32;
    const int zeros = count_zero_bits(reader);
    if (zeros < 0 || zeros > kMaxPrefix)
        return 1;
    unsigned int suffix = 0;
    if (read_bits(reader, zeros, &suffix))
        return 1;
    // For the bits 00101 there are two zeros and the suffix 01, so the code is 4 - 1 + 1 = 4. The
    // sum needs 64 bits because 32 zeros already give 2^32 - 1; anything from 2^31 up is cut to
    // 0x7FFFFFFF, which keeps the signed conversion within `int`.
    const unsigned long long code = (1ull << zeros) - 1 + suffix;
    *value = code >= 0x80000000ull ? 0x7FFFFFFFu : (unsigned int)code;
    return 0;
}

// Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
int read_signed_exp_golomb(bitdata* reader, int* value) {
    unsigned int code = 0;
    if (read_exp_golomb(reader, &code))
        return 1;
    *value = (code & 1) ? int((code + 1) / 2) : -int(code / 2);
    return 0;
}

} // extern "C"

namespace {

// Limits of the syntax: values beyond them mean a broken or hostile parameter set.
constexpr unsigned kMaxSpsId = 31;
constexpr unsigned kMaxPpsId = 255;
constexpr unsigned kMaxChromaFormatIdc = 3;
constexpr unsigned kMaxBitDepthMinus8 = 6;
// The field widths are this value plus 4, so `frame_num` and the picture order count take at most
// 16 bits.
constexpr unsigned kMaxLog2Minus4 = 12;
constexpr unsigned kMaxPicOrderCntType = 2;
constexpr unsigned kMaxRefFramesInPicOrderCntCycle = 255;
constexpr unsigned kMaxRefFrames = 16;
constexpr unsigned kMaxSideInMacroblocks = 1055;  // sqrt(8 * the largest frame size of any level)
constexpr unsigned kMaxFrameMacroblocks = 139264; // the largest frame size of any level
constexpr unsigned kMaxSliceGroupsMinus1 = 7;
constexpr unsigned kMaxSliceGroupMapType = 6;
constexpr unsigned kMaxRefIdxMinus1 = 31;
// Types 5 to 9 repeat 0 to 4, which is why `h264_write_slice` takes the type modulo 5.
constexpr unsigned kMaxSliceType = 9;

/// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool hasChromaFields(unsigned profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 134:
    case 135:
    case 138:
    case 139:
    case 144:
        return true;
    default:
        return false;
    }
}

/// Reads fields in order and stops at the first failure or out-of-range value: every later read gives 0.
class Fields {
public:
    // Starts in front of the first bit, as `build_bitdata` does, but keeps the reader inside the
    // object, so nothing has to be freed.
    Fields(unsigned char* data, unsigned int size)
        : m_reader{data, int(size), 0, -1} {}

    bool ok() const { return m_ok; }
    void fail() { m_ok = false; }
    /// Bytes touched: the byte of the last bit read, plus one.
    int used() const { return m_reader.bitIndex < 0 ? m_reader.byteIndex : m_reader.byteIndex + 1; }

    std::uint8_t flag() { return std::uint8_t(u(1)); }
    // Once `m_ok` is false the reader no longer moves. The structure readers can therefore run
    // straight through their fields and check for success once, in `finish`.
    unsigned u(int count) {
        unsigned int value = 0;
        if (m_ok && read_bits(&m_reader, count, &value))
            fail();
        return m_ok ? value : 0;
    }
    // `limit` is inclusive. A value beyond it has already been consumed, but it fails the whole
    // structure and reads as 0, so it never reaches a loop bound or a field width.
    unsigned ue(unsigned limit = 0xFFFFFFFFu) {
        unsigned int value = 0;
        if (m_ok && (read_exp_golomb(&m_reader, &value) || value > limit))
            fail();
        return m_ok ? value : 0;
    }
    int se() {
        int value = 0;
        if (m_ok && read_signed_exp_golomb(&m_reader, &value))
            fail();
        return m_ok ? value : 0;
    }

private:
    bitdata m_reader;
    // Never goes back to true, so a later good read cannot hide an earlier failure.
    bool m_ok = true;
};

template <typename T>
int finish(Fields& fields, T* out) {
    // A structure that was only partly read is cleared, so a caller never sees a mix of real and
    // missing fields. On success the result is the number of bytes touched: 13 bits read give 2.
    if (!fields.ok()) {
        std::memset(out, 0, sizeof *out);
        return -1;
    }
    return fields.used();
}

// Reads the list only to move past it; the values are not kept. Each entry is coded as a
// difference from the one before.
void skipScalingList(Fields& f, int entries) {
    int last = 8;
    int next = 8;
    for (int i = 0; i < entries && f.ok(); ++i) {
        // Once `next` is 0 the rest of the list repeats `last` and has no bits in the stream. A
        // first difference of -8 gives (8 - 8 + 256) % 256 = 0, so nothing is read for the other
        // entries.
        if (next != 0) {
            next = (last + f.se() + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void readChromaFields(Fields& f, _H264_SPS* sps) {
    sps->chroma_format_idc = f.ue(kMaxChromaFormatIdc);
    if (sps->chroma_format_idc == 3)
        sps->separate_colour_plane_flag = f.flag();
    sps->bit_depth_luma_minus8 = f.ue(kMaxBitDepthMinus8);
    sps->bit_depth_chroma_minus8 = f.ue(kMaxBitDepthMinus8);
    sps->qpprime_y_zero_transform_bypass_flag = f.flag();
    sps->seq_scaling_matrix_present_flag = f.flag();
    if (!sps->seq_scaling_matrix_present_flag)
        return;
    // 4:4:4 video has twelve lists and the other formats eight. The first six have 16 entries and
    // the rest 64, and each has its own flag telling whether it is present.
    const int lists = sps->chroma_format_idc == 3 ? 12 : 8;
    for (int i = 0; i < lists && f.ok(); ++i) {
        if (f.flag())
            skipScalingList(f, i < 6 ? 16 : 64);
    }
}

// Reading stops after the timing fields, so the byte count that `h264_read_sps` returns can fall
// short of the real end of the parameter set.
void readVui(Fields& f, _H264_SPS* sps) {
    constexpr unsigned kExtendedSar = 255;
    sps->aspect_ratio_info_present_flag = f.flag();
    if (sps->aspect_ratio_info_present_flag) {
        sps->aspect_ratio_idc = std::uint8_t(f.u(8));
        // Only this value is followed by an explicit width and height; the others stand for
        // predefined ratios.
        if (sps->aspect_ratio_idc == kExtendedSar) {
            sps->sar_width = f.u(16);
            sps->sar_height = f.u(16);
        }
    }
    sps->overscan_info_present_flag = f.flag();
    if (sps->overscan_info_present_flag)
        sps->overscan_appropriate_flag = f.flag();
    sps->video_signal_type_present_flag = f.flag();
    if (sps->video_signal_type_present_flag) {
        sps->video_format = f.u(3);
        sps->video_full_range_flag = f.flag();
        sps->colour_description_present_flag = f.flag();
        if (sps->colour_description_present_flag) {
            sps->colour_primaries = f.u(8);
            sps->transfer_characteristics = f.u(8);
            sps->matrix_coefficients = f.u(8);
        }
    }
    sps->chroma_loc_info_present_flag = f.flag();
    if (sps->chroma_loc_info_present_flag) {
        sps->chroma_sample_loc_type_top_field = f.ue();
        sps->chroma_sample_loc_type_bottom_field = f.ue();
    }
    sps->timing_info_present_flag = f.flag();
    if (sps->timing_info_present_flag) {
        sps->num_units_in_tick = f.u(32);
        sps->time_scale = f.u(32);
        sps->fixed_frame_rate_flag = f.flag();
    }
}

/// Writes bit fields, most significant first, into a bounded buffer.
class BitWriter {
public:
    BitWriter(unsigned char* out, unsigned long long capacity)
        : m_out(out)
        , m_capacity(capacity) {}

    bool ok() const { return m_ok; }
    // Bits of `value` above `count` are dropped, and a count of 0 writes nothing.
    void u(int count, std::uint32_t value) {
        for (int i = count - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    void ue(std::uint32_t value) {
        // Writes `value + 1` in binary behind one zero fewer than it has digits: 4 becomes 5,
        // binary 101, and goes out as 00101. The sum is made in 64 bits because the largest
        // `value` plus one does not fit in 32.
        const std::uint64_t code = std::uint64_t(value) + 1;
        int length = 0;
        while ((code >> (length + 1)) != 0)
            ++length;
        u(length, 0);
        for (int i = length; i >= 0; --i)
            bit(unsigned((code >> i) & 1));
    }
    void se(std::int32_t value) {
        // The reverse of `read_signed_exp_golomb`: 2 is written as code 3 and -2 as code 4.
        ue(value > 0 ? std::uint32_t(2 * std::int64_t(value) - 1) : std::uint32_t(-2 * std::int64_t(value)));
    }
    void bytes(const QByteArray& data) {
        align();
        for (char c : data)
            u(8, std::uint8_t(c));
    }
    /// Pads the last byte with zero bits.
    void align() {
        // This ends even after an overflow: the writer can only fail at the start of a byte, where
        // `m_bit` is already 0.
        while (m_bit != 0)
            bit(0);
    }
    unsigned long long length() const { return m_byte + (m_bit ? 1 : 0); }

private:
    void bit(unsigned value) {
        if (!m_ok)
            return;
        // Checked before any access, so nothing is written beyond the capacity. The failure stays
        // set and later bits are ignored.
        if (m_byte >= m_capacity) {
            m_ok = false;
            return;
        }
        // Each byte is cleared when its first bit arrives, so the caller need not zero the buffer
        // and zero bits need no write.
        if (m_bit == 0)
            m_out[m_byte] = 0;
        if (value)
            m_out[m_byte] |= std::uint8_t(0x80 >> m_bit);
        if (++m_bit == 8) {
            m_bit = 0;
            ++m_byte;
        }
    }

    unsigned char* m_out;
    unsigned long long m_capacity;
    unsigned long long m_byte = 0;
    int m_bit = 0;
    bool m_ok = true;
};

// The values of `slice_type % 5`.
enum SliceKind { Slice_P = 0, Slice_B = 1, Slice_I = 2, Slice_SP = 3, Slice_SI = 4 };
constexpr unsigned char kNalIdr = 5;

} // namespace

extern "C" {

// `data` must begin at the profile byte, after any start code and NAL header. Bits are taken as
// they stand, so emulation-prevention bytes have to be removed beforehand. Returns the number of
// bytes touched, or -1 with `*sps` zeroed.
int h264_read_sps(unsigned char* data, unsigned int size, _H264_SPS* sps) {
    std::memset(sps, 0, sizeof *sps);
    // Profiles without the chroma fields mean 4:2:0; `readChromaFields` overwrites this for the
    // others.
    sps->chroma_format_idc = 1;
    if (size == 0 || !data) {
        std::memset(sps, 0, sizeof *sps);
        return -1;
    }
    Fields f(data, size);
    sps->profile_idc = std::uint8_t(f.u(8));
    sps->constraint_set0_flag = f.flag();
    sps->constraint_set1_flag = f.flag();
    sps->constraint_set2_flag = f.flag();
    sps->constraint_set3_flag = f.flag();
    sps->reserved_zero_4bits = std::uint8_t(f.u(4));
    sps->level_idc = std::uint8_t(f.u(8));
    sps->seq_parameter_set_id = f.ue(kMaxSpsId);
    if (hasChromaFields(sps->profile_idc))
        readChromaFields(f, sps);

    sps->log2_max_frame_num_minus4 = f.ue(kMaxLog2Minus4);
    sps->pic_order_cnt_type = f.ue(kMaxPicOrderCntType);
    if (sps->pic_order_cnt_type == 0) {
        sps->log2_max_pic_order_cnt_lsb_minus4 = f.ue(kMaxLog2Minus4);
    } else if (sps->pic_order_cnt_type == 1) {
        sps->delta_pic_order_always_zero_flag = f.flag();
        sps->offset_for_non_ref_pic = f.se();
        sps->offset_for_top_to_bottom_field = f.se();
        sps->num_ref_frames_in_pic_order_cnt_cycle = f.ue(kMaxRefFramesInPicOrderCntCycle);
        // The offsets are not kept, but they have to be read so that the fields behind them are
        // found at the right place.
        for (unsigned i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle && f.ok(); ++i)
            f.se();
    }

    sps->max_num_ref_frames = f.ue(kMaxRefFrames);
    sps->gaps_in_frame_num_value_allowed_flag = f.flag();
    sps->pic_width_in_mbs_minus1 = f.ue(kMaxSideInMacroblocks - 1);
    sps->pic_height_in_map_units_minus1 = f.ue(kMaxSideInMacroblocks - 1);
    sps->frame_mbs_only_flag = f.flag();
    const std::uint64_t widthInMbs = std::uint64_t(sps->pic_width_in_mbs_minus1) + 1;
    // Without `frame_mbs_only_flag` a map unit covers two macroblock rows, so 34 units and 68
    // units can both mean 68 rows.
    const std::uint64_t heightInMbs =
        (std::uint64_t(sps->pic_height_in_map_units_minus1) + 1) * (2 - sps->frame_mbs_only_flag);
    // Each side and the area are limited separately, because two sides that are acceptable alone
    // can still make too large a frame. 120 x 68 macroblocks are 8160 and pass.
    if (heightInMbs > kMaxSideInMacroblocks || widthInMbs * heightInMbs > kMaxFrameMacroblocks)
        f.fail();
    if (!sps->frame_mbs_only_flag)
        sps->mb_adaptive_frame_field_flag = f.flag();
    sps->direct_8x8_inference_flag = f.flag();
    sps->frame_cropping_flag = f.flag();
    if (sps->frame_cropping_flag) {
        sps->frame_crop_left_offset = f.ue();
        sps->frame_crop_right_offset = f.ue();
        sps->frame_crop_top_offset = f.ue();
        sps->frame_crop_bottom_offset = f.ue();
    }
    sps->vui_parameters_present_flag = f.flag();
    if (sps->vui_parameters_present_flag)
        readVui(f, sps);

    // The coded size, before cropping: 120 x 68 macroblocks give 1920 x 1088 even when the crop
    // offsets cut the picture to 1080 lines. `h264SliceDataRow` is looked up by this size, so
    // subtracting the crop here would change which row is found.
    sps->width = std::uint32_t(widthInMbs * 16);
    sps->height = std::uint32_t(heightInMbs * 16);
    return finish(f, sps);
}

// `data` must begin at the picture parameter set's ID, after the NAL header. Reading ends with
// `redundant_pic_cnt_present_flag`, so any extension behind it is not reported. Returns the bytes
// touched, or -1 with `*pps` zeroed.
int h264_read_pps(unsigned char* data, unsigned int size, _H264_PPS* pps) {
    std::memset(pps, 0, sizeof *pps);
    if (size == 0 || !data)
        return -1;
    Fields f(data, size);
    pps->pic_parameter_set_id = f.ue(kMaxPpsId);
    pps->seq_parameter_set_id = f.ue(kMaxSpsId);
    pps->entropy_coding_mode_flag = f.flag();
    pps->bottom_field_pic_order_in_frame_present_flag = f.flag();
    pps->num_slice_groups_minus1 = f.ue(kMaxSliceGroupsMinus1);
    if (pps->num_slice_groups_minus1 > 0) {
        const unsigned groups = pps->num_slice_groups_minus1 + 1;
        pps->slice_group_map_type = f.ue(kMaxSliceGroupMapType);
        // The slice-group details are mostly read just to reach the fields behind them. Type 1 has
        // no data of its own and falls to the default.
        switch (pps->slice_group_map_type) {
        case 0:
            for (unsigned i = 0; i < groups && f.ok(); ++i)
                f.ue(kMaxFrameMacroblocks - 1); // run_length_minus1
            break;
        case 2:
            // One rectangle fewer than there are groups, since the last group takes whatever the
            // rectangles leave over.
            for (unsigned i = 0; i + 1 < groups && f.ok(); ++i) {
                f.ue(kMaxFrameMacroblocks - 1); // top_left
                f.ue(kMaxFrameMacroblocks - 1); // bottom_right
            }
            break;
        case 3:
        case 4:
        case 5:
            pps->slice_group_change_direction_flag = f.flag();
            pps->slice_group_change_rate_minus1 = f.ue(kMaxFrameMacroblocks - 1);
            break;
        case 6: {
            pps->pic_size_in_map_units_minus1 = f.ue(kMaxFrameMacroblocks - 1);
            int idBits = 0;
            // The smallest width that can number all the groups: 3 groups need 2 bits, 8 groups
            // need 3.
            while ((1u << idBits) < groups)
                ++idBits;
            // The count comes from the stream, so `f.ok()` is what stops the loop early when the
            // data runs out.
            for (unsigned i = 0; i <= pps->pic_size_in_map_units_minus1 && f.ok(); ++i)
                f.u(idBits);
            break;
        }
        default:
            break;
        }
    }
    pps->num_ref_idx_l0_default_active_minus1 = f.ue(kMaxRefIdxMinus1);
    pps->num_ref_idx_l1_default_active_minus1 = f.ue(kMaxRefIdxMinus1);
    pps->weighted_pred_flag = f.flag();
    pps->weighted_bipred_idc = f.u(2);
    pps->pic_init_qp_minus26 = f.se();
    pps->pic_init_qs_minus26 = f.se();
    pps->chroma_qp_index_offset = f.se();
    pps->deblocking_filter_control_present_flag = f.flag();
    pps->constrained_intra_pred_flag = f.flag();
    pps->redundant_pic_cnt_present_flag = f.flag();
    return finish(f, pps);
}

// `data` must begin at `first_mb_in_slice`, and `sps` and `pps` must be filled in already, since
// they decide which fields exist and how wide they are. Reading ends with the picture order count,
// so the fields after it, such as `slice_qp_delta`, stay 0. Returns the bytes touched, -1 for
// unreadable input or -2 for the wrong parameter sets.
int h264_read_slice(unsigned char* data, unsigned int size, const _H264_SPS* sps, const _H264_PPS* pps, int idr,
                    _H264_SLICE* slice) {
    std::memset(slice, 0, sizeof *slice);
    // The two logarithms become bit counts further down, so they are checked again here in case
    // the structure did not come from `h264_read_sps`.
    if (size == 0 || !data || sps->log2_max_frame_num_minus4 > kMaxLog2Minus4 ||
        sps->log2_max_pic_order_cnt_lsb_minus4 > kMaxLog2Minus4)
        return -1;
    Fields f(data, size);
    slice->first_mb_in_slice = f.ue(kMaxFrameMacroblocks - 1);
    slice->slice_type = f.ue(kMaxSliceType);
    slice->pic_parameter_set_id = f.ue(kMaxPpsId);
    // `f.ok()` comes first because a failed read gives ID 0, which would otherwise look like a
    // mismatch. On -2 the three fields read so far stay in `*slice`.
    if (f.ok() && (slice->pic_parameter_set_id != pps->pic_parameter_set_id ||
                   pps->seq_parameter_set_id != sps->seq_parameter_set_id))
        return -2;
    if (sps->separate_colour_plane_flag)
        slice->colour_plane_id = f.u(2);
    slice->frame_num = f.u(int(sps->log2_max_frame_num_minus4) + 4);
    if (!sps->frame_mbs_only_flag) {
        slice->field_pic_flag = f.flag();
        if (slice->field_pic_flag)
            slice->bottom_field_flag = f.flag();
    }
    if (idr)
        slice->idr_pic_id = f.ue();
    if (sps->pic_order_cnt_type == 0) {
        slice->pic_order_cnt_lsb = f.u(int(sps->log2_max_pic_order_cnt_lsb_minus4) + 4);
        if (pps->bottom_field_pic_order_in_frame_present_flag && !slice->field_pic_flag)
            slice->delta_pic_order_cnt_bottom = f.se();
    }
    return finish(f, slice);
}

// Writes a whole NAL unit: start code, header byte, slice header and, if there is one for this
// picture size, the stored slice data. Returns its length in bytes, or -1 when `capacity` is too
// small, in which case `out` may already be partly written.
int h264_write_slice(const _H264_SLICE* slice, const _H264_SPS* sps, const _H264_PPS* pps, unsigned char nalRefIdc,
                     unsigned char nalUnitType, unsigned char* out, unsigned long long capacity) {
    if (sps->log2_max_frame_num_minus4 > kMaxLog2Minus4 || sps->log2_max_pic_order_cnt_lsb_minus4 > kMaxLog2Minus4)
        return -1;
    BitWriter w(out, capacity);
    w.u(32, 0x00000001);
    // A reference value of 3 with type 5 gives 0x60 | 0x05 = 0x65.
    w.u(8, std::uint32_t((nalRefIdc & 7) << 5 | (nalUnitType & 0x1F)));

    w.ue(slice->first_mb_in_slice);
    w.ue(slice->slice_type);
    w.ue(slice->pic_parameter_set_id);
    if (sps->separate_colour_plane_flag)
        w.u(2, slice->colour_plane_id);
    w.u(int(sps->log2_max_frame_num_minus4) + 4, slice->frame_num);
    if (!sps->frame_mbs_only_flag) {
        w.u(1, slice->field_pic_flag);
        if (slice->field_pic_flag)
            w.u(1, slice->bottom_field_flag);
    }
    // Here the NAL type decides whether the picture is an IDR one, whereas `h264_read_slice` is
    // told by its `idr` argument.
    if (nalUnitType == kNalIdr)
        w.ue(slice->idr_pic_id);
    if (sps->pic_order_cnt_type == 0)
        w.u(int(sps->log2_max_pic_order_cnt_lsb_minus4) + 4, slice->pic_order_cnt_lsb);

    const unsigned kind = slice->slice_type % 5;
    // Only slices that predict from other pictures carry reference counts, and only B slices have
    // a second list.
    if (kind == Slice_P || kind == Slice_B || kind == Slice_SP) {
        w.u(1, slice->num_ref_idx_active_override_flag);
        if (slice->num_ref_idx_active_override_flag) {
            w.ue(slice->num_ref_idx_l0_active_minus1);
            if (kind == Slice_B)
                w.ue(slice->num_ref_idx_l1_active_minus1);
        }
    }
    if (kind != Slice_I && kind != Slice_SI) {
        w.u(1, slice->ref_pic_list_modification_flag_l0);
        if (kind == Slice_B)
            w.u(1, slice->ref_pic_list_modification_flag_l1);
    }
    // The marking flags exist only for pictures used as a reference, and an IDR picture has two of
    // its own in place of the single one.
    if (nalRefIdc != 0) {
        if (nalUnitType == kNalIdr) {
            w.u(1, slice->no_output_of_prior_pics_flag);
            w.u(1, slice->long_term_reference_flag);
        } else {
            w.u(1, slice->adaptive_ref_pic_marking_mode_flag);
        }
    }
    if (pps->entropy_coding_mode_flag && kind != Slice_I)
        w.ue(slice->cabac_init_idc);
    w.se(slice->slice_qp_delta);
    if (pps->deblocking_filter_control_present_flag) {
        w.ue(slice->disable_deblocking_filter_idc);
        // A value of 1 turns the deblocking filter off, so no offsets follow it.
        if (slice->disable_deblocking_filter_idc != 1) {
            w.se(slice->slice_alpha_c0_offset_div2);
            w.se(slice->slice_beta_offset_div2);
        }
    }
    w.align();
    // With no row for this size the unit ends after the padded header and still counts as a
    // success.
    if (const Kestrel::H264SliceDataRow* row = Kestrel::h264SliceDataRow(sps->width, sps->height))
        w.bytes(row->data);
    return w.ok() ? int(w.length()) : -1;
}

// Takes no capacity, so `out` must have room for the whole row. Returns the number of bytes
// copied, or 0 with `out` untouched when there is no row for this size.
int h264_write_cabac_data(const _H264_SPS* sps, unsigned char* out) {
    const Kestrel::H264SliceDataRow* row = Kestrel::h264SliceDataRow(sps->width, sps->height);
    if (!row)
        return 0;
    std::memcpy(out, row->data.constData(), std::size_t(row->data.size()));
    return row->data.size();
}

// These two values belong to the row's data, and `h264_write_slice` puts them in the header in
// front of it. Call this first, or the header will not fit the data that follows. Without a row
// both become 0, and the result is 0 either way.
int h264_get_cabac_param(const _H264_SPS* sps, _H264_SLICE* slice) {
    const Kestrel::H264SliceDataRow* row = Kestrel::h264SliceDataRow(sps->width, sps->height);
    slice->cabac_init_idc = row ? std::uint32_t(row->cabacInitIdc) : 0;
    slice->slice_qp_delta = row ? row->sliceQpDelta : 0;
    return 0;
}

} // extern "C"
