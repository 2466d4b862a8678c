// An audio track chosen during play is heard on every path: three tracks told apart by their tones, a switch after
// the start, and the sound that comes out measured by its pitch and its length.

#include "core/crc32.h"
#include "hls/nginxserver.h"
#include "kestrel/player.h"
#include "platform/nexusplatform.h"
#include "support/media.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace Kestrel::PlayerTypes;
using namespace std::chrono_literals;
namespace Support = Kestrel::TestSupport;

namespace {

constexpr int kSeconds = 12;
constexpr int kSampleRate = 48000;
constexpr int kWavHeaderBytes = 44;
constexpr int kStereoFrameBytes = 4;
constexpr int kWindowFrames = kSampleRate / 10; // 100 ms

struct Tone {
    const char* language;
    double hertz;
};
const Tone kTones[] = {{"eng", 440}, {"fra", 880}, {"deu", 1320}};

enum Path { TsFile, Mp4File, MkvFile, TsHttp, Hls, Dash };
const char* const kPathNames[] = {"TsFile", "Mp4File", "MkvFile", "TsHttp", "Hls", "Dash"};

std::string rowName(const ::testing::TestParamInfo<Path>& info) {
    return kPathNames[info.param];
}

QString containerOf(Path path) {
    switch (path) {
    case Mp4File:
    case Dash:
        return QStringLiteral("mp4");
    case MkvFile:
        return QStringLiteral("matroska");
    default:
        return QStringLiteral("mpegts");
    }
}

/// ffmpeg's options for `seconds` of pictures with three sound tracks in AAC, the tones `order` (indexes into kTones)
/// each named by its language.
QStringList threeTones(const QVector<int>& order, int seconds) {
    QStringList args = Support::ffmpegQuiet();
    args << "-f"
         << "lavfi"
         << "-i" << QStringLiteral("testsrc=size=160x90:rate=25:duration=%1").arg(seconds);
    for (int t : order)
        args << "-f"
             << "lavfi"
             << "-i" << QStringLiteral("sine=f=%1:r=%2:d=%3").arg(kTones[t].hertz).arg(kSampleRate).arg(seconds);
    args << "-map"
         << "0:v"
         << "-map"
         << "1:a"
         << "-map"
         << "2:a"
         << "-map"
         << "3:a";
    for (int i = 0; i < 3; ++i)
        args << QStringLiteral("-metadata:s:a:%1").arg(i)
             << QStringLiteral("language=%1").arg(kTones[order[i]].language);
    return args << Support::h264KeyFrameEachSecond() << "-c:a"
                << "aac"
                << "-b:a"
                << "96k";
}

/// Pictures with three sound tracks, one tone each, in the container of `path`.
QString clip(Path path) {
    const QStringList args = threeTones({0, 1, 2}, kSeconds) << "-f" << containerOf(path);
    return Support::makeMedia(QStringLiteral("audioswitch-%1").arg(containerOf(path)), args);
}

/// Strength of `hertz` in one window of mono samples (the Goertzel filter).
double strength(const std::vector<double>& samples, size_t from, size_t count, double hertz) {
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hertz / kSampleRate);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

/// The tone (index into kTones) of each 100 ms of the sound written to `wav`; -1 for a window without sound.
QVector<int> tonesOf(const QString& wav) {
    const QByteArray bytes = Support::readFile(wav);
    std::vector<double> mono;
    for (int at = kWavHeaderBytes; at + kStereoFrameBytes <= bytes.size(); at += kStereoFrameBytes) {
        const qint16 left = qint16(quint8(bytes[at]) | (quint8(bytes[at + 1]) << 8));
        mono.push_back(left / 32768.0);
    }
    QVector<int> tones;
    for (size_t from = 0; from + kWindowFrames <= mono.size(); from += kWindowFrames) {
        double energy = 0;
        for (size_t i = from; i < from + kWindowFrames; ++i)
            energy += mono[i] * mono[i];
        if (energy / kWindowFrames < 1e-4) {
            tones << -1;
            continue;
        }
        int best = 0;
        double bestStrength = 0;
        for (int t = 0; t < 3; ++t) {
            const double s = strength(mono, from, kWindowFrames, kTones[t].hertz);
            if (s > bestStrength) {
                bestStrength = s;
                best = t;
            }
        }
        tones << best;
    }
    return tones;
}

QString describe(const QVector<int>& tones) {
    QString out;
    for (int t : tones)
        out += t < 0 ? QLatin1Char('.') : QLatin1Char(kTones[t].language[0]);
    return out;
}

/// The pictures that `shown` (the platform's checksum listing) names that are not the one after the picture before
/// them in `media`, each as "at <n>: <picture> after <picture>"; a picture `media` does not hold reads -1. With
/// `heldAgain`, the picture before may come again, as a decoder started while paused shows the picture held.
QStringList outOfOrder(const QString& media, const QString& shown, bool heldAgain = false) {
    QHash<QString, int> pictureOf;
    const QStringList md5s = Support::md5Column(
        Support::runTool("ffmpeg", {"-v", "error", "-i", media, "-map", "0:v:0", "-f", "framemd5", "-"}));
    for (int i = 0; i < md5s.size(); ++i)
        pictureOf.insert(md5s[i], i);
    QStringList faults;
    int previous = -1;
    const QStringList listing = Support::md5Column(Support::readFile(shown));
    for (int at = 0; at < listing.size(); ++at) {
        const int picture = pictureOf.value(listing[at], -1);
        const bool next = picture == previous + 1 || (heldAgain && picture == previous);
        if (at > 0 && (picture < 0 || !next))
            faults << QStringLiteral("at %1: %2 after %3").arg(at).arg(picture).arg(previous);
        previous = picture;
    }
    return faults;
}

quint16 pidOf(const TracksInfoMap& tracks, const char* language) {
    for (auto it = tracks.constBegin(); it != tracks.constEnd(); ++it)
        if (it.value().language == QLatin1String(language))
            return it.key();
    return TrackInfo::NoPid;
}

class AudioSwitch : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    /// Where the clip plays from: the file, or nginx serving it, cut into segments for HLS and DASH.
    bool request(const QString& media, Path path, PlayArgs* args) {
        if (path == TsFile || path == Mp4File || path == MkvFile) {
            args->url = QUrl::fromLocalFile(media);
            return true;
        }
        const Support::Served how = path == Hls    ? Support::Served::Hls
                                    : path == Dash ? Support::Served::Dash
                                                   : Support::Served::Whole;
        served = Support::serveClip(media, how, dir.filePath(QStringLiteral("web")), QStringLiteral("clip.ts"), 2);
        args->url = served.url;
        args->probe = served.probe;
        return served.nginx != nullptr;
    }

    /// The clip of the row, where it plays from, and the platform with the pictures shown written to `shown` and,
    /// given `wav`, the sound to it.
    bool prepare(QString* media, PlayArgs* args, const QString& wav = QString()) {
        *media = clip(GetParam());
        if (media->isEmpty() || !request(*media, GetParam(), args) || !NexusPlatform::instance()->init(Gfx720))
            return false;
        NexusSim_SetPresentImmediately(false);
        if (!wav.isEmpty())
            NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, QFile::encodeName(wav).constData());
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, QFile::encodeName(shown).constData());
        return true;
    }
    void finish() {
        Player::instance()->stop();
        Player::destroyInstance();
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        NexusPlatform::instance()->term();
    }

    QTemporaryDir dir;
    Support::ServedClip served;
    const QString shown = dir.filePath(QStringLiteral("shown.md5"));
};

} // namespace

// The play starts in English; 3.5 s in, French is chosen, and 3 s later English again. The player names each at once,
// each is heard within a second until the next, the sound goes on without a gap, and nothing visible changes: the
// pictures run on in order at their pace, none shown twice and none left out.
TEST_P(AudioSwitch, AChosenTrackIsHeardAtOnceUntilTheNext) {
    QString media;
    PlayArgs args;
    const QString wav = dir.filePath(QStringLiteral("sound.wav"));
    ASSERT_TRUE(prepare(&media, &args, wav));
    Player* player = Player::instance();
    bool ended = false;
    QObject::connect(player, &Player::event, player, [&](Event e, int) {
        if (e == Event_EndOfMedia || e == Event_Error)
            ended = true;
    });
    ASSERT_TRUE(player->play(args));
    // Halfway between key frames, a second apart: a switch that went back to the one before would show half a second
    // of pictures again.
    ASSERT_TRUE(Support::waitFor([&] { return player->position() >= 3.5; }, 20s));
    const quint16 english = pidOf(player->audioTracks(), "eng");
    const quint16 french = pidOf(player->audioTracks(), "fra");
    ASSERT_NE(french, TrackInfo::NoPid);
    EXPECT_EQ(player->currentAudioTrack(), english);
    QList<int> pictures;
    QList<double> positions;
    QList<qint64> held;
    for (quint16 pid : {french, english}) {
        const unsigned picturesAtSwitch = NexusSim_PicturesPresented();
        const double switchedAt = player->position();
        ASSERT_TRUE(player->setAudioTrack(pid));
        EXPECT_TRUE(Support::waitFor([&] { return player->currentAudioTrack() == pid; }, 1s))
            << "still names " << player->currentAudioTrack();
        // The longest the screen held one picture meanwhile: sound let start before the picture on screen would
        // hold it until the clock came back to it.
        QElapsedTimer clock;
        clock.start();
        unsigned count = picturesAtSwitch;
        qint64 changedAt = 0, longest = 0;
        ASSERT_TRUE(Support::waitFor(
            [&] {
                if (NexusSim_PicturesPresented() != count) {
                    count = NexusSim_PicturesPresented();
                    longest = std::max(longest, clock.elapsed() - changedAt);
                    changedAt = clock.elapsed();
                }
                return player->position() >= switchedAt + 3.0 || ended;
            },
            20s));
        held << longest;
        pictures << int(NexusSim_PicturesPresented() - picturesAtSwitch);
        positions << player->position() - switchedAt;
    }
    finish();

    const QStringList faults = outOfOrder(media, shown);
    EXPECT_TRUE(faults.isEmpty()) << "pictures shown twice or left out, " << faults.size() << ": "
                                  << faults.mid(0, 6).join(QStringLiteral("; ")).toStdString();
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(positions[i], 3.0, 0.5) << "switch " << i << ": the position ran away from the pictures";
        EXPECT_GE(pictures[i], 60) << "switch " << i << ": about 75 pictures in the 3 s after it";
        EXPECT_LT(held[i], 400) << "switch " << i << ": ms that one picture stood";
    }
    const QVector<int> tones = tonesOf(wav);
    const QString heard = describe(tones);
    ASSERT_GE(tones.size(), 80) << heard.toStdString() << ": the sound stopped";
    // English, then French, then English to the end, each change once; at most a window without sound at each.
    QString runs = heard;
    runs.remove(QLatin1Char('.'));
    QString order;
    for (QChar c : qAsConst(runs))
        if (order.isEmpty() || order.back() != c)
            order += c;
    EXPECT_EQ(order, QStringLiteral("efe")) << heard.toStdString();
    EXPECT_LE(heard.count(QLatin1Char('.')), 4) << heard.toStdString();
    EXPECT_EQ(tones.mid(tones.size() - 15).count(0), 15) << heard.toStdString();
}

// Paused, a track change keeps the play paused on the picture held; resumed, the pictures run on from it in order.
TEST_P(AudioSwitch, WhilePausedThePictureHeldStays) {
    QString media;
    PlayArgs args;
    ASSERT_TRUE(prepare(&media, &args));
    Player* player = Player::instance();
    ASSERT_TRUE(player->play(args));
    ASSERT_TRUE(Support::waitFor([&] { return player->position() >= 3.5; }, 20s));
    ASSERT_TRUE(player->pause());
    ASSERT_TRUE(Support::waitFor([&] { return player->state() == Paused; }, 5s));
    const double pausedAt = player->position();
    const unsigned atSwitch = NexusSim_PicturesPresented();
    ASSERT_TRUE(player->setAudioTrack(pidOf(player->audioTracks(), "fra")));
    // The restart has its time; the clock of a decoder started meanwhile stands too. A source repositioned for the
    // track shows the picture held once more, and nothing else shows.
    EXPECT_FALSE(Support::waitFor([&] { return NexusSim_PicturesPresented() > atSwitch + 1; }, 1500ms))
        << NexusSim_PicturesPresented() - atSwitch << " pictures shown while paused";
    EXPECT_EQ(player->state(), Paused);
    EXPECT_NEAR(player->position(), pausedAt, 0.05);
    ASSERT_TRUE(player->resume());
    EXPECT_TRUE(Support::waitFor([&] { return player->position() >= pausedAt + 2.0; }, 10s));
    finish();

    const QStringList faults = outOfOrder(media, shown, true);
    EXPECT_TRUE(faults.isEmpty()) << "pictures shown again or left out, " << faults.size() << ": "
                                  << faults.mid(0, 6).join(QStringLiteral("; ")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Paths, AudioSwitch, ::testing::Values(TsFile, Mp4File, MkvFile, TsHttp, Hls, Dash), rowName);

namespace {

/// Five seconds of pictures with the three tones in the order `tones` (indexes into kTones), their clock starting at
/// `offset` seconds, as a transport stream.
QByteArray tonesInOrder(const QVector<int>& tones, int offset) {
    const QStringList args = threeTones(tones, 5) << "-output_ts_offset" << QString::number(offset) << "-f"
                                                  << "mpegts";
    return Support::readFile(Support::makeMedia(QStringLiteral("audioswitch-order-%1.ts").arg(offset), args));
}

/// Gives every program map of `ts` the version `version`.
void setPmtVersion(QByteArray* ts, int version) {
    constexpr int kPmtPid = 0x1000;
    for (int at = 0; at + 188 <= ts->size(); at += 188) {
        auto* p = reinterpret_cast<unsigned char*>(ts->data()) + at;
        if (((p[1] & 0x1F) << 8 | p[2]) != kPmtPid || !(p[1] & 0x40))
            continue;
        unsigned char* section = p + 5 + p[4];
        const int length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
        section[5] = static_cast<unsigned char>((section[5] & ~0x3E) | (version << 1));
        const std::uint32_t crc = crc32Mpeg2(section, std::size_t(length - 4));
        for (int i = 0; i < 4; ++i)
            section[length - 4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    }
}

} // namespace

// A new program map that gives the chosen track's PID another language (English, French, German become German,
// English, French on the same PIDs) moves with the language: French is heard to the end.
TEST(AudioLanguage, ALanguageMovedToAnotherPidIsFollowed) {
    QByteArray later = tonesInOrder({2, 0, 1}, 5);
    setPmtVersion(&later, 1);
    const QByteArray first = tonesInOrder({0, 1, 2}, 0);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(later.isEmpty());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("reordered.ts"));
    ASSERT_TRUE(Support::writeFile(file, first + later));
    ASSERT_TRUE(NexusPlatform::instance()->init(Gfx720));
    NexusSim_SetPresentImmediately(false);
    const QString wav = dir.filePath(QStringLiteral("sound.wav"));
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, QFile::encodeName(wav).constData());
    Player* player = Player::instance();
    bool ended = false;
    QObject::connect(player, &Player::event, player, [&](Event e, int) {
        if (e == Event_EndOfMedia || e == Event_Error)
            ended = true;
    });
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(file)));
    ASSERT_TRUE(Support::waitFor([&] { return player->state() == Playing && player->position() > 0.5; }, 10s));
    const quint16 french = pidOf(player->audioTracks(), "fra");
    ASSERT_TRUE(player->setAudioTrack(french));
    ASSERT_TRUE(Support::waitFor([&] { return ended; }, 30s));
    const quint16 frenchAtTheEnd = pidOf(player->audioTracks(), "fra");
    const quint16 current = player->currentAudioTrack();
    player->stop();
    Player::destroyInstance();
    NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, nullptr);
    NexusPlatform::instance()->term();

    EXPECT_EQ(current, frenchAtTheEnd);
    const QString heard = describe(tonesOf(wav));
    const int firstFrench = heard.indexOf(QLatin1Char('f'));
    ASSERT_GE(firstFrench, 0) << heard.toStdString();
    const QString after = heard.mid(firstFrench).remove(QLatin1Char('.'));
    EXPECT_GE(after.size(), 70) << heard.toStdString();
    EXPECT_EQ(after.count(QLatin1Char('f')), after.size()) << heard.toStdString();
}
