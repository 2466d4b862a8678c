#pragma once

#include "player/playerimpl.h"
#include "support/media.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nexus_sim.h>

namespace Kestrel {
namespace TestSupport {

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
