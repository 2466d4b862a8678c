#pragma once

// H.264 parameter sets and slice headers: readers for SPS, PPS and the start of a slice header, and a writer for
// skipped P slices of common picture sizes. The readers take the RBSP of a NAL unit (the bytes after its header
// byte, emulation-prevention bytes removed) and return the number of bytes the parse used, or -1 when the data ended
// first or a field lies outside what H.264 allows; a failed parse leaves the structure all zero.

#include "global.h"

#include <cstdint>

extern "C" {

/// A most-significant-bit-first reader over bytes it does not own.
struct bitdata {
    unsigned char* data;
    int size;
    int byteIndex; ///< the byte of the last bit read
    int bitIndex;  ///< the last bit read in that byte (0 is the most significant); -1 before the first
};

/// Single-bit masks by bit index.
KESTREL_EXPORT extern const std::uint32_t BITDATA_MASK[8];
/// The length in bits of the unsigned Exp-Golomb code of each value 0 to 255.
KESTREL_EXPORT extern const unsigned char BITDATA_GOLOMB_LEN[256];

/// Allocates a reader over `size` bytes of `data` into `*reader`. 0 on success, 1 when it cannot be allocated.
KESTREL_EXPORT int build_bitdata(bitdata** reader, unsigned char* data, int size);
/// Frees `*reader`, if any, and sets it to null.
KESTREL_EXPORT void free_bitdata(bitdata** reader);
/// The next bit. 0 on success, 1 at the end of the data (nothing is written then).
KESTREL_EXPORT int read_bit(bitdata* reader, unsigned char* bit);
/// The next `count` bits (0 to 32) as a number. 1 for a count out of range or past the end, without reading.
KESTREL_EXPORT int read_bits(bitdata* reader, int count, unsigned int* value);
/// The same into a byte, which keeps the last 8 bits read; a count of 0 or less gives 0.
KESTREL_EXPORT int read_bits_into_byte(bitdata* reader, int count, unsigned char* value);
/// Reads up to and including the next 1 bit and returns the number of 0 bits before it; -1 when the data ends first.
KESTREL_EXPORT int count_zero_bits(bitdata* reader);
/// An unsigned Exp-Golomb code; values from 2^31 on give 2147483647. 1 past the end or beyond 32 leading zeros.
KESTREL_EXPORT int read_exp_golomb(bitdata* reader, unsigned int* value);
/// A signed Exp-Golomb code: code numbers 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
KESTREL_EXPORT int read_signed_exp_golomb(bitdata* reader, int* value);

/// A sequence parameter set, up to the VUI's fixed_frame_rate_flag.
struct _H264_SPS {
    std::uint8_t profile_idc;
    std::uint8_t constraint_set0_flag;
    std::uint8_t constraint_set1_flag;
    std::uint8_t constraint_set2_flag;
    std::uint8_t constraint_set3_flag;
    std::uint8_t reserved_zero_4bits;
    std::uint8_t level_idc;
    std::uint32_t seq_parameter_set_id;
    std::uint32_t chroma_format_idc;
    std::uint8_t separate_colour_plane_flag;
    std::uint32_t bit_depth_luma_minus8;
    std::uint32_t bit_depth_chroma_minus8;
    std::uint8_t qpprime_y_zero_transform_bypass_flag;
    std::uint8_t seq_scaling_matrix_present_flag;
    std::uint32_t log2_max_frame_num_minus4;
    std::uint32_t pic_order_cnt_type;
    std::uint32_t log2_max_pic_order_cnt_lsb_minus4;
    std::uint8_t delta_pic_order_always_zero_flag;
    std::int32_t offset_for_non_ref_pic;
    std::int32_t offset_for_top_to_bottom_field;
    std::uint32_t num_ref_frames_in_pic_order_cnt_cycle;
    std::uint32_t max_num_ref_frames;
    std::uint8_t gaps_in_frame_num_value_allowed_flag;
    std::uint32_t pic_width_in_mbs_minus1;
    std::uint32_t pic_height_in_map_units_minus1;
    std::uint8_t frame_mbs_only_flag;
    std::uint8_t mb_adaptive_frame_field_flag;
    std::uint8_t direct_8x8_inference_flag;
    std::uint8_t frame_cropping_flag;
    std::uint32_t frame_crop_left_offset;
    std::uint32_t frame_crop_right_offset;
    std::uint32_t frame_crop_top_offset;
    std::uint32_t frame_crop_bottom_offset;
    std::uint8_t vui_parameters_present_flag;
    std::uint8_t aspect_ratio_info_present_flag;
    std::uint8_t aspect_ratio_idc;
    std::uint32_t sar_width;
    std::uint32_t sar_height;
    std::uint8_t overscan_info_present_flag;
    std::uint8_t overscan_appropriate_flag;
    std::uint8_t video_signal_type_present_flag;
    std::uint32_t video_format;
    std::uint8_t video_full_range_flag;
    std::uint8_t colour_description_present_flag;
    std::uint32_t colour_primaries;
    std::uint32_t transfer_characteristics;
    std::uint32_t matrix_coefficients;
    std::uint8_t chroma_loc_info_present_flag;
    std::uint32_t chroma_sample_loc_type_top_field;
    std::uint32_t chroma_sample_loc_type_bottom_field;
    std::uint8_t timing_info_present_flag;
    std::uint32_t num_units_in_tick;
    std::uint32_t time_scale;
    std::uint8_t fixed_frame_rate_flag;
    std::uint32_t width;  ///< coded width in pixels, cropping ignored
    std::uint32_t height; ///< coded height in pixels (frames), cropping ignored
};

/// A picture parameter set, up to redundant_pic_cnt_present_flag.
struct _H264_PPS {
    std::uint32_t pic_parameter_set_id;
    std::uint32_t seq_parameter_set_id;
    std::uint8_t entropy_coding_mode_flag;
    std::uint8_t bottom_field_pic_order_in_frame_present_flag;
    std::uint32_t num_slice_groups_minus1;
    std::uint32_t slice_group_map_type;
    std::uint8_t slice_group_change_direction_flag;
    std::uint32_t slice_group_change_rate_minus1;
    std::uint32_t pic_size_in_map_units_minus1;
    std::uint32_t num_ref_idx_l0_default_active_minus1;
    std::uint32_t num_ref_idx_l1_default_active_minus1;
    std::uint8_t weighted_pred_flag;
    std::uint32_t weighted_bipred_idc;
    std::int32_t pic_init_qp_minus26;
    std::int32_t pic_init_qs_minus26;
    std::int32_t chroma_qp_index_offset;
    std::uint8_t deblocking_filter_control_present_flag;
    std::uint8_t constrained_intra_pred_flag;
    std::uint8_t redundant_pic_cnt_present_flag;
};

/// The slice-header elements that the reader and the writer use.
struct _H264_SLICE {
    std::uint32_t first_mb_in_slice;
    std::uint32_t slice_type;
    std::uint32_t pic_parameter_set_id;
    std::uint32_t colour_plane_id;
    std::uint32_t frame_num;
    std::uint8_t field_pic_flag;
    std::uint8_t bottom_field_flag;
    std::uint32_t idr_pic_id;
    std::uint32_t pic_order_cnt_lsb;
    std::int32_t delta_pic_order_cnt_bottom;
    std::uint8_t num_ref_idx_active_override_flag;
    std::uint32_t num_ref_idx_l0_active_minus1;
    std::uint32_t num_ref_idx_l1_active_minus1;
    std::uint8_t ref_pic_list_modification_flag_l0;
    std::uint8_t ref_pic_list_modification_flag_l1;
    std::uint8_t no_output_of_prior_pics_flag;
    std::uint8_t long_term_reference_flag;
    std::uint8_t adaptive_ref_pic_marking_mode_flag;
    std::uint32_t cabac_init_idc;
    std::int32_t slice_qp_delta;
    std::uint32_t disable_deblocking_filter_idc;
    std::int32_t slice_alpha_c0_offset_div2;
    std::int32_t slice_beta_offset_div2;
};

/// Reads a sequence parameter set.
KESTREL_EXPORT int h264_read_sps(unsigned char* data, unsigned int size, _H264_SPS* sps);
/// Reads a picture parameter set.
KESTREL_EXPORT int h264_read_pps(unsigned char* data, unsigned int size, _H264_PPS* pps);
/// Reads the start of a slice header up to delta_pic_order_cnt_bottom; `idr` is non-zero for NAL unit type 5. -2
/// when the slice names another PPS than `pps`, or `pps` another SPS than `sps`.
KESTREL_EXPORT int h264_read_slice(unsigned char* data, unsigned int size, const _H264_SPS* sps, const _H264_PPS* pps,
                                   int idr, _H264_SLICE* slice);
/// Writes a start code, the NAL header, the slice header and the ready-made slice data for the picture size into
/// `out`, which holds `capacity` bytes. Returns the bytes written, or -1 when they do not fit or the parameter sets
/// are out of range.
KESTREL_EXPORT int h264_write_slice(const _H264_SLICE* slice, const _H264_SPS* sps, const _H264_PPS* pps,
                                    unsigned char nalRefIdc, unsigned char nalUnitType, unsigned char* out,
                                    unsigned long long capacity);
/// Copies the slice data of a skipped P slice of the SPS's picture size to `out` (at most 128 bytes) and returns its
/// length; 0 for a size without ready-made data.
KESTREL_EXPORT int h264_write_cabac_data(const _H264_SPS* sps, unsigned char* out);
/// Sets the slice's cabac_init_idc and slice_qp_delta to those of the ready-made data for the SPS's picture size, or
/// both to 0. Returns 0.
KESTREL_EXPORT int h264_get_cabac_param(const _H264_SPS* sps, _H264_SLICE* slice);

} // extern "C"
