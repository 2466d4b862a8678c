/*
 * Tests the H.264 bit reader, the SPS, PPS and slice-header parsers, the slice-data table and the
 * slice writer. Streams made by libx264 are split into NAL units, and the parsed fields are
 * compared with what ffmpeg's trace_headers filter prints for the same file. Hand-written bit
 * strings cover codes and broken sets that an encoder would not produce. The last test joins the
 * parts: it parses real parameter sets, writes a slice with them and lets ffmpeg decode the
 * result. Slice calls need the SPS and PPS of their stream to be read first.
 */
#include "ffmpeg/h264slicedata.h"
#include "kestrel/h264.h"
#include "support/media.h"

#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace Kestrel;
using TestSupport::makeMedia;
using TestSupport::runTool;

namespace {

/// Packs a string of '0' and '1' (blanks ignored) into bytes, zero-padded.
std::vector<unsigned char> bitsOf(const char* text) {
    // Bits fill each byte from the top, as H.264 reads them: "010" becomes the single byte 0x40.
    // The padding means a reader may see up to seven extra zero bits after the text.
    std::vector<unsigned char> out;
    int count = 0;
    for (const char* c = text; *c; ++c) {
        if (*c != '0' && *c != '1')
            continue;
        // A new byte begins with every eighth digit; blanks don't count, so they may stand
        // anywhere.
        if (count % 8 == 0)
            out.push_back(0);
        if (*c == '1')
            out.back() |= std::uint8_t(0x80 >> (count % 8));
        ++count;
    }
    return out;
}

// Owns a copy of its bytes, so it stays valid after the stream it was cut from is gone.
struct Nal {
    int type;
    QByteArray rbsp; ///< after the header byte, emulation prevention removed
};

/// The NAL units of an Annex B stream.
QVector<Nal> nalUnits(const QByteArray& stream) {
    QVector<Nal> units;
    // The length is passed explicitly because the pattern begins with zero bytes and would
    // otherwise be taken as an empty string.
    int at = stream.indexOf(QByteArray("\x00\x00\x01", 3));
    while (at >= 0 && at + 3 < stream.size()) {
        const int start = at + 3;
        int next = stream.indexOf(QByteArray("\x00\x00\x01", 3), start);
        int end = next < 0 ? stream.size() : next;
        // A NAL unit doesn't end in a zero byte, so zeros here are padding or the first byte of a
        // four-byte start code that follows. The search pattern has three bytes and would leave
        // that zero at the end of this unit.
        while (end > start && stream[end - 1] == 0)
            --end;
        QByteArray rbsp;
        int zeros = 0;
        for (int i = start + 1; i < end; ++i) {
            const char c = stream[i];
            // After two zeros a 03 is only there to keep start codes from appearing in the
            // payload: 00 00 03 01 stands for 00 00 01. The parsers count bits, so a byte left in
            // would shift every field after it.
            if (zeros >= 2 && c == 0x03) {
                zeros = 0;
                continue;
            }
            rbsp.append(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        units.append({stream[start] & 0x1F, rbsp});
        // Is -1 after the last unit, which ends the loop.
        at = next;
    }
    return units;
}

/// The values that ffmpeg's header trace gives each field of the first section called `section`.
QMap<QString, qint64> tracedFields(const QString& path, const QString& section) {
    // The trace is written to the error stream, so a shell is used to join it with the output that
    // is read here. The path stands in single quotes and must not contain one itself.
    const QByteArray trace = runTool("sh", {"-c", QStringLiteral("ffmpeg -hide_banner -nostdin -f h264 -i '%1' -c copy "
                                                                 "-bsf:v trace_headers -frames:v 1 -f null - 2>&1")
                                                      .arg(path)});
    QMap<QString, qint64> fields;
    bool inSection = false;
    // Matches the tail of a line such as "] 8 level_idc 00011110 = 30" and captures the name and
    // the decimal value. A name with a subscript in brackets does not match.
    static const QRegularExpression field(QStringLiteral("\\] \\d+\\s+(\\w+)\\s+[01]+ = (-?\\d+)$"));
    for (const QByteArray& line : trace.split('\n')) {
        const QString text = QString::fromLatin1(line);
        if (!text.contains(QLatin1String("trace_headers")))
            continue;
        // The heading opens the section. If fields were already collected, it is a second section
        // of the same name, and reading stops so that the two don't mix.
        if (text.endsWith(QLatin1String("] ") + section)) {
            if (!fields.isEmpty())
                break;
            inSection = true;
            continue;
        }
        const auto match = field.match(text);
        if (inSection && match.hasMatch()) {
            // The first value wins when a name occurs more than once in a section.
            if (!fields.contains(match.captured(1)))
                fields.insert(match.captured(1), match.captured(2).toLongLong());
        } else if (inSection && !match.hasMatch() && !fields.isEmpty()) {
            // The first trace line that is not a plain field ends the section, so fields after it
            // are absent from the result and callers have to allow for missing names.
            break;
        }
    }
    return fields;
}

// Encoder settings for one run; the name also becomes part of the media file name, so it must be
// unique among the cases.
struct X264Case {
    const char* name;
    QStringList options;
};

class PacketH264Headers : public testing::TestWithParam<X264Case> {};

} // namespace

TEST(PacketH264BitReader, ExpGolombAndBitCounts) {
    struct Row {
        const char* bits;
        unsigned value;
    };
    // A code with n leading zeros, a one and n more bits has the value 2^n - 1 plus those bits:
    // 00111 has n = 2 and the bits 11, so 3 + 3 = 6. The last row is the case n = 31 with zero
    // bits, 2^31 - 1.
    for (const Row& row : {Row{"1", 0}, Row{"010", 1}, Row{"011", 2}, Row{"00111", 6},
                           Row{"0000000000000000000000000000000 1 0000000000000000000000000000000", 0x7FFFFFFF}}) {
        std::vector<unsigned char> data = bitsOf(row.bits);
        bitdata* reader = nullptr;
        ASSERT_EQ(build_bitdata(&reader, data.data(), int(data.size())), 0);
        unsigned value = 0;
        EXPECT_EQ(read_exp_golomb(reader, &value), 0) << row.bits;
        EXPECT_EQ(value, row.value) << row.bits;
        free_bitdata(&reader);
        EXPECT_EQ(reader, nullptr);
    }

    // Signed codes map the unsigned values 1, 2, 3, 4 to 1, -1, 2, -2. Reading all four from one
    // reader also shows that each call stops exactly at the end of its code.
    std::vector<unsigned char> codes = bitsOf("010 011 00100 00101");
    bitdata* reader = nullptr;
    build_bitdata(&reader, codes.data(), int(codes.size()));
    for (int expected : {1, -1, 2, -2}) {
        int value = 0;
        EXPECT_EQ(read_signed_exp_golomb(reader, &value), 0);
        EXPECT_EQ(value, expected);
    }
    free_bitdata(&reader);

    std::vector<unsigned char> bytes = {0xA5, 0x5A, 0xFF, 0x00, 0x12};
    build_bitdata(&reader, bytes.data(), int(bytes.size()));
    unsigned value = 77;
    // A width outside 0 to 32 is refused and must leave the old value alone, hence the preset 77.
    // Width 0 is valid and stores 0.
    EXPECT_EQ(read_bits(reader, 33, &value), 1);
    EXPECT_EQ(read_bits(reader, -1, &value), 1);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(read_bits(reader, 0, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(read_bits(reader, 4, &value), 0);
    EXPECT_EQ(value, 0xAu);
    unsigned char byte = 0;
    // Reads 12 bits although a byte holds 8: all 12 are consumed, so 24 of the 40 bits are left.
    EXPECT_EQ(read_bits_into_byte(reader, 12, &byte), 0);
    EXPECT_EQ(byte, 0x5A); // the last 8 of 0x55A
    // Counts zeros up to the next one bit and consumes that bit too. Here the first bit of FF is
    // taken, which leaves 23 bits.
    EXPECT_EQ(count_zero_bits(reader), 0);
    // More than the 23 bits left. The refused read must not move the position, or the next read
    // would give another value.
    EXPECT_EQ(read_bits(reader, 32, &value), 1) << "past the end";
    // Takes the seven ones left of FF, the eight zeros and 0001 from 0x12, together 0x7F001.
    EXPECT_EQ(read_bits(reader, 19, &value), 0);
    EXPECT_EQ(value, 0x7F001u);
    // The last four bits are 0010: two zeros and a one are consumed. The single zero left has no
    // one bit after it, so the next call returns -1.
    EXPECT_EQ(count_zero_bits(reader), 2);
    EXPECT_EQ(count_zero_bits(reader), -1);
    free_bitdata(&reader);

    // 33 leading zeros exceed any valid code.
    std::vector<unsigned char> longPrefix =
        bitsOf("000000000000000000000000000000000 1 000000000000000000000000000000000");
    build_bitdata(&reader, longPrefix.data(), int(longPrefix.size()));
    EXPECT_EQ(read_exp_golomb(reader, &value), 1);
    free_bitdata(&reader);
}

TEST_P(PacketH264Headers, FieldsEqualFfmpegsTrace) {
    const X264Case& c = GetParam();
    const QString media =
        makeMedia(QStringLiteral("x264-%1.h264").arg(c.name),
                  QStringList{"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=0.2"} << c.options << "-c:v"
                                                                                                << "libx264"
                                                                                                << "-f"
                                                                                                << "h264");
    ASSERT_FALSE(media.isEmpty());
    const QVector<Nal> units = nalUnits(TestSupport::readFile(media));
    const Nal* spsUnit = nullptr;
    const Nal* ppsUnit = nullptr;
    const Nal* idrUnit = nullptr;
    // Keeps the first unit of each type. The pointers refer to elements of `units`, which is const
    // and outlives them.
    for (const Nal& unit : units) {
        if (unit.type == 7 && !spsUnit)
            spsUnit = &unit;
        if (unit.type == 8 && !ppsUnit)
            ppsUnit = &unit;
        if (unit.type == 5 && !idrUnit)
            idrUnit = &unit;
    }
    ASSERT_TRUE(spsUnit && ppsUnit && idrUnit);

    _H264_SPS sps;
    // A copy, because the parser takes a non-const pointer.
    QByteArray spsBytes = spsUnit->rbsp;
    ASSERT_GT(h264_read_sps(reinterpret_cast<unsigned char*>(spsBytes.data()), unsigned(spsBytes.size()), &sps), 0);
    // The functions hold a reference to `sps` and read it when called, so a failure can be
    // reported under the field's name as ffmpeg spells it.
    const QMap<QString, std::function<qint64()>> spsFields = {
        {"profile_idc", [&] { return sps.profile_idc; }},
        {"level_idc", [&] { return sps.level_idc; }},
        {"seq_parameter_set_id", [&] { return sps.seq_parameter_set_id; }},
        {"chroma_format_idc", [&] { return sps.chroma_format_idc; }},
        {"bit_depth_luma_minus8", [&] { return sps.bit_depth_luma_minus8; }},
        {"qpprime_y_zero_transform_bypass_flag", [&] { return sps.qpprime_y_zero_transform_bypass_flag; }},
        {"seq_scaling_matrix_present_flag", [&] { return sps.seq_scaling_matrix_present_flag; }},
        {"log2_max_frame_num_minus4", [&] { return sps.log2_max_frame_num_minus4; }},
        {"pic_order_cnt_type", [&] { return sps.pic_order_cnt_type; }},
        {"log2_max_pic_order_cnt_lsb_minus4", [&] { return sps.log2_max_pic_order_cnt_lsb_minus4; }},
        {"max_num_ref_frames", [&] { return sps.max_num_ref_frames; }},
        {"pic_width_in_mbs_minus1", [&] { return sps.pic_width_in_mbs_minus1; }},
        {"pic_height_in_map_units_minus1", [&] { return sps.pic_height_in_map_units_minus1; }},
        {"frame_mbs_only_flag", [&] { return sps.frame_mbs_only_flag; }},
        {"mb_adaptive_frame_field_flag", [&] { return sps.mb_adaptive_frame_field_flag; }},
        {"direct_8x8_inference_flag", [&] { return sps.direct_8x8_inference_flag; }},
        {"frame_cropping_flag", [&] { return sps.frame_cropping_flag; }},
        {"vui_parameters_present_flag", [&] { return sps.vui_parameters_present_flag; }},
        {"aspect_ratio_idc", [&] { return sps.aspect_ratio_idc; }},
        {"timing_info_present_flag", [&] { return sps.timing_info_present_flag; }},
        {"num_units_in_tick", [&] { return sps.num_units_in_tick; }},
        {"time_scale", [&] { return sps.time_scale; }},
        {"fixed_frame_rate_flag", [&] { return sps.fixed_frame_rate_flag; }},
    };
    const QMap<QString, qint64> tracedSps = tracedFields(media, "Sequence Parameter Set");
    ASSERT_TRUE(tracedSps.contains("profile_idc"));
    int compared = 0;
    for (auto it = spsFields.begin(); it != spsFields.end(); ++it) {
        // Skips fields the trace doesn't list. A Baseline SPS, for example, has no
        // chroma_format_idc in its bits.
        if (tracedSps.contains(it.key())) {
            EXPECT_EQ(it.value()(), tracedSps[it.key()]) << qPrintable(it.key());
            ++compared;
        }
    }
    // Without a lower limit, a trace that could not be matched would skip nearly every field and
    // still pass.
    EXPECT_GE(compared, 15);
    // The size is derived from macroblock counts: 40 across gives 40 * 16 = 640. In an interlaced
    // stream the height is counted in units of two macroblock rows, so 15 * 2 * 16 = 480.
    EXPECT_EQ(sps.width, 640u);
    EXPECT_EQ(sps.height, 480u);

    _H264_PPS pps;
    QByteArray ppsBytes = ppsUnit->rbsp;
    ASSERT_GT(h264_read_pps(reinterpret_cast<unsigned char*>(ppsBytes.data()), unsigned(ppsBytes.size()), &pps), 0);
    const QMap<QString, qint64> tracedPps = tracedFields(media, "Picture Parameter Set");
    // value() gives 0 for a name the trace lacks, so a field that is not in the stream is expected
    // to be 0 in the struct.
    EXPECT_EQ(pps.entropy_coding_mode_flag, tracedPps.value("entropy_coding_mode_flag"));
    EXPECT_EQ(pps.num_ref_idx_l0_default_active_minus1, tracedPps.value("num_ref_idx_l0_default_active_minus1"));
    EXPECT_EQ(pps.weighted_bipred_idc, tracedPps.value("weighted_bipred_idc"));
    EXPECT_EQ(pps.pic_init_qp_minus26, tracedPps.value("pic_init_qp_minus26"));
    EXPECT_EQ(pps.chroma_qp_index_offset, tracedPps.value("chroma_qp_index_offset"));
    EXPECT_EQ(pps.deblocking_filter_control_present_flag, tracedPps.value("deblocking_filter_control_present_flag"));

    _H264_SLICE slice;
    QByteArray idrBytes = idrUnit->rbsp;
    // The SPS and PPS are inputs because they decide which slice fields exist and how wide they
    // are, frame_num among them. The argument 1 goes with the IDR unit, whose header has
    // idr_pic_id; the written P slice further down is read with 0.
    ASSERT_GT(h264_read_slice(reinterpret_cast<unsigned char*>(idrBytes.data()), unsigned(idrBytes.size()), &sps, &pps,
                              1, &slice),
              0);
    const QMap<QString, qint64> tracedSlice = tracedFields(media, "Slice Header");
    EXPECT_EQ(slice.slice_type, tracedSlice.value("slice_type"));
    EXPECT_EQ(slice.frame_num, tracedSlice.value("frame_num"));
    EXPECT_EQ(slice.idr_pic_id, tracedSlice.value("idr_pic_id"));
    EXPECT_EQ(slice.pic_order_cnt_lsb, tracedSlice.value("pic_order_cnt_lsb"));
}

INSTANTIATE_TEST_SUITE_P(X264, PacketH264Headers,
                         testing::Values(X264Case{"Baseline", {"-pix_fmt", "yuv420p", "-profile:v", "baseline"}},
                                         X264Case{"High", {"-pix_fmt", "yuv420p", "-profile:v", "high"}},
                                         X264Case{"High444", {"-pix_fmt", "yuv444p", "-profile:v", "high444"}},
                                         X264Case{"Interlaced",
                                                  {"-pix_fmt", "yuv420p", "-x264-params", "interlaced=1"}},
                                         X264Case{"ScalingLists", {"-pix_fmt", "yuv420p", "-x264-params", "cqm=jvt"}}),
                         [](const testing::TestParamInfo<X264Case>& info) { return std::string(info.param.name); });

TEST(PacketH264Sps, BrokenOrHostileSetsAreRefusedAndCleared) {
    // A Baseline SPS of 640x480 with timing information, as x264 writes it.
    const QString media =
        makeMedia("x264-timing.h264", {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=0.1", "-pix_fmt",
                                       "yuv420p", "-profile:v", "baseline", "-c:v", "libx264", "-f", "h264"});
    ASSERT_FALSE(media.isEmpty());
    QByteArray sps = nalUnits(TestSupport::readFile(media)).first().rbsp;
    _H264_SPS parsed;
    // On success the result is positive and tells how far the set reaches; the cuts below are
    // measured from it.
    const int used = h264_read_sps(reinterpret_cast<unsigned char*>(sps.data()), unsigned(sps.size()), &parsed);
    ASSERT_GT(used, 0);
    // Baseline leaves out the chroma format and the bit depths, so the parser has to fill in the
    // defaults: 1 for 4:2:0 and 0 for 8 bits.
    EXPECT_EQ(parsed.chroma_format_idc, 1u);
    EXPECT_EQ(parsed.bit_depth_luma_minus8, 0u);
    ASSERT_TRUE(parsed.timing_info_present_flag);

    _H264_SPS zero;
    // Clears padding bytes as well, since the structs are compared with memcmp.
    std::memset(&zero, 0, sizeof zero);
    // Cut before the end of the timing fields: nothing is kept.
    for (int cut = used - 1; cut > used - 6; --cut) {
        // Tries the five lengths used - 1 to used - 5. On the first pass `parsed` still holds the
        // good set from above, so the comparison shows that a failure wipes the struct and does
        // not merely leave it alone.
        EXPECT_EQ(h264_read_sps(reinterpret_cast<unsigned char*>(sps.data()), unsigned(cut), &parsed), -1) << cut;
        EXPECT_EQ(std::memcmp(&parsed, &zero, sizeof parsed), 0) << cut;
    }
    EXPECT_EQ(h264_read_sps(reinterpret_cast<unsigned char*>(sps.data()), 0, &parsed), -1);

    struct Row {
        const char* name;
        const char* bits;
    };
    // profile 66, flags, level 30, sps id 0, then the fields under test.
    const Row rows[] = {
        {"a picture-order cycle of 2^31 entries", "01000010 00000000 00011110 1 1 010 1 1 1 "
                                                  "00000000000000000000000000000001 0000000000000000000000000000000"},
        {"a log2 field beyond 12", "01000010 00000000 00011110 1 000011110"},
        {"a picture wider than any level", "01000010 00000000 00011110 1 1 1 1 0 0000000000110000000000 1"},
        {"a sequence parameter set id of 32", "01000010 00000000 00011110 00000100001"},
        {"a prefix of 40 zeros", "01000010 00000000 00011110 0000000000000000000000000000000000000000 1"},
    };
    // Two rows worked out: 000011110 has four zeros and the bits 1110, so 15 + 14 = 29, above the
    // limit of 12. 00000100001 has five zeros and the bits 00001, so 31 + 1 = 32, one more than
    // the largest id of 31.
    for (const Row& row : rows) {
        std::vector<unsigned char> data = bitsOf(row.bits);
        // The added one bits are plenty of valid data, each readable as the code for 0. The
        // refusal must therefore come from the bad value, not from reaching the end.
        data.resize(data.size() + 64, 0xFF);
        EXPECT_EQ(h264_read_sps(data.data(), unsigned(data.size()), &parsed), -1) << row.name;
        EXPECT_EQ(std::memcmp(&parsed, &zero, sizeof parsed), 0) << row.name;
    }
}

TEST(PacketH264SliceData, TableRowsHaveTheirKnownLengthsAndStrings) {
    struct Known {
        int width, height;
        const char* data;
    };
    const Known known[] = {
        {128, 96, "2F60"},
        {480, 320, "0000030282"},
        {640, 480, "000003000003000878"},
        {720, 576, "000003000003000003000878"},
        {1280, 720, "00000300000300000300000300000300000300000300 00049C"},
        {1920, 1088,
         "000003000003000003000003000003000003000003000003000003000003000003000003000003000003000003"
         "0000030000030000030000030117"},
        {1920, 1080,
         "000003000003000003000003000003000003000003000003000003000003000003000003000003000003000003"
         "0000030000030000030000030117"},
    };
    // The blank in one of the strings is only for reading and is removed before the comparison.
    // The sizes 1920x1080 and 1920x1088 share a string, as both cover 120 by 68 macroblocks.
    for (const Known& k : known) {
        const H264SliceDataRow* row = h264SliceDataRow(std::uint32_t(k.width), std::uint32_t(k.height));
        ASSERT_TRUE(row) << k.width << "x" << k.height;
        EXPECT_EQ(row->data.toHex().toUpper(), QByteArray(k.data).replace(' ', "")) << k.width << "x" << k.height;
    }

    struct Length {
        int width, height, qpDelta, length;
    };
    std::vector<Length> lengths = {{640, 480, 25, 9},   {480, 320, 25, 5},   {1440, 1088, 25, 43}, {432, 320, 25, 4},
                                   {128, 96, 23, 2},    {544, 576, 21, 9},   {768, 576, 0, 15},    {1024, 576, 0, 18},
                                   {1280, 720, 25, 25}, {1280, 1088, 0, 40}, {1920, 1080, 0, 59},  {1920, 1088, 0, 59}};
    const int rows720[] = {7, 7, 7, 7, 8, 9, 9, 9, 9, 9, 10, 10, 10, 11, 11, 12, 12, 12};
    // The three loops walk the heights in steps of one macroblock row: 304 to 576, 512 to 704 and
    // 768 to 1072.
    for (int i = 0; i < 18; ++i)
        lengths.push_back({720, 304 + 16 * i, 21, rows720[i]});
    const int rows1280[] = {18, 19, 19, 21, 21, 21, 22, 22, 23, 24, 24, 25, 25};
    for (int i = 0; i < 13; ++i)
        lengths.push_back({1280, 512 + 16 * i, 21, rows1280[i]});
    const int rows1920[] = {41, 42, 42, 43, 45, 45, 46, 46, 48, 48, 49, 50, 51, 52, 52, 54, 54, 55, 56, 57};
    for (int i = 0; i < 20; ++i)
        lengths.push_back({1920, 768 + 16 * i, 21, rows1920[i]});
    // 12 single sizes plus 18, 13 and 20 from the loops.
    ASSERT_EQ(lengths.size(), 63u);
    for (const Length& l : lengths) {
        _H264_SPS sps{};
        sps.width = std::uint32_t(l.width);
        sps.height = std::uint32_t(l.height);
        unsigned char out[128];
        // Returns the number of bytes written. The longest expected row has 59, well within the
        // 128 of the buffer.
        EXPECT_EQ(h264_write_cabac_data(&sps, out), l.length) << l.width << "x" << l.height;
        _H264_SLICE slice{};
        h264_get_cabac_param(&sps, &slice);
        EXPECT_EQ(slice.slice_qp_delta, l.qpDelta) << l.width << "x" << l.height;
        EXPECT_EQ(slice.cabac_init_idc, 0u);
    }

    // A size without a table row: no data is written, and the slice parameters are set to 0 even
    // though they held 7 and 2 before.
    _H264_SPS other{};
    other.width = 1376;
    other.height = 768;
    unsigned char out[128];
    EXPECT_EQ(h264_write_cabac_data(&other, out), 0);
    _H264_SLICE slice{};
    slice.slice_qp_delta = 7;
    slice.cabac_init_idc = 2;
    h264_get_cabac_param(&other, &slice);
    EXPECT_EQ(slice.slice_qp_delta, 0);
    EXPECT_EQ(slice.cabac_init_idc, 0u);
}

TEST(PacketH264SliceWriter, AWrittenSkipSliceRepeatsThePictureBeforeIt) {
    // An IDR picture from x264 at a size of the table, followed by one written P slice in which every macroblock
    // is skipped: ffmpeg must decode two identical pictures.
    const QString media =
        makeMedia("x264-skip.h264", {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=0.04", "-pix_fmt",
                                     "yuv420p", "-profile:v", "main", "-c:v", "libx264", "-x264-params", "keyint=1",
                                     "-frames:v", "1", "-f", "h264"});
    ASSERT_FALSE(media.isEmpty());
    const QByteArray stream = TestSupport::readFile(media);
    const QVector<Nal> units = nalUnits(stream);
    _H264_SPS sps{};
    _H264_PPS pps{};
    for (Nal unit : units) {
        if (unit.type == 7)
            h264_read_sps(reinterpret_cast<unsigned char*>(unit.rbsp.data()), unsigned(unit.rbsp.size()), &sps);
        if (unit.type == 8)
            h264_read_pps(reinterpret_cast<unsigned char*>(unit.rbsp.data()), unsigned(unit.rbsp.size()), &pps);
    }
    // The table holds CABAC data, so the written slice can only be decoded with a PPS that selects
    // CABAC.
    ASSERT_EQ(pps.entropy_coding_mode_flag, 1);

    _H264_SLICE slice{};
    slice.slice_type = 5; // P, all slices of the picture
    // The IDR picture has frame number 0, so the picture after it is 1. The order count goes up by
    // two for each frame, hence 2 below.
    slice.frame_num = 1;
    slice.pic_order_cnt_lsb = 2;
    slice.pic_parameter_set_id = pps.pic_parameter_set_id;
    h264_get_cabac_param(&sps, &slice);
    // The decoder adds 26, the PPS offset and the slice delta. The table's delta does not include
    // the offset, so it is taken out here: with a delta of 25 and an offset of -3 the slice
    // carries 28, and 26 - 3 + 28 is again 51.
    slice.slice_qp_delta -= pps.pic_init_qp_minus26;
    unsigned char out[256];
    // Eight bytes are too few for this slice, so the writer has to report failure instead of a
    // shortened length.
    EXPECT_EQ(h264_write_slice(&slice, &sps, &pps, 2, 1, out, 8), -1) << "capacity is honoured";
    const int length = h264_write_slice(&slice, &sps, &pps, 2, 1, out, sizeof out);
    ASSERT_GT(length, 5);

    // The header reads back.
    _H264_SLICE back{};
    // Skips the four-byte start code and the NAL header byte, because the reader expects the data
    // after them.
    EXPECT_GT(h264_read_slice(out + 5, unsigned(length - 5), &sps, &pps, 0, &back), 0);
    EXPECT_EQ(back.slice_type, 5u);
    EXPECT_EQ(back.frame_num, 1u);
    // The order count is written only for type 0; with the other types the field is not in the
    // stream and reads back as 0.
    EXPECT_EQ(back.pic_order_cnt_lsb, sps.pic_order_cnt_type == 0 ? 2u : 0u);

    QTemporaryDir dir;
    const QString path = dir.filePath("skip.h264");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(stream);
    // Appended after the encoder's own units, so the decoder already has the parameter sets and
    // the picture that the slice repeats.
    file.write(reinterpret_cast<const char*>(out), length);
    file.close();
    const QByteArray frames = runTool(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "h264", "-i", path, "-f", "framemd5", "-"});
    QStringList sums;
    for (const QByteArray& line : frames.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            sums << QString::fromLatin1(line.split(',').last().trimmed());
    }
    // A slice that the decoder dropped would leave one checksum, so the count is checked before
    // the two are compared.
    ASSERT_EQ(sums.size(), 2);
    EXPECT_EQ(sums[0], sums[1]);
}
