/*
 * Checks the MP4 parser and its sample readers by setting each sample they give against the
 * packets ffprobe lists for the same file. The open() helper parses the movie box and notes where
 * the stream stands after it; a test then picks a track and wraps it in a reader, over
 * AP4_LinearReader for fragments or over the track itself for a plain file. expectSamplesMatch
 * drains that reader. Fragment readers share one stream and its position, so rewind() has to come
 * before each new one.
 */
#include "mp4/linearreader.h"
#include "mp4/movie.h"
#include "mp4/samplereader.h"
#include "mp4fixtures.h"

#include <gtest/gtest.h>

using namespace Mp4Testing;

namespace {

struct Opened {
    AP4_MemoryByteStream* stream = nullptr;
    std::unique_ptr<AP4_File> file;
    AP4_Position afterMovie = 0;
    // Puts the stream where fragments start, as a new reader expects it.
    void rewind() { stream->Seek(afterMovie); }
    // Members are destroyed only after this body has run, so the file is reset by hand: it was
    // built on the stream and has to go before the stream is released. The stream is null if
    // open() stopped at an empty path.
    ~Opened() {
        file.reset();
        if (stream) {
            stream->Release();
        }
    }
};

void open(Opened& opened, const QString& path) {
    ASSERT_FALSE(path.isEmpty());
    opened.stream = openFile(path);
    opened.file = std::make_unique<AP4_File>(*opened.stream, AP4_DefaultAtomFactory::Instance, true);
    ASSERT_NE(opened.file->GetMovie(), nullptr);
    // Taken before any reader moves the stream, since rewind() relies on it.
    opened.stream->Tell(opened.afterMovie);
}

// Every sample the reader gives, against ffprobe's packets of the same stream. Times are compared from the first
// sample on: ffprobe applies a plain file's edit list, the reader gives media time.
void expectSamplesMatch(SampleReader& reader, const QList<Packet>& expected, const char* what) {
    AP4_Sample sample;
    AP4_DataBuffer data;
    int index = 0;
    int newFragments = 0;
    qint64 origin = 0;
    AP4_Result result;
    // AP4_NEW_FRAGMENT counts as a success, so a sample that opens a fragment is compared like the
    // others.
    while (AP4_SUCCEEDED(result = reader.ReadSample(sample, data))) {
        ASSERT_LT(index, expected.size()) << what;
        newFragments += result == AP4_NEW_FRAGMENT;
        if (index == 0) {
            // With a first sample at 0 and ffprobe's first at -1024, origin is 1024, and a sample
            // at 512 is compared as -512. Signed arithmetic is needed because such differences
            // fall below zero.
            origin = qint64(sample.GetDts()) - expected[0].dts;
        }
        EXPECT_EQ(qint64(sample.GetDts()) - origin, expected[index].dts) << what << " sample " << index;
        EXPECT_EQ(qint64(data.GetDataSize()), expected[index].size) << what << " sample " << index;
        EXPECT_EQ(sample.IsSync(), expected[index].key) << what << " sample " << index;
        ++index;
    }
    // Any error ends the loop, so the result must be the end of the stream and not a failed read.
    EXPECT_EQ(result, AP4_ERROR_EOS) << what;
    EXPECT_EQ(index, expected.size()) << what;
    if (reader.GetFragment()) {
        EXPECT_GT(newFragments, 1) << what << ": a fragment per key frame";
    }
}

} // namespace

TEST(Mp4File, FragmentedAndPlainFilesGiveFfprobesSamples) {
    for (const char* container : {"fragmented", "plain"}) {
        SCOPED_TRACE(container);
        const QString path = makeFile(container);
        Opened opened;
        open(opened, path);
        AP4_Movie* movie = opened.file->GetMovie();
        EXPECT_EQ(movie->HasFragments(), QString(container) == "fragmented");

        AP4_Track* video = movie->GetTrack(AP4_Track::TYPE_VIDEO);
        AP4_Track* audio = movie->GetTrack(AP4_Track::TYPE_AUDIO);
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(video->GetSampleDescription(0));
        ASSERT_NE(avc, nullptr);
        EXPECT_EQ(avc->GetNaluLengthSize(), 4u);
        EXPECT_EQ(avc->GetSequenceParameters().size(), 1u);
        EXPECT_EQ(avc->GetPictureParameters().size(), 1u);
        EXPECT_EQ(avc->GetWidth(), 176);
        auto* aac = dynamic_cast<AP4_MpegAudioSampleDescription*>(audio->GetSampleDescription(0));
        ASSERT_NE(aac, nullptr);
        EXPECT_EQ(aac->GetMpeg4AudioObjectType(), 2);
        EXPECT_EQ(video->GetSampleDescription(1), nullptr);

        for (AP4_Track* track : {video, audio}) {
            std::unique_ptr<SampleReader> reader;
            // The video pass leaves the stream at its end; without this the audio reader would
            // find no fragments.
            opened.rewind();
            if (movie->HasFragments()) {
                auto* linear = new AP4_LinearReader(*movie, opened.stream, 16 * 1024 * 1024);
                ASSERT_EQ(linear->EnableTrack(track->GetId()), AP4_SUCCESS);
                // Enabling a track twice is harmless, while an id the movie doesn't have is
                // refused.
                EXPECT_EQ(linear->EnableTrack(track->GetId()), AP4_SUCCESS);
                EXPECT_EQ(linear->EnableTrack(999), AP4_ERROR_NO_SUCH_ITEM);
                reader = std::make_unique<FragmentedSampleReader>(linear, track->GetId());
                EXPECT_EQ(reader->SetTrick(AP4_LinearReader::TRICK_MODE_NONE), AP4_SUCCESS);
            } else {
                reader = std::make_unique<TrackSampleReader>(track);
                EXPECT_EQ(reader->SetTrick(AP4_LinearReader::TRICK_MODE_FORWARD), AP4_ERROR_NOT_SUPPORTED);
            }
            expectSamplesMatch(*reader, probePackets(path, track == video ? "v:0" : "a:0"),
                               track == video ? "video" : "audio");
            if (!movie->HasFragments()) {
                // After the last sample the index stands one past it, which equals the count.
                EXPECT_EQ(reader->GetSampleIndex(), track->GetSampleCount());
            }
        }
    }
}

TEST(Mp4File, HevcConfigurationAndTrickPlayGiveOnlyKeyFrames) {
    const QString path = makeFile("fragmented", "libx265");
    Opened opened;
    open(opened, path);
    AP4_Movie* movie = opened.file->GetMovie();
    AP4_Track* video = movie->GetTrack(AP4_Track::TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    auto* hevc = dynamic_cast<AP4_HevcSampleDescription*>(video->GetSampleDescription(0));
    ASSERT_NE(hevc, nullptr);
    EXPECT_EQ(hevc->GetFormat(), AP4_ATOM_TYPE('h', 'v', 'c', '1'));

    QList<Packet> keys;
    for (const Packet& packet : probePackets(path, "v:0")) {
        if (packet.key) {
            keys.append(packet);
        }
    }
    // The match below wants more than one new fragment, so a single key frame would not do.
    ASSERT_GE(keys.size(), 3);
    auto* linear = new AP4_LinearReader(*movie, opened.stream, 16 * 1024 * 1024);
    ASSERT_EQ(linear->EnableTrack(video->GetId()), AP4_SUCCESS);
    FragmentedSampleReader trick(linear, video->GetId());
    trick.SetTrick(AP4_LinearReader::TRICK_MODE_FORWARD);
    EXPECT_EQ(trick.GetFirstSamplePTS(), 0u) << "nothing read yet";
    EXPECT_EQ(trick.GetFragment(), nullptr);
    expectSamplesMatch(trick, keys, "key frames");
    // The reader gives a presentation time and ffprobe's value is a decoding time, so this holds
    // only where the first key frame has both equal.
    EXPECT_EQ(qint64(trick.GetFirstSamplePTS()), keys[0].dts);
}
