/*
 * Checks the values and lookups that describe tracks: codec numbers against their class, text and
 * FFmpeg id, the state of a fresh TrackInfo, the searches of TracksInfoMap, and the names of
 * player states and events. The codec tables spell out raw numbers instead of enumerators, so
 * renumbering an enumerator fails here even where the library still agrees with itself. The tests
 * share no state and need neither a player nor media.
 */
#include "injectors/codecinfo.h"
#include "kestrel/codectype.h"
#include "kestrel/playertypes.h"
#include "kestrel/trackinfo.h"

#include <gtest/gtest.h>

using namespace Kestrel;

// Class and text are independent: 0x1007 has no text of its own but is still audio by its range,
// while 0x4000 has a text and yet belongs to no class.
TEST(CodecType, ClassFollowsTheRangeAndTextsAreStable) {
    struct Row {
        int value;
        CodecClass cls;
        const char* text;
    } rows[] = {
        {0x1002, CodecClass_Audio, "ISO/IEC 13818-7 audio with ADTS transport syntax (AAC)"},
        {0x100B, CodecClass_Audio, "ISO/IEC 11172-3/13818-3 audio (MP3)"},
        {0x1007, CodecClass_Audio, "???"},
        {0x2003, CodecClass_Video, "H.264/14496-10 video (MPEG-4/AVC)"},
        {0x200C, CodecClass_Video, "H.265/HEVC"},
        {0x3000, CodecClass_Subtitles, "DVB subtitles"},
        {0x3007, CodecClass_Subtitles, "WebVTT subtitles"},
        {0x3008, CodecClass_Subtitles, "DVD subtitles"},
        {0x4000, CodecClass_Unknown, "DVB Teletext"},
        {0, CodecClass_Unknown, "???"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(codecClass(CodecType(row.value)), row.cls);
        EXPECT_STREQ(codecTypeToString(CodecType(row.value)), row.text);
    }
}

TEST(TrackInfo, DefaultIsNoTrack) {
    TrackInfo track;
    EXPECT_EQ(track.pid, 0xFFFF);
    EXPECT_EQ(track.codecType, CodecType_None);
    EXPECT_EQ(track.bitrate, 0);
    EXPECT_TRUE(track.isIndexed());
    EXPECT_FALSE(track.isAudio() || track.isVideo() || track.isSubtitles() || track.isExternalResource());
}

TEST(TracksInfoMap, GeneratesAPidThatIsNotInUse) {
    // The rows pin the order of the search. One above the highest key comes first (7 gives 8);
    // 0xFFFF is never handed out, as it is the pid of a default track, so with 0xFFFE taken the
    // result is one below the lowest (10 gives 9). With 0 taken as well, the first gap counts: 0,
    // 1, 2, 5 gives 3.
    struct Row {
        const char* name;
        QList<quint16> keys;
        quint16 expected;
    } rows[] = {
        {"empty", {}, 0},
        {"after the highest", {0, 3, 7}, 8},
        {"below the lowest when the top is taken", {10, 0xFFFE}, 9},
        {"a gap when both ends are taken", {0, 1, 2, 5, 0xFFFE}, 3},
        {"a gap when 0xFFFF is used", {0, 0xFFFF}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TracksInfoMap map;
        // The tracks keep their default pid, so the expected results depend on the map's keys and
        // not on the pid inside each track.
        for (quint16 key : row.keys)
            map.insert(key, TrackInfo());
        const quint16 pid = map.generateUniquePID();
        EXPECT_EQ(pid, row.expected);
        EXPECT_TRUE(row.keys.isEmpty() || !map.contains(pid));
    }
}

TEST(TracksInfoMap, FindsExternalResourcesOnlyByANonEmptyName) {
    TracksInfoMap map;
    TrackInfo main;
    main.pid = 1;
    TrackInfo external;
    external.pid = 2;
    external.externalResource = "file:///media/film.en.srt";
    map.insert(main.pid, main);
    map.insert(external.pid, external);
    EXPECT_TRUE(map.containsExternalResource("file:///media/film.en.srt"));
    EXPECT_FALSE(map.containsExternalResource("file:///media/film.de.srt"));
    // The main track's own resource name is empty, so a plain comparison would match it and report
    // an external resource that is not there.
    EXPECT_FALSE(map.containsExternalResource(QString()));
}

TEST(CodecInfo, MapsTheDemultiplexerCodecs) {
    // Two ids may share one type, as SUBRIP and SRT do with 0x3001, so the mapping cannot be
    // reversed exactly for every id. A codec without a counterpart, here Theora, gives 0.
    struct Row {
        AVCodecID id;
        int type;
    } rows[] = {
        {AV_CODEC_ID_H264, 0x2003},       {AV_CODEC_ID_MPEG4, 0x2002},    {AV_CODEC_ID_MPEG2VIDEO, 0x2001},
        {AV_CODEC_ID_MPEG1VIDEO, 0x2000}, {AV_CODEC_ID_VC1, 0x2004},      {AV_CODEC_ID_FLV1, 0x2007},
        {AV_CODEC_ID_HEVC, 0x200C},       {AV_CODEC_ID_MP3, 0x100B},      {AV_CODEC_ID_FLAC, 0x100C},
        {AV_CODEC_ID_DTS, 0x1006},        {AV_CODEC_ID_AAC_LATM, 0x1003}, {AV_CODEC_ID_WMAPRO, 0x1009},
        {AV_CODEC_ID_PCM_S16LE, 0x100E},  {AV_CODEC_ID_SUBRIP, 0x3001},   {AV_CODEC_ID_SRT, 0x3001},
        {AV_CODEC_ID_ASS, 0x3002},        {AV_CODEC_ID_SSA, 0x3002},      {AV_CODEC_ID_DVB_SUBTITLE, 0x3000},
        {AV_CODEC_ID_THEORA, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(avcodec_get_name(row.id));
        EXPECT_EQ(CodecInfo::ffmpegCodecToKestrelCodec(row.id), row.type);
    }
    EXPECT_EQ(CodecInfo::ffmpegCodecNameToKestrelCodec("ac3"), CodecType_Audio_AC3);
    EXPECT_EQ(CodecInfo::kestrelCodecToFfmpegCodec(CodecType_Subtitles_DVB), AV_CODEC_ID_DVB_SUBTITLE);
}

TEST(PlayerTypes, NamesOfStatesAndEvents) {
    EXPECT_STREQ(PlayerTypes::stateName(PlayerTypes::Positioning), "Positioning");
    // A number without a name still yields a printable text, not null.
    EXPECT_STREQ(PlayerTypes::stateName(7), "Unknown");
    EXPECT_STREQ(PlayerTypes::eventName(PlayerTypes::Event_TeletextPageUpdated), "TeletextPageUpdated");
    EXPECT_STREQ(PlayerTypes::eventName(PlayerTypes::Event_DecodingStarted), "DecodingStarted");
    EXPECT_STREQ(PlayerTypes::eventName(21), "Unknown");
}
