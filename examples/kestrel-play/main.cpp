// kestrel-play: plays one URL or file with libkestrel on the software decoders and reports what happens.
//
// States, tracks and the position go to stderr. Pictures and sound go where the options say: checksums, a Y4M
// stream (to stdout with "-", then nothing else reaches stdout) or a WAV file.

#include <kestrel/kestrel.h>
#include <kestrel/player.h>
#include <kestrel/playertypes.h>
#include <kestrel/subtitles.h>
#include <kestrel/teletextpage.h>

#include <nexus_sim.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace Kestrel;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kPositionEveryMs = 1000;
constexpr int kLimitCheckMs = 10;

void say(const QString& line) {
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

/// Copies the board skeleton into `target`, tools keeping their modes. Nothing is synced to disk: the copy lives as
/// long as this process, and a sync for each of its files made the start wait on the disk.
bool copyBoard(const QString& source, const QString& target) {
    std::error_code error;
    std::filesystem::copy(QFile::encodeName(source).toStdString(), QFile::encodeName(target).toStdString(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          error);
    return !error;
}

/// The URL to play: a plain path becomes a file URL.
QUrl urlOf(const QString& argument) {
    const QUrl url(argument);
    if (url.isValid() && url.scheme().size() > 1)
        return url;
    return QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath());
}

/// Keeps only the checksum column of the decoder's picture listing.
bool writeChecksums(const QString& listing, const QString& target) {
    QFile in(listing);
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (!in.open(QIODevice::ReadOnly))
        return !in.exists(); // no listing: no picture was shown
    while (!in.atEnd()) {
        const QByteArray line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        out.write(line.split(',').last().trimmed() + '\n');
    }
    return true;
}

/// The text of a teletext page: its rows after the header, each trimmed, the empty ones left out, " / " between.
QString pageText(const TeletextPage& page) {
    QStringList rows;
    for (int row = 1; row < page.totalRows(); ++row) {
        QString text;
        for (int column = 0; column < page.totalColumns(); ++column) {
            const TeletextChar& cell = page.at(row, column);
            const bool shown = cell.unicode() >= 0x20 && (!page.boxedOnly || cell.boxed);
            text += shown ? QChar(cell.unicode()) : QChar(' ');
        }
        text = text.simplified();
        if (!text.isEmpty())
            rows << text;
    }
    return rows.join(" / ");
}

/// The page of a teletext track to follow: its first subtitle page, else its first subtitle page for the hearing
/// impaired (which may carry nothing beside the other), else its first page of any kind; -1 for none.
int teletextPageOf(const TrackInfo& track) {
    int impaired = -1;
    int any = -1;
    for (const TrackInfo::TeletextPOI& poi : track.teletextPages) {
        const int number = poi.magazine * 256 + poi.page;
        if (poi.type == TrackInfo::TeletextPOI::Subtitles)
            return number;
        if (impaired < 0 && poi.type == TrackInfo::TeletextPOI::SubtitlesHearingImpaired)
            impaired = number;
        if (any < 0)
            any = number;
    }
    return impaired >= 0 ? impaired : any;
}

QString trackLine(const TrackInfo& track, bool current) {
    return QString("  %1 pid %2 %3 %4")
        .arg(current ? '*' : ' ')
        .arg(track.pid)
        .arg(codecTypeToString(track.codecType))
        .arg(track.language.isEmpty() ? QString("-") : track.language);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("VEX_LOG_LEVEL"))
        qputenv("VEX_LOG_LEVEL", "4"); // the library says only what went wrong
    // A board of our own, made below unless one was given. It outlives the application object, whose end runs the
    // library's teardown, and that works below the board root too.
    std::unique_ptr<QTemporaryDir> board;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kestrel-play");

    QCommandLineParser parser;
    parser.setApplicationDescription("Plays a URL or a file with libkestrel on the software decoders.");
    parser.addHelpOption();
    parser.addPositionalArgument("url", "What to play: a URL, or a path to a file.");
    const QCommandLineOption frames("frames", "Stop after N pictures were shown.", "N");
    const QCommandLineOption seconds("seconds", "Stop after S seconds of playing.", "S");
    const QCommandLineOption start("start", "Start S seconds into the media.", "S");
    const QCommandLineOption fast("fast", "Show pictures as soon as they are decoded, without pacing.");
    const QCommandLineOption noDecode("no-decode", "Take the data in without decoding it.");
    const QCommandLineOption videoMd5("video-md5", "Write one MD5 per picture shown to FILE.", "FILE");
    const QCommandLineOption videoOut("video-out", "Write the pictures as Y4M to FILE, or to stdout for -.", "FILE");
    const QCommandLineOption audioOut("audio-out", "Write the analogue output's sound as WAV to FILE.", "FILE");
    const QCommandLineOption rtspServer("rtsp-server-type",
                                        "For rtsp:// URLs: the server's dialect, then \"/RAW/TCP\" for media on the "
                                        "RTSP connection or \"/RAW/UDP\" (the default), e.g. norvale/RAW/TCP.",
                                        "TYPE");
    const QCommandLineOption subtitles(
        "subtitles", "Show the first subtitle track and print each subtitle, one line with its time.");
    const QCommandLineOption teletext("teletext",
                                      "Follow the subtitle page of the first teletext track and print each new page "
                                      "text, one line with its time.");
    parser.addOptions(
        {frames, seconds, start, fast, noDecode, videoMd5, videoOut, audioOut, rtspServer, subtitles, teletext});
    if (!parser.parse(app.arguments())) {
        say(parser.errorText());
        return kExitUsage;
    }
    if (parser.isSet("help")) {
        std::fprintf(stdout, "%s", qPrintable(parser.helpText()));
        return kExitOk;
    }
    if (parser.positionalArguments().size() != 1) {
        say("kestrel-play: give exactly one URL or file; see --help");
        return kExitUsage;
    }
    bool ok = true;
    const int frameLimit = parser.isSet(frames) ? parser.value(frames).toInt(&ok) : -1;
    if (!ok || (parser.isSet(frames) && frameLimit < 1)) {
        say("kestrel-play: --frames wants a positive number");
        return kExitUsage;
    }
    const double secondLimit = parser.isSet(seconds) ? parser.value(seconds).toDouble(&ok) : -1.0;
    if (!ok || (parser.isSet(seconds) && secondLimit <= 0.0)) {
        say("kestrel-play: --seconds wants a positive number");
        return kExitUsage;
    }
    const double startAt = parser.isSet(start) ? parser.value(start).toDouble(&ok) : 0.0;
    if (!ok) {
        say("kestrel-play: --start wants a number");
        return kExitUsage;
    }

    // The library works below the board root.
    if (qEnvironmentVariableIsEmpty("KESTREL_BOARD_ROOT")) {
        board = std::make_unique<QTemporaryDir>();
        if (!board->isValid() || !copyBoard(KESTREL_BOARD_SKELETON, board->path())) {
            say("kestrel-play: cannot make a board root");
            return kExitError;
        }
        qputenv("KESTREL_BOARD_ROOT", QFile::encodeName(board->path()));
    }

    // With pictures on stdout, everything else that would go there goes to stderr instead.
    QString y4mPath = parser.value(videoOut);
    if (y4mPath == "-") {
        const int y4m = dup(STDOUT_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        y4mPath = QString("/dev/fd/%1").arg(y4m);
    }
    QTemporaryDir scratch;
    const QString md5Listing = scratch.filePath("pictures.md5");
    if (parser.isSet(videoMd5))
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, QFile::encodeName(md5Listing).constData());
    else if (!y4mPath.isEmpty())
        NexusSim_SetVideoSink(NexusSim_VideoSink_eY4m, QFile::encodeName(y4mPath).constData());
    if (parser.isSet(audioOut))
        NexusSim_SetAudioSink(NexusSim_Part_eAudioDac, QFile::encodeName(parser.value(audioOut)).constData());
    NexusSim_SetPresentImmediately(parser.isSet(fast));
    NexusSim_SetConsumeWithoutDecoding(parser.isSet(noDecode));

    if (!Kestrel::init(Gfx720)) {
        say("kestrel-play: the library did not start");
        return kExitError;
    }

    Player* player = Player::instance();
    if (parser.isSet(rtspServer))
        player->setRTSPServerType(parser.value(rtspServer));
    int exitCode = kExitOk;
    bool finished = false;
    auto finish = [&](int code) {
        if (finished)
            return;
        finished = true;
        exitCode = code;
        player->stop();
        QCoreApplication::exit(code);
    };

    QObject::connect(player, &Player::stateChanged, [&](PlayerTypes::State state) {
        say(QString("state %1").arg(PlayerTypes::stateName(state)));
        if (state == PlayerTypes::Started) {
            say(QString("duration %1 s").arg(player->duration()));
            const TracksInfoMap audio = player->audioTracks();
            say(QString("audio tracks: %1").arg(audio.size()));
            for (const TrackInfo& track : audio)
                say(trackLine(track, track.pid == player->currentAudioTrack()));
            if (parser.isSet(subtitles)) {
                const TracksInfoMap tracks = player->subtitlesTracks();
                say(QString("subtitle tracks: %1").arg(tracks.size()));
                if (!tracks.isEmpty())
                    player->setSubtitlesTrack(tracks.firstKey()); // shown, whatever the preferred languages
            }
            if (parser.isSet(teletext)) {
                const TracksInfoMap pages = player->teletextTracks();
                const int page = pages.isEmpty() ? -1 : teletextPageOf(pages.first());
                if (page < 0) {
                    say("teletext: the media has no teletext page");
                } else {
                    say(QString("teletext: following page %1%2").arg(page >> 8).arg(page & 0xFF, 2, 16, QChar('0')));
                    player->setTeletextPage(page >> 8, page & 0xFF);
                }
            }
        }
    });
    QString lastPage;
    const auto time = [player] { return QString::number(player->position(), 'f', 2); };
    QObject::connect(player, &Player::event, [&](PlayerTypes::Event event, int value) {
        if (event == PlayerTypes::Event_Error) {
            const char* reasons[] = {"failed", "the connection ended", "the media could not be started",
                                     "the media was not found"};
            say(QString("error: %1").arg(reasons[value >= 0 && value <= 3 ? value : 0]));
            finish(kExitError);
        } else if (event == PlayerTypes::Event_EndOfMedia) {
            say("end of media");
            finish(kExitOk);
        } else if (event == PlayerTypes::Event_SubtitlesChanged) {
            if (!parser.isSet(subtitles) || !(value & 1))
                return;
            Subtitles shown = player->currentSubtitles();
            if (shown.text && !shown.text->isEmpty())
                say(QString("subtitle %1 s: %2").arg(time(), shown.text->simplified()));
            else if (shown.type == Subtitles::Images)
                say(QString("subtitle %1 s: %2 image(s)").arg(time()).arg(shown.images.size()));
            shown.free();
        } else if (event == PlayerTypes::Event_TeletextPageUpdated) {
            const QSharedPointer<TeletextPage> page = player->teletextPage(value >> 8, value & 0xFF);
            const QString text = page ? pageText(*page) : QString();
            if (parser.isSet(teletext) && text != lastPage && !text.isEmpty())
                say(QString("teletext %1 s: %2").arg(time(), text));
            lastPage = text;
        } else if (event == PlayerTypes::Event_TracksUpdated || event == PlayerTypes::Event_DurationUpdated) {
            // Listed at Started; later changes are rare and shown as they come.
            if (player->state() != PlayerTypes::Started && player->state() != PlayerTypes::Starting)
                say(QString("event %1").arg(PlayerTypes::eventName(event)));
        }
    });
    QElapsedTimer playing;
    const auto checkLimits = [&] {
        if (player->state() == PlayerTypes::Playing && !playing.isValid())
            playing.start();
        if (frameLimit > 0 && int(NexusSim_PicturesPresented()) >= frameLimit) {
            say(QString("%1 pictures shown").arg(frameLimit));
            finish(kExitOk);
        } else if (secondLimit > 0 && playing.isValid() && playing.elapsed() >= secondLimit * 1000) {
            say(QString("played %1 s").arg(secondLimit));
            finish(kExitOk);
        }
    };
    // The first picture is counted as soon as the player has done with its signal, not at the timer's next look.
    QObject::connect(player, &Player::firstPictureDisplayed, [&] {
        say("first picture");
        QTimer::singleShot(0, checkLimits);
    });
    QTimer limits;
    limits.setInterval(kLimitCheckMs);
    QObject::connect(&limits, &QTimer::timeout, checkLimits);
    QTimer position;
    position.setInterval(kPositionEveryMs);
    QObject::connect(&position, &QTimer::timeout, [&] {
        if (player->state() >= PlayerTypes::Playing)
            say(QString("position %1 s").arg(player->position(), 0, 'f', 2));
    });

    PlayerTypes::PlayArgs args;
    args.url = urlOf(parser.positionalArguments().first());
    args.startOffset = startAt;
    args.probe = args.url.scheme() == "http" || args.url.scheme() == "https";
    say(QString("playing %1").arg(args.url.toString(QUrl::RemovePassword)));
    if (!player->play(args)) {
        say("error: the player refused the request");
        Kestrel::cleanup();
        return kExitError;
    }
    limits.start();
    position.start();
    QCoreApplication::exec();

    Player::destroyInstance();
    if (parser.isSet(videoMd5) && !writeChecksums(md5Listing, parser.value(videoMd5))) {
        say("kestrel-play: cannot write the checksums");
        exitCode = kExitError;
    }
    Kestrel::cleanup();
    return exitCode;
}
