// The video decoder: unwraps what the host's injectors frame, decodes with libavcodec, presents against the STC and
// hands each picture to the video sink. The last picture stays for capture.
#include "decoder.h"
#include "unwrap.h"

#include "nexus_platform.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libswscale/swscale.h>
}

using namespace nexus;

namespace {

constexpr size_t kVideoQueuePackets = 32;
const uint8_t kStartCode[] = {0, 0, 1};
// The longest group of pictures kept for a decoder that runs dry.
constexpr size_t kReplayUnits = 600;
constexpr size_t kReplayBytes = 32 * 1024 * 1024;
// How many H.264 pictures are held for reordering, when the sequence does not say how deep it reorders (as many
// broadcast encoders leave it), from a key frame that is no refresh or one whose time stamps say it is shown after
// pictures decoded later. libavcodec then assumes none, as a box's decoder does not: it takes a key frame that is no
// refresh for one and shows the pictures decoded next, which may refer to pictures before it that never came, and
// drops the pictures that come out of order before it has seen how deep the reordering goes (from a refresh, the first
// B picture). Two pictures is the depth of the usual groups (a pyramid of three B pictures); a sequence that says how
// deep it reorders is taken at its word.
constexpr int kUndeclaredH264ReorderDepth = 2;

/// An MSB-first reader over an RBSP; reads past the end give zeros and set `overrun`.
struct RbspReader {
    std::vector<uint8_t> bytes;
    size_t bit = 0;
    bool overrun = false;
    unsigned bits(int count) {
        unsigned value = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            if (bit / 8 >= bytes.size()) {
                overrun = true;
                return 0;
            }
            value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return value;
    }
    unsigned ue() {
        int zeros = 0;
        while (!bits(1) && !overrun && zeros < 32)
            ++zeros;
        return zeros >= 32 ? 0 : (1u << zeros) - 1 + bits(zeros);
    }
    void skipHrd() {
        const unsigned count = ue() + 1;
        bits(8); // bit rate and CPB size scales
        for (unsigned i = 0; i < count && !overrun; ++i) {
            ue();
            ue();
            bits(1);
        }
        bits(20); // four delay and length fields
    }
};

/// Whether the H.264 sequence parameter set `nal` (its header byte first, as sent) says how deep its pictures are
/// reordered; false also for one it cannot read.
bool declaresReorderDepth(const uint8_t* nal, size_t size) {
    RbspReader r;
    for (size_t i = 1, zeros = 0; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        r.bytes.push_back(nal[i]);
        zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    const unsigned profile = r.bits(8);
    r.bits(16); // constraint flags and level
    r.ue();
    static const unsigned highProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(highProfiles), std::end(highProfiles), profile) != std::end(highProfiles)) {
        const unsigned chroma = r.ue();
        if (chroma == 3)
            r.bits(1);
        r.ue();
        r.ue();
        r.bits(1);
        if (r.bits(1)) { // scaling matrices
            for (int list = 0; list < (chroma == 3 ? 12 : 8) && !r.overrun; ++list) {
                if (!r.bits(1))
                    continue;
                int last = 8;
                int next = 8;
                for (int j = 0; j < (list < 6 ? 16 : 64) && next != 0 && !r.overrun; ++j) {
                    const unsigned code = r.ue();
                    const int delta = code & 1 ? int((code + 1) / 2) : -int(code / 2);
                    next = (last + delta + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    r.ue(); // frame number length
    const unsigned pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bits(1);
        r.ue();
        r.ue();
        const unsigned cycle = r.ue();
        for (unsigned i = 0; i < cycle && !r.overrun; ++i)
            r.ue();
    }
    r.ue(); // reference frames
    r.bits(1);
    r.ue();
    r.ue();
    if (!r.bits(1)) // frames only
        r.bits(1);
    r.bits(1);
    if (r.bits(1)) // cropping
        for (int i = 0; i < 4; ++i)
            r.ue();
    if (!r.bits(1) || r.overrun) // no VUI
        return false;
    if (r.bits(1) && r.bits(8) == 255) // aspect ratio
        r.bits(32);
    if (r.bits(1))
        r.bits(1);
    if (r.bits(1)) { // video signal type
        r.bits(4);
        if (r.bits(1)) // colour description
            r.bits(24);
    }
    if (r.bits(1)) {
        r.ue();
        r.ue();
    }
    if (r.bits(1)) // timing
        r.bits(65);
    const bool nalHrd = r.bits(1);
    if (nalHrd)
        r.skipHrd();
    const bool vclHrd = r.bits(1);
    if (vclHrd)
        r.skipHrd();
    if (nalHrd || vclHrd)
        r.bits(1);
    r.bits(1); // picture structure
    return r.bits(1) && !r.overrun;
}

/// What an H.264 access unit (Annex B) tells before its first slice: whether it carries a sequence parameter set, and
/// whether the last one says how deep its pictures are reordered, and whether that slice is a refresh's (an IDR's).
struct H264Opening {
    bool sequence = false;
    bool declaresReordering = false;
    bool slice = false;
    bool refresh = false;
};

H264Opening readOpening(const std::vector<uint8_t>& data) {
    H264Opening opening;
    for (auto code = std::search(data.begin(), data.end(), kStartCode, kStartCode + 3); code != data.end();) {
        const auto nal = code + 3;
        if (nal == data.end())
            break;
        const unsigned type = *nal & 0x1F;
        if (type >= 1 && type <= 5) {
            opening.slice = true;
            opening.refresh = type == 5;
            break;
        }
        code = std::search(nal, data.end(), kStartCode, kStartCode + 3);
        if (type == 7) {
            opening.sequence = true;
            opening.declaresReordering = declaresReorderDepth(&*nal, size_t(code - nal));
        }
    }
    return opening;
}

std::mutex g_sinkMutex; // guards the sink settings and file
NexusSim_VideoSink g_sinkType = NexusSim_VideoSink_eNone;
std::string g_sinkPath;
bool g_sinkFresh = true; // not written since it was chosen: the next start truncates it (and writes a Y4M header)
std::atomic<unsigned> g_picturesPresented{0};

AVCodecID codecId(NEXUS_VideoCodec codec) {
    switch (codec) {
    case NEXUS_VideoCodec_eMpeg1:
        return AV_CODEC_ID_MPEG1VIDEO;
    case NEXUS_VideoCodec_eMpeg2:
        return AV_CODEC_ID_MPEG2VIDEO;
    case NEXUS_VideoCodec_eMpeg4Part2:
        return AV_CODEC_ID_MPEG4;
    case NEXUS_VideoCodec_eH263:
        return AV_CODEC_ID_H263;
    case NEXUS_VideoCodec_eH264:
        return AV_CODEC_ID_H264;
    case NEXUS_VideoCodec_eVc1:
        return AV_CODEC_ID_VC1;
    case NEXUS_VideoCodec_eVp6:
        return AV_CODEC_ID_VP6F;
    case NEXUS_VideoCodec_eSpark:
        return AV_CODEC_ID_FLV1;
    case NEXUS_VideoCodec_eMotionJpeg:
        return AV_CODEC_ID_MJPEG;
    case NEXUS_VideoCodec_eH265:
        return AV_CODEC_ID_HEVC;
    default:
        return AV_CODEC_ID_NONE;
    }
}

NEXUS_VideoFrameRate frameRateOf(AVRational r) {
    if (r.num <= 0 || r.den <= 0)
        return NEXUS_VideoFrameRate_eUnknown;
    const int milli = int(int64_t(r.num) * 1000 / r.den);
    struct Row {
        int milli;
        NEXUS_VideoFrameRate rate;
    };
    static const Row rows[] = {
        {23976, NEXUS_VideoFrameRate_e23_976}, {24000, NEXUS_VideoFrameRate_e24}, {25000, NEXUS_VideoFrameRate_e25},
        {29970, NEXUS_VideoFrameRate_e29_97},  {30000, NEXUS_VideoFrameRate_e30}, {50000, NEXUS_VideoFrameRate_e50},
        {59940, NEXUS_VideoFrameRate_e59_94},  {60000, NEXUS_VideoFrameRate_e60}, {14985, NEXUS_VideoFrameRate_e14_985},
        {7493, NEXUS_VideoFrameRate_e7_493},   {10000, NEXUS_VideoFrameRate_e10}, {15000, NEXUS_VideoFrameRate_e15},
        {20000, NEXUS_VideoFrameRate_e20}};
    for (const Row& row : rows)
        if (std::abs(row.milli - milli) <= 2)
            return row.rate;
    return NEXUS_VideoFrameRate_eUnknown;
}

const char* y4mColourspace(AVPixelFormat format) {
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        return "420jpeg";
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        return "422";
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        return "444";
    case AV_PIX_FMT_GRAY8:
        return "mono";
    default:
        return nullptr;
    }
}

std::vector<uint8_t> toYuv420(const AVFrame* picture) {
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, picture->width, picture->height, 1);
    std::vector<uint8_t> out(static_cast<size_t>(std::max(size, 0)));
    SwsContext* sws = sws_getContext(picture->width, picture->height, AVPixelFormat(picture->format), picture->width,
                                     picture->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws || out.empty()) {
        sws_freeContext(sws);
        return out;
    }
    uint8_t* planes[4];
    int strides[4];
    av_image_fill_arrays(planes, strides, out.data(), AV_PIX_FMT_YUV420P, picture->width, picture->height, 1);
    sws_scale(sws, picture->data, picture->linesize, 0, picture->height, planes, strides);
    sws_freeContext(sws);
    return out;
}

} // namespace

struct NEXUS_VideoDecoder : DecoderCore {
    NEXUS_VideoDecoder()
        : DecoderCore(kVideoQueuePackets) {
        connector.decoder = this;
    }

    NEXUS_VideoInputObject connector;
    // Control state, guarded by Sim::mutex.
    NEXUS_VideoDecoderSettings settings{};
    NEXUS_VideoDecoderTrickState trick{};
    NEXUS_VideoDecoderExtendedSettings extended{};
    NEXUS_VideoDecoderStartSettings start{};
    bool started = false;

    // Decoder thread state; `statusMutex` guards what the status and capture read.
    CodecContextPtr context;
    ParserPtr parser;
    AVCodecID currentId = AV_CODEC_ID_NONE;
    std::vector<uint8_t> extradata;
    FramePtr frame{av_frame_alloc()};
    AvPacketPtr avPacket{av_packet_alloc()};
    int64_t lastPts = kNoPts;
    bool firstPtsSeen = false;
    bool firstPresented = false;
    int parsedWidth = 0; ///< the picture size of the sequence the parser last read, 0 before one
    int parsedHeight = 0;
    bool undeclaredReordering = false; ///< the last H.264 sequence parameter set does not say how deep it reorders
    // First-picture preview: until a picture is shown, each access unit is also decoded alone, without reordering,
    // so that a key frame appears as soon as the frame after it tells that no picture comes before it on screen, as a
    // set-top decoder shows it. The main decoder's own copy of that picture is then not shown again. When the next
    // frame is stamped earlier, the key frame opens a group with leading pictures: the preview gives way and the main
    // decoder shows them first, in the order of their time stamps.
    CodecContextPtr previewContext;
    int64_t previewPts = kNoPts; // the picture the preview showed, until the main decoder gives its copy
    FramePtr previewPicture{av_frame_alloc()};
    int64_t previewPicturePts = kNoPts; // a key frame decoded alone, waiting for the next frame's time stamp
    bool previewGivenUp = false;
    // The frames given to the codec since the key frame it showed last. A set-top decoder that runs out of data
    // keeps its reference pictures and goes on with the next frame; the codec here must be drained to give up its
    // last pictures, which loses them, so they are decoded again, unseen, before decoding goes on.
    struct SentUnit {
        std::vector<uint8_t> data;
        int64_t pts = kNoPts;
    };
    std::vector<SentUnit> sinceKeyFrame;
    size_t sinceKeyFrameBytes = 0;
    bool replaying = false;
    std::vector<int64_t> replayed; // after a replay: pictures the codec may still give again, shown already
    FILE* sink = nullptr;
    NexusSim_VideoSink sinkType = NexusSim_VideoSink_eNone;
    bool y4mHeaderWritten = false;

    mutable std::mutex statusMutex;
    NEXUS_VideoDecoderStatus status{};
    NEXUS_VideoDecoderStreamInformation stream{};
    FramePtr lastPicture{av_frame_alloc()};

    void notify(NEXUS_CallbackDesc NEXUS_VideoDecoderSettings::*which) {
        NEXUS_CallbackDesc desc;
        {
            std::lock_guard<std::recursive_mutex> lock(sim().mutex);
            desc = settings.*which;
        }
        sim().callbacks.post(desc, this, false, std::chrono::milliseconds(sim().videoCallbackDelayMs.load()));
    }

    bool ensureCodec(AVCodecID id) {
        if (context && id == currentId)
            return true;
        context = openCodec(id, extradata);
        currentId = id;
        parsedWidth = parsedHeight = 0;
        forgetSent();
        // Codecs with start codes are cut into pictures whatever the PES boundaries; the others need them.
        parser.reset(id == AV_CODEC_ID_VP6F || id == AV_CODEC_ID_FLV1 || id == AV_CODEC_ID_MJPEG ? nullptr
                                                                                                 : av_parser_init(id));
        if (!context) {
            notify(&NEXUS_VideoDecoderSettings::decodeError);
            return false;
        }
        return true;
    }

    void decode(const Packet& packet) override { decodePacket(packet); }

    void forgetSent() {
        sinceKeyFrame.clear();
        sinceKeyFrameBytes = 0;
        replayed.clear();
    }
    /// MPEG-1 and MPEG-2 decoding drops the picture it holds back when a sequence of another size begins, where a
    /// box's decoder shows it: it is played out first, when the parser has read the new sequence's size.
    void playOutBeforeNewSize() {
        if (!parser || (currentId != AV_CODEC_ID_MPEG2VIDEO && currentId != AV_CODEC_ID_MPEG1VIDEO))
            return;
        const bool changed = parsedWidth > 0 && (parser->width != parsedWidth || parser->height != parsedHeight);
        if (parser->width > 0) {
            parsedWidth = parser->width;
            parsedHeight = parser->height;
        }
        if (!changed)
            return;
        avcodec_send_packet(context.get(), nullptr);
        receiveFrames();
        avcodec_flush_buffers(context.get());
        forgetSent(); // the units kept for a replay belong to the sequence played out
    }

    void keepSent(const uint8_t* unit, int size, int64_t pts) {
        if (sinceKeyFrame.size() >= kReplayUnits || sinceKeyFrameBytes + size_t(size) > kReplayBytes) {
            forgetSent(); // too long a group of pictures to keep: a dry spell loses it, as before
            return;
        }
        sinceKeyFrame.push_back({std::vector<uint8_t>(unit, unit + size), pts});
        sinceKeyFrameBytes += size_t(size);
    }
    // A key frame came out of the codec: what was sent before it is no longer a reference.
    void keyFrameShown(int64_t pts) {
        for (size_t i = 0; i < sinceKeyFrame.size(); ++i) {
            if (sinceKeyFrame[i].pts != pts)
                continue;
            for (size_t k = 0; k < i; ++k)
                sinceKeyFrameBytes -= sinceKeyFrame[k].data.size();
            sinceKeyFrame.erase(sinceKeyFrame.begin(), sinceKeyFrame.begin() + std::ptrdiff_t(i));
            return;
        }
    }
    void replaySinceKeyFrame() {
        if (sinceKeyFrame.empty())
            return;
        replaying = true;
        replayed.clear();
        for (const SentUnit& unit : sinceKeyFrame) {
            if (unit.pts != kNoPts)
                replayed.push_back(unit.pts);
            if (av_new_packet(avPacket.get(), int(unit.data.size())) < 0)
                break;
            memcpy(avPacket->data, unit.data.data(), unit.data.size());
            avPacket->pts = unit.pts == kNoPts ? AV_NOPTS_VALUE : unit.pts;
            avcodec_send_packet(context.get(), avPacket.get());
            av_packet_unref(avPacket.get());
            receiveFrames();
        }
        replaying = false;
    }

    void decodePacket(const Packet& packet);
    /// Holds pictures for reordering where the H.264 sequence does not say how deep they are reordered and the stream
    /// shows that they are: from a key frame that is no refresh (the pictures after it may refer to pictures before
    /// it), or from a picture whose decoding time stamp lies before its time stamp (pictures decoded after it come out
    /// first). A stream of refreshes alone (a still picture now and then) is shown as it comes.
    void holdUndeclaredReordering(const std::vector<uint8_t>& data, const Packet& packet) {
        const H264Opening opening = readOpening(data);
        if (opening.sequence)
            undeclaredReordering = !opening.declaresReordering;
        if (!undeclaredReordering || context->has_b_frames >= kUndeclaredH264ReorderDepth)
            return;
        const bool keyFrameNoRefresh = opening.sequence && opening.slice && !opening.refresh;
        const bool shownAfterLaterPictures =
            packet.pts != kNoPts && packet.dts != kNoPts && ptsDelta(uint64_t(packet.dts), uint64_t(packet.pts)) > 0;
        if (keyFrameNoRefresh || shownAfterLaterPictures)
            context->has_b_frames = kUndeclaredH264ReorderDepth; // libavcodec raises it further as it sees more
    }
    /// Whether `pts` lies before the media's first picture that the start settings name: decoded, never shown.
    bool beforeFirstShown(int64_t pts) const {
        return start.firstShownPts >= 0 && pts != kNoPts && ptsDelta(uint64_t(start.firstShownPts), uint64_t(pts)) < 0;
    }
    // `nextPts`, when known, is the time stamp of the frame that follows: it decides at once.
    void previewKeyFrame(AVCodecID id, const std::vector<uint8_t>& data, int64_t pts, int64_t nextPts);
    void previewFollowedBy(int64_t pts);
    void showPreview();
    void forgetPreview() {
        av_frame_unref(previewPicture.get());
        previewPicturePts = kNoPts;
    }
    /// Shows a decoded picture when the clock reaches it; a preview picture at once, as the clock's start.
    void present(AVFrame* picture, bool preview = false);
    void writeSink(AVFrame* picture);
    void receiveFrames();

    void drainDecoder() override {
        showPreview(); // nothing follows the key frame
        if (context) {
            unsigned errors = 0;
            sendFrames(
                context.get(), parser.get(), avPacket.get(), nullptr, 0, kNoPts, [this] { receiveFrames(); }, &errors,
                [this](const uint8_t* unit, int size, int64_t pts) { keepSent(unit, size, pts); });
            avcodec_send_packet(context.get(), nullptr);
            receiveFrames();
            avcodec_flush_buffers(context.get());
            // A drained parser starts from scratch, as after a flush.
            parser.reset(av_parser_init(currentId));
            replaySinceKeyFrame();
        }
        reportUnderflow();
    }

    // A pause in the input is no end: the pictures held for reordering wait for the frames that come before them.
    void reportUnderflow() override {
        showPreview(); // a channel that paused after its key frame shows it
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            ++status.numUnderflows;
        }
        notify(&NEXUS_VideoDecoderSettings::fifoEmpty);
    }

    void flushDecoder() override {
        previewPts = kNoPts;
        forgetPreview();
        previewGivenUp = false;
        forgetSent();
        if (context) {
            avcodec_flush_buffers(context.get());
            if (parser)
                parser.reset(av_parser_init(currentId));
        }
    }
};

void NEXUS_VideoDecoder::decodePacket(const Packet& packet) {
    if (consumeWithoutDecoding())
        return;
    const bool hidden = beforeFirstShown(packet.pts);
    if (!hidden)
        seedClock(packet.pts);
    if (packet.pts != kNoPts && !firstPtsSeen) {
        firstPtsSeen = true;
        notify(&NEXUS_VideoDecoderSettings::firstPts);
    }
    AVCodecID id = codecId(start.codec);
    std::vector<uint8_t> data = packet.data;
    bool setUpChanged = false;
    unwrapVideo(&id, data, extradata, &setUpChanged);
    if (setUpChanged) {
        context.reset(); // reopen with the new set-up data
        forgetSent();
    }
    if (data.empty() || !ensureCodec(id))
        return;
    if (id == AV_CODEC_ID_H264)
        holdUndeclaredReordering(data, packet);
    if (!firstPresented && packet.pts != kNoPts && !hidden)
        previewKeyFrame(id, data, packet.pts, packet.nextPts);
    unsigned errors = 0;
    sendFrames(
        context.get(), parser.get(), avPacket.get(), data.data(), data.size(), packet.pts, [this] { receiveFrames(); },
        &errors,
        [this](const uint8_t* unit, int size, int64_t pts) {
            playOutBeforeNewSize();
            keepSent(unit, size, pts);
        });
    if (errors) {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.numDecodeErrors += errors;
    }
}

void NEXUS_VideoDecoder::previewFollowedBy(int64_t pts) {
    if (previewPicturePts == kNoPts || pts == kNoPts || pts == previewPicturePts)
        return;
    if (ptsDelta(uint64_t(previewPicturePts), uint64_t(pts)) < 0) {
        forgetPreview(); // a leading picture: shown before the key frame, by the main decoder
        previewGivenUp = true;
    } else {
        showPreview();
    }
}

void NEXUS_VideoDecoder::previewKeyFrame(AVCodecID id, const std::vector<uint8_t>& data, int64_t pts, int64_t nextPts) {
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_MPEG2VIDEO && id != AV_CODEC_ID_HEVC)
        return;
    if (previewPicturePts != kNoPts) {
        previewFollowedBy(pts);
        return;
    }
    if (previewGivenUp)
        return;
    if (!previewContext) {
        previewContext = openCodec(id, extradata, true);
        if (!previewContext)
            return;
    }
    if (av_new_packet(avPacket.get(), int(data.size())) < 0)
        return;
    memcpy(avPacket->data, data.data(), data.size());
    avPacket->pts = pts;
    const int sent = avcodec_send_packet(previewContext.get(), avPacket.get());
    av_packet_unref(avPacket.get());
    if (sent < 0)
        return;
    // Each access unit alone, drained at once: the decoder holds nothing back for reordering.
    avcodec_send_packet(previewContext.get(), nullptr);
    while (avcodec_receive_frame(previewContext.get(), frame.get()) == 0) {
        const bool key = frame->key_frame && frame->pict_type == AV_PICTURE_TYPE_I;
        if (key && !firstPresented && frame->best_effort_timestamp == pts) {
            av_frame_ref(previewPicture.get(), frame.get());
            previewPicturePts = pts;
        }
        av_frame_unref(frame.get());
    }
    avcodec_flush_buffers(previewContext.get());
    previewFollowedBy(nextPts);
}

void NEXUS_VideoDecoder::showPreview() {
    if (previewPicturePts == kNoPts)
        return;
    present(previewPicture.get(), true);
    previewPts = previewPicturePts;
    forgetPreview();
    previewContext.reset();
}

void NEXUS_VideoDecoder::receiveFrames() {
    while (!stopping()) {
        const int r = avcodec_receive_frame(context.get(), frame.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return;
        if (r < 0) {
            {
                std::lock_guard<std::mutex> lock(statusMutex);
                ++status.numDecodeErrors;
            }
            notify(&NEXUS_VideoDecoderSettings::decodeError);
            return;
        }
        const int64_t pts = frame->best_effort_timestamp == AV_NOPTS_VALUE ? kNoPts : frame->best_effort_timestamp;
        if (replaying) {
            av_frame_unref(frame.get()); // decoded again only to be a reference
            continue;
        }
        if (frame->key_frame && pts != kNoPts)
            keyFrameShown(pts);
        if (pts != kNoPts && std::find(replayed.begin(), replayed.end(), pts) != replayed.end()) {
            av_frame_unref(frame.get()); // held back by the codec at the replay, and shown before it
            continue;
        }
        replayed.clear();
        if (previewPts != kNoPts && frame->best_effort_timestamp == previewPts) {
            previewPts = kNoPts; // the picture the preview showed already
        } else {
            present(frame.get());
        }
        av_frame_unref(frame.get());
    }
}

void NEXUS_VideoDecoder::present(AVFrame* picture, bool preview) {
    int64_t pts = picture->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = kNoPts;
    if (!preview) {
        forgetPreview(); // the main decoder came first
        previewContext.reset();
    }

    {
        std::lock_guard<std::mutex> lock(statusMutex);
        ++status.numDecoded;
        if (beforeFirstShown(pts)) {
            ++status.numDecodeDrops; // a reference of the pictures after the media's start, as a box drops it
            return;
        }
    }
    if (preview) {
        seedClock(pts);
        presentedAt(pts);
    } else if (!waitForPresentation(pts)) {
        std::lock_guard<std::mutex> lock(statusMutex);
        ++status.numDecodeDrops;
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        changed = status.sourceWidth != unsigned(picture->width) || status.sourceHeight != unsigned(picture->height);
        status.sourceWidth = unsigned(picture->width);
        status.sourceHeight = unsigned(picture->height);
        status.frameRate = frameRateOf(context->framerate);
        ++status.numDisplayed;
        if (pts != kNoPts) {
            status.pts = uint32_t(pts);
            status.ptsValid = true;
        }
        stream.valid = true;
        stream.sourceHorizontalSize = stream.displayHorizontalSize = unsigned(picture->width);
        stream.sourceVerticalSize = stream.displayVerticalSize = unsigned(picture->height);
        stream.codedSourceHorizontalSize = unsigned(context->coded_width);
        stream.codedSourceVerticalSize = unsigned(context->coded_height);
        stream.sampleAspectRatioX = uint16_t(picture->sample_aspect_ratio.num);
        stream.sampleAspectRatioY = uint16_t(picture->sample_aspect_ratio.den);
        stream.frameRate = status.frameRate;
        stream.frameProgressive = !picture->interlaced_frame;
        av_frame_unref(lastPicture.get());
        av_frame_ref(lastPicture.get(), picture);
    }
    ++g_picturesPresented;
    writeSink(picture);
    if (changed)
        notify(&NEXUS_VideoDecoderSettings::sourceChanged);
    if (!firstPresented) {
        firstPresented = true;
        notify(&NEXUS_VideoDecoderSettings::firstPtsPassed);
    }
}

void NEXUS_VideoDecoder::writeSink(AVFrame* picture) {
    if (!sink || sinkType == NexusSim_VideoSink_eNone)
        return;
    const auto format = AVPixelFormat(picture->format);
    const int size = av_image_get_buffer_size(format, picture->width, picture->height, 1);
    if (size <= 0)
        return;
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, picture->data, picture->linesize, format, picture->width,
                            picture->height, 1);
    if (sinkType == NexusSim_VideoSink_eMd5) {
        uint8_t digest[16];
        av_md5_sum(digest, packed.data(), size);
        char hex[33];
        for (int i = 0; i < 16; ++i)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        const long long pts = picture->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : picture->best_effort_timestamp;
        fprintf(sink, "0, %10lld, %10lld, %8d, %8d, %s\n", pts, pts, 1, size, hex);
    } else {
        const char* colourspace = y4mColourspace(format);
        if (!colourspace) {
            // Formats Y4M has no name for are written as 4:2:0.
            colourspace = "420jpeg";
            packed = toYuv420(picture);
        }
        if (!y4mHeaderWritten) {
            y4mHeaderWritten = true;
            const AVRational rate = context->framerate.num > 0 ? context->framerate : AVRational{25, 1};
            fprintf(sink, "YUV4MPEG2 W%d H%d F%d:%d Ip A%d:%d C%s\n", picture->width, picture->height, rate.num,
                    rate.den, std::max(picture->sample_aspect_ratio.num, 0),
                    std::max(picture->sample_aspect_ratio.den, 0), colourspace);
        }
        fprintf(sink, "FRAME\n");
        fwrite(packed.data(), 1, packed.size(), sink);
    }
    fflush(sink);
}

namespace {

std::mutex g_registryMutex;
NEXUS_VideoDecoder* g_decoder = nullptr;

} // namespace

namespace nexus {

bool lastPicture(NEXUS_VideoDecoder* decoder, uint32_t* pixels, unsigned width, unsigned height, unsigned pitch) {
    std::lock_guard<std::mutex> registry(g_registryMutex);
    if (!decoder || decoder != g_decoder)
        return false;
    std::lock_guard<std::mutex> lock(decoder->statusMutex);
    AVFrame* f = decoder->lastPicture.get();
    if (!f->data[0] || !width || !height)
        return false;
    SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), int(width), int(height),
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return false;
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(pixels), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(pitch), 0, 0, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    sws_freeContext(sws);
    return true;
}

void closeAllDecoders() {
    NEXUS_VideoDecoder* decoder = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        decoder = g_decoder;
    }
    if (decoder)
        NEXUS_VideoDecoder_Close(decoder);
    closeAllAudioDecoders();
}

} // namespace nexus

extern "C" {

NEXUS_VideoDecoderHandle NEXUS_VideoDecoder_Open(unsigned index, const void*) {
    if (enter("NEXUS_VideoDecoder_Open") || !NexusSim_IsPlatformUp() || index != 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (g_decoder)
        return nullptr;
    g_decoder = new NEXUS_VideoDecoder;
    g_picturesPresented = 0; // counted per opened decoder
    g_decoder->trick.rate = NEXUS_NORMAL_DECODE_RATE;
    g_decoder->trick.tsmEnabled = NEXUS_TsmMode_eEnabled;
    return g_decoder;
}

void NEXUS_VideoDecoder_Close(NEXUS_VideoDecoderHandle decoder) {
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        if (!decoder || decoder != g_decoder)
            return;
        g_decoder = nullptr;
    }
    NEXUS_VideoDecoder_Stop(decoder);
    NEXUS_VideoInput_Shutdown(&decoder->connector);
    sim().callbacks.cancel(decoder);
    delete decoder;
}

void NEXUS_VideoDecoder_GetSettings(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoDecoderSettings* settings) {
    readSettings(decoder, settings);
}

NEXUS_Error NEXUS_VideoDecoder_SetSettings(NEXUS_VideoDecoderHandle decoder,
                                           const NEXUS_VideoDecoderSettings* settings) {
    return storeSettings("NEXUS_VideoDecoder_SetSettings", decoder, settings);
}

void NEXUS_VideoDecoder_GetDefaultStartSettings(NEXUS_VideoDecoderStartSettings* settings) {
    *settings = NEXUS_VideoDecoderStartSettings{};
    settings->firstShownPts = kNoPts;
}

NEXUS_Error NEXUS_VideoDecoder_Start(NEXUS_VideoDecoderHandle decoder,
                                     const NEXUS_VideoDecoderStartSettings* settings) {
    if (NEXUS_Error e = enter("NEXUS_VideoDecoder_Start"))
        return e;
    if (!decoder || !settings || !settings->pidChannel)
        return NEXUS_INVALID_PARAMETER;
    if (codecId(settings->codec) == AV_CODEC_ID_NONE || !avcodec_find_decoder(codecId(settings->codec)))
        return NEXUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        if (decoder->started)
            return NEXUS_NOT_AVAILABLE;
        decoder->started = true;
        decoder->start = *settings;
    }
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        decoder->sinkType = g_sinkType;
        decoder->sink = g_sinkType != NexusSim_VideoSink_eNone && !g_sinkPath.empty()
                            ? fopen(g_sinkPath.c_str(), g_sinkFresh ? "wb" : "ab")
                            : nullptr;
        // A restart goes on with the same file: one header at its start.
        decoder->y4mHeaderWritten = decoder->sink && !g_sinkFresh;
        if (decoder->sink)
            g_sinkFresh = false;
    }
    decoder->context.reset();
    decoder->extradata.clear();
    decoder->firstPtsSeen = decoder->firstPresented = false;
    decoder->undeclaredReordering = false;
    decoder->previewContext.reset();
    decoder->previewPts = kNoPts;
    decoder->forgetPreview();
    decoder->previewGivenUp = false;
    {
        std::lock_guard<std::mutex> lock(decoder->statusMutex);
        decoder->status.started = true;
    }
    decoder->startCore(settings->pidChannel, settings->stcChannel);
    return NEXUS_SUCCESS;
}

void NEXUS_VideoDecoder_Stop(NEXUS_VideoDecoderHandle decoder) {
    if (!decoder)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(sim().mutex);
        if (!decoder->started)
            return;
        decoder->started = false;
    }
    decoder->stopCore();
    if (decoder->sink) {
        fclose(decoder->sink);
        decoder->sink = nullptr;
    }
    std::lock_guard<std::mutex> lock(decoder->statusMutex);
    decoder->status.started = false;
}

void NEXUS_VideoDecoder_Flush(NEXUS_VideoDecoderHandle decoder) {
    if (decoder && decoder->running())
        decoder->flushQueue();
}

NEXUS_Error NEXUS_VideoDecoder_GetStatus(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoDecoderStatus* status) {
    if (NEXUS_Error e = enter("NEXUS_VideoDecoder_GetStatus"))
        return e;
    if (!decoder || !status)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(decoder->statusMutex);
    *status = decoder->status;
    status->fifoDepth = unsigned(decoder->queuedBytes());
    status->fifoSize = 4 * 1024 * 1024;
    return NEXUS_SUCCESS;
}

NEXUS_VideoInputHandle NEXUS_VideoDecoder_GetConnector(NEXUS_VideoDecoderHandle decoder) {
    return decoder ? &decoder->connector : nullptr;
}

NEXUS_Error NEXUS_VideoDecoder_IsCodecSupported(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoCodec codec,
                                                bool* supported) {
    if (!decoder || !supported)
        return NEXUS_INVALID_PARAMETER;
    const AVCodecID id = codecId(codec);
    *supported = id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
    return NEXUS_SUCCESS;
}

void NEXUS_VideoDecoder_GetTrickState(NEXUS_VideoDecoderHandle decoder, NEXUS_VideoDecoderTrickState* state) {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    *state = decoder ? decoder->trick : NEXUS_VideoDecoderTrickState{};
}

NEXUS_Error NEXUS_VideoDecoder_SetTrickState(NEXUS_VideoDecoderHandle decoder,
                                             const NEXUS_VideoDecoderTrickState* state) {
    if (NEXUS_Error e = enter("NEXUS_VideoDecoder_SetTrickState"))
        return e;
    if (!decoder || !state || state->decodeMode >= NEXUS_VideoDecoderDecodeMode_eMax)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    decoder->trick = *state;
    return NEXUS_SUCCESS;
}

void NEXUS_VideoDecoder_GetExtendedSettings(NEXUS_VideoDecoderHandle decoder,
                                            NEXUS_VideoDecoderExtendedSettings* settings) {
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    *settings = decoder ? decoder->extended : NEXUS_VideoDecoderExtendedSettings{};
}

NEXUS_Error NEXUS_VideoDecoder_SetExtendedSettings(NEXUS_VideoDecoderHandle decoder,
                                                   const NEXUS_VideoDecoderExtendedSettings* settings) {
    if (!decoder || !settings)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(sim().mutex);
    decoder->extended = *settings;
    return NEXUS_SUCCESS;
}

NEXUS_Error NEXUS_VideoDecoder_GetStreamInformation(NEXUS_VideoDecoderHandle decoder,
                                                    NEXUS_VideoDecoderStreamInformation* information) {
    if (!decoder || !information)
        return NEXUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(decoder->statusMutex);
    *information = decoder->stream;
    return NEXUS_SUCCESS;
}

void NexusSim_SetVideoSink(NexusSim_VideoSink sink, const char* path) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sinkType = sink;
    g_sinkPath = path ? path : "";
    g_sinkFresh = true;
}

unsigned NexusSim_PicturesPresented(void) {
    return g_picturesPresented.load();
}

} // extern "C"
