/*
 * Produces the CABAC slice data of P slices that skip every macroblock. For each macroblock the
 * encoder is given one skip decision and one end-of-slice decision, and its bits are then packed
 * into bytes. Lookups by picture size go to a table that is encoded in full on the first lookup
 * and never changed afterwards, so the row pointers handed out stay valid while the program runs.
 */
#include "ffmpeg/h264slicedata.h"

#include <QVector>

#include <algorithm>

namespace Kestrel {

namespace {

// The arithmetic coder's tables: the LPS range by probability state and quantised range, and the next state after
// an LPS (after an MPS the state only moves up, to 62 at most).
const std::uint8_t kRangeTabLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};
const std::uint8_t kTransIdxLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                       13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                       24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                       33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

/// Initialisation of mb_skip_flag's first context in P slices with cabac_init_idc 0.
constexpr int kSkipFlagM = 23;
constexpr int kSkipFlagN = 33;

// An arithmetic encoder with a single adaptive context, held in m_state and m_mps.
// encodeTerminate(1) flushes the coder and writes the stop bit, so nothing may be encoded after
// it.
class CabacEncoder {
public:
    explicit CabacEncoder(int m, int n, int qp) {
        // The starting state follows from the QP. At QP 51: (23 * 51) >> 4 = 73, plus 33 is 106,
        // so the state is 106 - 64 = 42 and 1 is the more probable symbol.
        const int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
        m_state = pre <= 63 ? 63 - pre : pre - 64;
        m_mps = pre <= 63 ? 0 : 1;
    }

    void encodeDecision(int bin) {
        // The range is at least 256 and below 512 here, as renormalise leaves it, so its bits 6
        // and 7 choose one of four equal bands: 510 falls in column 3, 256 in column 0.
        const std::uint32_t lps = kRangeTabLps[m_state][(m_range >> 6) & 3];
        m_range -= lps;
        // The more probable symbol owns the lower part of the interval. Coding the other one moves
        // low past that part and shrinks the range to the LPS width.
        if (bin != m_mps) {
            m_low += m_range;
            m_range = lps;
            // State 0 is the least certain one, so one more LPS there swaps which symbol counts as
            // the more probable.
            if (m_state == 0)
                m_mps = 1 - m_mps;
            m_state = kTransIdxLps[m_state];
        } else if (m_state < 62) {
            ++m_state;
        }
        renormalise();
    }

    void encodeTerminate(int bin) {
        // The end-of-slice decision has a fixed width of 2 and leaves the context alone.
        m_range -= 2;
        if (!bin) {
            renormalise();
            return;
        }
        // The flush: a range of 2 is doubled seven times to reach 256, which pushes out seven bits
        // of low, and the two bits that still matter follow by hand.
        m_low += m_range;
        m_range = 2;
        renormalise();
        putBit((m_low >> 9) & 1);
        m_bits.push_back((m_low >> 8) & 1);
        m_bits.push_back(1); // the stop bit
    }

    /// The bytes written so far, zero-padded, with emulation prevention.
    QByteArray bytes() const {
        QByteArray out;
        int zeros = 0;
        for (int i = 0; i < m_bits.size(); i += 8) {
            int value = 0;
            for (int j = 0; j < 8; ++j)
                value = value << 1 | (i + j < m_bits.size() ? m_bits[i + j] : 0);
            // Two zero bytes before a value of 0 to 3 could be read as a start code, so 03 is put
            // between them: 00 00 01 becomes 00 00 03 01. The count of zeros restarts after the
            // inserted byte.
            if (zeros >= 2 && value <= 3) {
                out.append(char(0x03));
                zeros = 0;
            }
            out.append(char(value));
            zeros = value == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    // The first bit the coder yields is not part of the stream and is dropped. Outstanding bits
    // follow as the inverse of the bit that settles them: a 0 with two outstanding is written as 0
    // 1 1.
    void putBit(int bit) {
        if (m_firstBit)
            m_firstBit = false;
        else
            m_bits.push_back(bit);
        for (; m_outstanding > 0; --m_outstanding)
            m_bits.push_back(1 - bit);
    }
    // Doubles the range until it is 256 or more, with one bit per doubling. While low lies from
    // 256 to 511 a later carry can still change the bit, so it is only counted as outstanding.
    void renormalise() {
        while (m_range < 256) {
            if (m_low < 256) {
                putBit(0);
            } else if (m_low >= 512) {
                m_low -= 512;
                putBit(1);
            } else {
                m_low -= 256;
                ++m_outstanding;
            }
            m_range <<= 1;
            m_low <<= 1;
        }
    }

    int m_state = 0;
    int m_mps = 0;
    std::uint32_t m_low = 0;
    std::uint32_t m_range = 510;
    int m_outstanding = 0;
    bool m_firstBit = true;
    QVector<int> m_bits;
};

struct Size {
    int width, height, sliceQpDelta;
};

// The picture sizes that have ready-made data, in lookup order.
QVector<Size> rowSizes() {
    QVector<Size> sizes = {{640, 480, 25}, {480, 320, 25}, {1440, 1088, 25}, {432, 320, 25}, {128, 96, 23}};
    for (int height = 304; height <= 576; height += 16)
        sizes.append({720, height, 21});
    sizes.append({544, 576, 21});
    sizes.append({768, 576, 0});
    sizes.append({1024, 576, 0});
    for (int height = 512; height <= 704; height += 16)
        sizes.append({1280, height, 21});
    sizes.append({1280, 720, 25});
    sizes.append({1280, 1088, 0});
    for (int height = 768; height <= 1072; height += 16)
        sizes.append({1920, height, 21});
    sizes.append({1920, 1080, 0});
    sizes.append({1920, 1088, 0});
    return sizes;
}

const QVector<H264SliceDataRow>& h264SliceDataTable() {
    static const QVector<H264SliceDataRow> table = [] {
        QVector<H264SliceDataRow> made;
        for (const Size& size : rowSizes()) {
            // The height is rounded up to whole macroblocks: 1920x1080 gives 120 * ((1080 + 15) /
            // 16) = 120 * 68 = 8160, the same as 1920x1088.
            const int macroblocks = (size.width / 16) * ((size.height + 15) / 16);
            made.append({size.width, size.height, 0, size.sliceQpDelta,
                         h264SkippedSliceData(macroblocks, 26 + size.sliceQpDelta)});
        }
        return made;
    }();
    return table;
}

} // namespace

QByteArray h264SkippedSliceData(int macroblocks, int qp) {
    CabacEncoder encoder(kSkipFlagM, kSkipFlagN, qp);
    for (int i = 0; i < macroblocks; ++i) {
        // Every neighbour is skipped too, so mb_skip_flag always uses its first context.
        encoder.encodeDecision(1);
        encoder.encodeTerminate(i == macroblocks - 1);
    }
    return encoder.bytes();
}

// The match is exact, with no rounding to a near size: 1280x704 has a row, 1280x736 has none and
// gives null.
const H264SliceDataRow* h264SliceDataRow(std::uint32_t width, std::uint32_t height) {
    for (const H264SliceDataRow& row : h264SliceDataTable()) {
        if (std::uint32_t(row.width) == width && std::uint32_t(row.height) == height)
            return &row;
    }
    return nullptr;
}

} // namespace Kestrel
