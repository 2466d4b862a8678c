#pragma once

#include <QByteArray>

#include <cstdint>

namespace Kestrel {

/// One row of the ready-made slice data: a P slice of the given coded picture size in which every macroblock is
/// skipped, CABAC-coded with `cabacInitIdc` at QP 26 + `sliceQpDelta`, emulation prevention applied.
struct H264SliceDataRow {
    int width;
    int height;
    int cabacInitIdc;
    int sliceQpDelta;
    QByteArray data;
};

/// The row for a coded picture size, or null.
const H264SliceDataRow* h264SliceDataRow(std::uint32_t width, std::uint32_t height);

/// Encodes the slice data of an all-skipped P slice of `macroblocks` macroblocks at `qp`, cabac_init_idc 0.
QByteArray h264SkippedSliceData(int macroblocks, int qp);

} // namespace Kestrel
