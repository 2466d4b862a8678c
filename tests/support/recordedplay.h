#pragma once

#include "kestrel/recorder.h"
#include "player/playerimpl.h"
#include "support/media.h"
#include "support/wait.h"

#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nexus_sim.h>

namespace Kestrel {
namespace TestSupport {

/// Records `source` through the recorder as an application does: the file source follows the file, so the
/// recording is stopped once everything is on disk.
/// `written` names the file that the recording fills (the first segment of a looped one).
inline bool recordFile(const QString& source, const QString& recording, int flags = 0, QString written = QString()) {
    if (written.isEmpty())
        written = recording;
    Recorder::StartArguments args;
    args.sourceUrl = QUrl::fromLocalFile(source);
    args.outputFilename = recording;
    args.flags = flags;
    bool stopped = false;
    QObject::connect(Recorder::instance(), &Recorder::stopped, [&] { stopped = true; });
    const int id = Recorder::instance()->start(args);
    const bool complete = id > 0 && waitFor([&] { return QFile(written).size() == QFile(source).size(); });
    Recorder::instance()->stop(id);
    const bool ended = waitFor([&] { return stopped; });
    Recorder::destroyInstance();
    return complete && ended;
}

/// A player engine that keeps every event it emits, in order.
struct RecordingEngine {
    RecordingEngine() {
        QObject::connect(&engine, &PlayerImpl::event, &engine, [this](PlayerTypes::Event e, int) { events.append(e); });
    }
    bool saw(PlayerTypes::Event e) const { return events.contains(e); }
    /// The play ended, either way.
    bool ended() const { return saw(PlayerTypes::Event_EndOfMedia) || saw(PlayerTypes::Event_Error); }

    PlayerImpl engine;
    QList<PlayerTypes::Event> events;
};

/// The pictures the software platform shows from now on, one MD5 each, until `take` stops the record.
class ShownPictures {
public:
    ShownPictures()
        : m_path(m_dir.filePath(QStringLiteral("shown.md5"))) {
        NexusSim_SetVideoSink(NexusSim_VideoSink_eMd5, m_path.toUtf8().constData());
    }
    ~ShownPictures() { NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr); }
    ShownPictures(const ShownPictures&) = delete;
    ShownPictures& operator=(const ShownPictures&) = delete;

    /// Ends the record and gives its pictures.
    QStringList take() {
        NexusSim_SetVideoSink(NexusSim_VideoSink_eNone, nullptr);
        return md5Column(readFile(m_path));
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace TestSupport
} // namespace Kestrel
