// Teletext during playback: the companion's PES reassembly, and a broadcast recording's subtitle page through Player.
#include "kestrel/player.h"
#include "platform/nexusplatform.h"
#include "player/playerteletextcompanion.h"

#include "support/media.h"
#include "support/platformstate.h"
#include "support/wait.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <nexus_sim.h>

using namespace Kestrel;
using namespace std::chrono_literals;
using TestSupport::waitFor;

namespace {

// A private-stream PES packet of `total` bytes with a 36-byte header extension, as teletext carries.
QByteArray pesPacket(int total) {
    QByteArray pes(total, '\x10');
    const int length = total - 6;
    const unsigned char head[] = {
        0,    0,    1,   0xBD, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xFF),
        0x80, 0x00, 0x24};
    for (int i = 0; i < 9; ++i)
        pes[i] = char(head[i]);
    return pes;
}

bool add(PlayerTeletextCompanion& companion, const QByteArray& bytes, bool start) {
    return companion.addPes(reinterpret_cast<const quint8*>(bytes.constData()), bytes.size(), start);
}

} // namespace

TEST(TeletextCompanion, RebuildsPesPacketsFromTransportPayloads) {
    PlayerTeletextCompanion companion(nullptr);
    const QByteArray pes = pesPacket(46 + 2 * 184);
    EXPECT_FALSE(add(companion, pes.left(184), true)); // nothing watched: nothing collected
    companion.setWatchedPage(1, 0x00);
    EXPECT_FALSE(add(companion, pes.left(184), true));
    EXPECT_FALSE(add(companion, pes.mid(184, 184), false));
    EXPECT_TRUE(add(companion, pes.mid(368), false)); // the third payload completes it

    // A new start drops an incomplete packet; the new one completes on its own.
    EXPECT_FALSE(add(companion, pes.left(184), true));
    const QByteArray small = pesPacket(100);
    EXPECT_TRUE(add(companion, small, true));

    // More than the length announces ends the packet: what follows waits for the next start.
    EXPECT_FALSE(add(companion, small.left(60), true));
    EXPECT_FALSE(add(companion, QByteArray(60, '\x10'), false));
    EXPECT_FALSE(add(companion, small.mid(60), false));

    struct Bad {
        const char* name;
        QByteArray bytes;
    };
    QByteArray notPes = small;
    notPes[2] = 2;
    QByteArray zeroLength = small;
    zeroLength[4] = zeroLength[5] = 0;
    QByteArray longHeader = small.left(40); // the header extension runs past the payload
    QByteArray shortTotal = small;
    shortTotal[4] = 0;
    shortTotal[5] = 10; // 16 bytes in all, fewer than its own header
    for (const Bad& bad : {Bad{"short", small.left(8)}, Bad{"start code", notPes}, Bad{"zero length", zeroLength},
                           Bad{"header past payload", longHeader}, Bad{"length below header", shortTotal}}) {
        SCOPED_TRACE(bad.name);
        EXPECT_FALSE(add(companion, bad.bytes, true));
        EXPECT_FALSE(add(companion, small.mid(9), false)); // no packet in progress after a refused start
    }
    companion.setWatchedPage(0, 0); // another magazine stops collecting
    EXPECT_FALSE(add(companion, small, true));
}

// The French subtitle page of a broadcast recording shows the recording's subtitles, accents and all.
TEST(TeletextPlayback, SubtitlePageOfABroadcastRecording) {
    const QString media = TestSupport::sharedMediaDir() + QStringLiteral("/broadcast/test-012.ts");
    if (!QFile::exists(media))
        GTEST_SKIP() << "no broadcast recording at hand";
    TestSupport::PlatformUp platform;
    ASSERT_TRUE(platform.isUp());
    NexusSim_SetPresentImmediately(false);
    Player* player = Player::instance();
    QList<int> updates;
    QObject::connect(player, &Player::event, player, [&](PlayerTypes::Event e, int value) {
        if (e == PlayerTypes::Event_TeletextPageUpdated)
            updates << value;
    });
    // The page is chosen before the request, as an application keeps it: the file is read faster than real time.
    const int magazine = 8, page = 0x89;
    player->setTeletextPage(magazine, page);
    ASSERT_TRUE(player->play(QUrl::fromLocalFile(media)));
    ASSERT_TRUE(waitFor([&] { return !player->teletextTracks().isEmpty(); }, 10s));
    bool listed = false;
    const TracksInfoMap tracks = player->teletextTracks();
    for (const TrackInfo::TeletextPOI& poi : tracks.first().teletextPages)
        listed =
            listed || (poi.type == TrackInfo::TeletextPOI::Subtitles && poi.magazine == magazine && poi.page == page);
    EXPECT_TRUE(listed) << "the program lists the subtitle page";
    // Every subtitle of the recording, as one line of words each.
    QStringList cues;
    QString srt =
        QString::fromUtf8(TestSupport::readFile(QString(media).replace(QStringLiteral(".ts"), QStringLiteral(".srt"))));
    srt.remove(QLatin1Char('\r'));
    for (const QString& block : srt.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts))
        cues << block.split(QLatin1Char('\n')).mid(2).join(QLatin1Char(' ')).simplified();
    QString text;
    ASSERT_TRUE(waitFor(
        [&] {
            const QSharedPointer<TeletextPage> shown = player->teletextPage(magazine, page);
            if (!shown)
                return false;
            QString all;
            for (int row = 1; row < shown->totalRows(); ++row) {
                QString line;
                for (int column = 0; column < shown->totalColumns(); ++column)
                    if (const int unicode = shown->at(row, column).unicode()) // 0: covered by a double-height cell
                        line += QChar(unicode);
                all += line.simplified() + QLatin1Char(' ');
            }
            text = all.simplified();
            return cues.contains(text);
        },
        15s))
        << text.toStdString();
    ASSERT_TRUE(waitFor([&] { return !updates.isEmpty(); }));
    EXPECT_EQ(updates.first(), (magazine & 0xF) * 256 + page);
    player->stop();
    Player::destroyInstance();
}
