#include "player/injectorchoice.h"

#include "core/log.h"
#include "dash/injectordash.h"
#include "ffmpeg/injectorffmpeg.h"
#include "ffmpeg/injectornfs.h"
#include "hls/injectorhls.h"
#include "injectors/injectorabstract.h"
#include "injectors/injectortsfile.h"
#include "network/injectormulticast.h"
#include "network/pauselive.h"
#include "recorder/injectorindexedfile.h"
#include "rtsp/injectorrtsp.h"
#include "sources/httpdevice.h"
#include "sources/injectorhttp.h"
#include "sources/threadedresolver.h"

#include <kestrel/settings.h>

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include <QList>
#include <QPair>

#include <mutex>

namespace Kestrel {

namespace {

struct Entries {
    std::mutex mutex;
    QList<QPair<QString, InjectorChoice::Factory>> list;
};

/// A recording of a live channel served over HTTP for pause-live play: "DVR" names it and "start" where the play
/// begins. Without "end" it is still growing and goes on, piece by piece, at the URLs the URL hook gives; with "end"
/// its window is closed.
StreamSource pauseLiveKindOf(const QUrl& url) {
    const QUrlQuery query(url);
    const bool http = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (!http || !query.hasQueryItem(QStringLiteral("DVR")) || !query.hasQueryItem(QStringLiteral("start")))
        return StreamSource_None;
    return query.hasQueryItem(QStringLiteral("end")) ? StreamSource_Hls : StreamSource_LiveHls;
}

/// A transport stream over HTTP from the box itself, which plays live.
bool isLocalHttp(const QUrl& url) {
    const QString host = url.host();
    const bool local = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
    return local && !url.path().endsWith(QLatin1String(".benc"));
}

/// Progressive media that FFmpeg demultiplexes; `device`, when given, is the source already open on the URL.
InjectorAbstract* newFfmpegInjector(const PlayerTypes::PlayArgs& args, QIODevice* device, QObject* parent) {
    auto* injector = new InjectorFFMPEG(qMax(0.0, args.durationHint), device, parent);
    injector->setHttpHeaderParams(args.httpHeaders);
    injector->setSourceSize(args.sourceSize);
    injector->setMimeType(args.mimeType);
    injector->setStreamSource(pauseLiveKindOf(args.url));
    return injector;
}

/// Whether the connection a probe opened can carry the media as FFmpeg's reader would ask for it: it asked with
/// the same User-Agent, for a URL no other injector takes.
bool probeCarriesMedia(const PlayerTypes::PlayArgs& args) {
    const bool http = args.url.scheme() == QLatin1String("http") || args.url.scheme() == QLatin1String("https");
    return http && !isLocalHttp(args.url) &&
           Settings::instance()->httpUserAgent() == Settings::instance()->defaultUserAgent();
}

/// The injectors the library has, one entry each.
void addBuiltInEntries(Entries& table) {
    // HLS: a playlist by name, or, when the request asks for a probe, by the server's Content-Type. The device the
    // probe opened goes to the injector. A DASH answer over HTTP goes to the DASH injector. Any other answer is the
    // media itself, and its connection goes on as FFmpeg's source rather than being closed for a new one.
    const InjectorChoice::Factory hls = [](const PlayerTypes::PlayArgs& args,
                                           const InjectorChoice::Credentials& credentials,
                                           QObject* parent) -> InjectorAbstract* {
        if (args.url.scheme() != QLatin1String("file") && !args.probe)
            return nullptr;
        QIODevice* device = nullptr;
        const StreamSource source = InjectorHLS::testSource(args.url, args.mimeType, &device, args.httpHeaders,
                                                            credentials.user, credentials.password);
        if (source == StreamSource_Dash && args.url.scheme() != QLatin1String("file")) {
            delete device;
            return new InjectorDASH(parent);
        }
        if (source != StreamSource_Hls) {
            if (device && probeCarriesMedia(args))
                return newFfmpegInjector(args, device, parent);
            delete device;
            return nullptr;
        }
        auto* injector = new InjectorHLS(device, parent);
        const QVariant iframeMode = args.values.value(QStringLiteral("switchIFrameMode"));
        if (iframeMode.isValid() && iframeMode.canConvert<bool>())
            injector->setSwitchIFrameMode(iframeMode.toBool());
        return injector;
    };
    // The recorder's own recordings: a file with its index, or numbered segments with theirs.
    table.list.append(qMakePair(QStringLiteral("file"),
                                InjectorChoice::Factory([](const PlayerTypes::PlayArgs& args,
                                                           const InjectorChoice::Credentials&, QObject* parent) {
                                    if (!InjectorIndexedFile::isIndexedFile(args.url.path(QUrl::FullyDecoded)))
                                        return static_cast<InjectorIndexedFile*>(nullptr);
                                    auto* injector = new InjectorIndexedFile(parent);
                                    injector->setLooped(args.isLooped());
                                    return injector;
                                })));
    table.list.append(qMakePair(
        QStringLiteral("file"), InjectorChoice::Factory([](const PlayerTypes::PlayArgs& args,
                                                           const InjectorChoice::Credentials&, QObject* parent) {
            const QString path = args.url.toLocalFile();
            return InjectorTsFile::isTransportStreamFile(path) ? new InjectorTsFile(parent) : nullptr;
        })));
    table.list.append(qMakePair(QStringLiteral("file"), hls));
    // Any other file, and media on shares, FFmpeg demultiplexes.
    const InjectorChoice::Factory ffmpeg = [](const PlayerTypes::PlayArgs& args, const InjectorChoice::Credentials&,
                                              QObject* parent) { return newFfmpegInjector(args, nullptr, parent); };
    table.list.append(qMakePair(QStringLiteral("file"), ffmpeg));
    table.list.append(qMakePair(QStringLiteral("smb"), ffmpeg));
    // NFS exports are mounted, then played as local files.
    table.list.append(
        qMakePair(QStringLiteral("nfs"),
                  InjectorChoice::Factory([](const PlayerTypes::PlayArgs&, const InjectorChoice::Credentials&,
                                             QObject* parent) { return new InjectorNfs(parent); })));
    // Live multicast: both schemes mean the same, whatever the request's demultiplexing choice.
    // A time-shift buffer may take what the temporary directory has free when the play starts, as the buffer
    // itself measures it: a pause lasts as long as the room allows, not the buffer's 16 MiB floor.
    const InjectorChoice::Factory multicast = [](const PlayerTypes::PlayArgs& args, const InjectorChoice::Credentials&,
                                                 QObject* parent) {
        const QString directory = QDir::tempPath();
        const quint64 sizeLimit =
            args.pauseLive ? PauseLiveMgr::availableSize(QFile::encodeName(directory).constData()) : 0;
        return new InjectorMulticast(parent, args.pauseLive, directory, sizeLimit);
    };
    table.list.append(qMakePair(QStringLiteral("igmp"), multicast));
    table.list.append(qMakePair(QStringLiteral("udp"), multicast));
    // RTSP video on demand. The server type names the dialect before its first "/", and the media transport.
    table.list.append(qMakePair(
        QStringLiteral("rtsp"), InjectorChoice::Factory([](const PlayerTypes::PlayArgs& args,
                                                           const InjectorChoice::Credentials&, QObject* parent) {
            auto* injector = new InjectorRtsp(parent);
            const QString serverType = args.values.value(QStringLiteral("rtspServerType")).toString();
            if (!serverType.isEmpty()) {
                injector->setRtspServerType(serverType.section(QLatin1Char('/'), 0, 0));
                if (serverType.contains(QLatin1String("RAW/TCP")))
                    injector->setRtspTransport(InjectorRtsp::TransportTcp);
                else if (serverType.contains(QLatin1String("RAW/UDP")))
                    injector->setRtspTransport(InjectorRtsp::TransportUdp);
            }
            return injector;
        })));
    // DASH: an MPD by name, or any "dash" URL (fetched over plain HTTP).
    const InjectorChoice::Factory dash = [](const PlayerTypes::PlayArgs& args, const InjectorChoice::Credentials&,
                                            QObject* parent) -> InjectorAbstract* {
        const bool byName = args.url.path().endsWith(QLatin1String(".mpd"), Qt::CaseInsensitive);
        return byName || args.url.scheme() == QLatin1String("dash") ? new InjectorDASH(parent) : nullptr;
    };
    table.list.append(qMakePair(QStringLiteral("dash"), dash));
    table.list.append(qMakePair(QStringLiteral("http"), dash));
    table.list.append(qMakePair(QStringLiteral("https"), dash));
    table.list.append(qMakePair(QStringLiteral("http"), hls));
    table.list.append(qMakePair(QStringLiteral("https"), hls));
    // HTTP: a transport stream from the box itself plays live.
    const InjectorChoice::Factory localHttp = [](const PlayerTypes::PlayArgs& args, const InjectorChoice::Credentials&,
                                                 QObject* parent) {
        return isLocalHttp(args.url) ? new InjectorHttp(parent) : nullptr;
    };
    table.list.append(qMakePair(QStringLiteral("http"), localHttp));
    table.list.append(qMakePair(QStringLiteral("https"), localHttp));
    // Progressive media from elsewhere, also when a probe found no playlist.
    table.list.append(qMakePair(QStringLiteral("http"), ffmpeg));
    table.list.append(qMakePair(QStringLiteral("https"), ffmpeg));
}

Entries& entries() {
    static Entries table;
    static const bool filled = (addBuiltInEntries(table), true);
    Q_UNUSED(filled);
    return table;
}

} // namespace

void InjectorChoice::add(const QString& scheme, const Factory& factory) {
    std::lock_guard<std::mutex> lock(entries().mutex);
    entries().list.append(qMakePair(scheme.toLower(), factory));
}

void InjectorChoice::remove(const QString& scheme) {
    std::lock_guard<std::mutex> lock(entries().mutex);
    auto& list = entries().list;
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i).first == scheme.toLower())
            list.removeAt(i);
    }
}

InjectorAbstract* InjectorChoice::create(const PlayerTypes::PlayArgs& args, QObject* parent,
                                         const Credentials& credentials) {
    const QString scheme = args.url.scheme().toLower();
    // Every HTTP request starts with empty host caches, whichever injector takes it: a name that failed once (the
    // network was not up yet) is looked up again.
    if (args.url.scheme() == QLatin1String("http") || args.url.scheme() == QLatin1String("https")) {
        HttpDevice::resetHostNameCache();
        ThreadedResolver::instance()->resetCache();
    }
    QList<Factory> candidates;
    {
        std::lock_guard<std::mutex> lock(entries().mutex);
        for (const auto& entry : entries().list) {
            if (entry.first == scheme)
                candidates.append(entry.second);
        }
    }
    for (const Factory& factory : candidates) {
        if (InjectorAbstract* injector = factory(args, credentials, parent))
            return injector;
    }
    KLOG(Warning, Player) << "no injector for" << args.url;
    return nullptr;
}

} // namespace Kestrel
