// Sizes and counts in a stream are bounded before anything is allocated or followed.

#include "mp4/linearreader.h"
#include "mp4/movie.h"
#include "mp4fixtures.h"

#include <QtEndian>
#include <gtest/gtest.h>

using namespace Mp4Testing;

namespace {

// The offset of the first box of `type` inside `bytes` from `from` on, found by its type text.
int findBox(const QByteArray& bytes, const char* type, int from = 0) {
    const int at = bytes.indexOf(type, from);
    return at < 4 ? -1 : at - 4;
}

void putU32(QByteArray& bytes, int at, quint32 value) {
    qToBigEndian(value, bytes.data() + at);
}

struct Outcome {
    int samples = 0;
    AP4_Result end = AP4_SUCCESS;
};

// Reads the video track of a fragmented file to its first failure.
Outcome readVideo(const QByteArray& file) {
    Outcome outcome;
    AP4_MemoryByteStream* stream =
        new AP4_MemoryByteStream(reinterpret_cast<const AP4_UI08*>(file.constData()), AP4_Size(file.size()));
    {
        AP4_File parsed(*stream, AP4_DefaultAtomFactory::Instance, true);
        AP4_Movie* movie = parsed.GetMovie();
        EXPECT_NE(movie, nullptr);
        if (movie) {
            AP4_Track* video = movie->GetTrack(AP4_Track::TYPE_VIDEO);
            AP4_LinearReader reader(*movie, stream, 16 * 1024 * 1024);
            reader.EnableTrack(video->GetId());
            AP4_Sample sample;
            AP4_DataBuffer data;
            // A reader that loops would pass this bound: the file has 50 pictures.
            for (int i = 0; i < 1000; ++i) {
                outcome.end = reader.ReadNextSample(video->GetId(), sample, data);
                if (AP4_FAILED(outcome.end)) {
                    break;
                }
                ++outcome.samples;
            }
        }
    }
    stream->Release();
    return outcome;
}

} // namespace

TEST(Mp4Bounds, ClaimsBeyondTheDataAreRefused) {
    const QString path = makeFile("fragmented");
    ASSERT_FALSE(path.isEmpty());
    const QByteArray file = Kestrel::TestSupport::readFile(path);
    const int moof = findBox(file, "moof");
    const int trun = findBox(file, "trun", moof);
    const int mdat = findBox(file, "mdat", moof);
    ASSERT_GT(moof, 0);
    ASSERT_GT(trun, moof);
    ASSERT_GT(mdat, trun);
    const int firstFragmentSamples = 12;
    ASSERT_EQ(readVideo(file).samples, 50);

    struct Row {
        const char* name;
        int offset;
        quint32 value;
        int samples;
        AP4_Result end;
    } rows[] = {
        {"a run claiming more samples than its box holds", trun + 12, 0x00FFFFFF, 0, AP4_ERROR_INVALID_FORMAT},
        {"a fragment box beyond the buffered-box limit", moof, 0x7FFFFFF0, 0, AP4_ERROR_INVALID_FORMAT},
        {"a child larger than its parent", moof + 8, 0x00100000, 0, AP4_ERROR_INVALID_FORMAT},
        // The first sample's size follows the run's version, count, data offset and first-sample flags.
        // Its data is never read: the rest of its fragment is passed over, and the fragments after it are read.
        {"a sample beyond the sample limit", trun + 24, 0x7FFFFFFF, 50 - firstFragmentSamples, AP4_ERROR_EOS},
        {"media data running to the end: no position 0 afterwards", mdat, 0, firstFragmentSamples, AP4_ERROR_EOS},
    };
    for (const Row& row : rows) {
        QByteArray bad = file;
        putU32(bad, row.offset, row.value);
        const Outcome outcome = readVideo(bad);
        EXPECT_EQ(outcome.samples, row.samples) << row.name;
        EXPECT_EQ(outcome.end, row.end) << row.name;
    }

    // Cut short inside a media data box: what is there is read, then the end.
    const Outcome cut = readVideo(file.left(findBox(file, "mdat", findBox(file, "moof", mdat)) + 100));
    EXPECT_GE(cut.samples, firstFragmentSamples);
    EXPECT_LT(cut.samples, 50);
    EXPECT_EQ(cut.end, AP4_ERROR_EOS);
}
