#include "injectors/injectortsfile.h"

#include "core/log.h"
#include "injectors/injectortransportstream_p.h"

#include <QFile>

namespace Kestrel {

namespace {

constexpr int kEndOfFileIdleMs = 100;
constexpr int kPacketsToRecognise = 3;

} // namespace

class InjectorTsFilePrivate : public InjectorTransportStreamPrivate {
public:
    using InjectorTransportStreamPrivate::InjectorTransportStreamPrivate;

    QFile file;                       ///< read on the injecting thread only, once started
    std::vector<unsigned char> block; ///< the bytes handed out by readData
    bool endOfFile = false;
};

InjectorTsFile::InjectorTsFile(QObject* parent, int blockSize)
    : InjectorTransportStream(*new InjectorTsFilePrivate(*this), parent) {
    setObjectName(QStringLiteral("transport stream file injector"));
    fd().block.resize(std::size_t(qMax(1, blockSize)));
}

InjectorTsFile::~InjectorTsFile() {
    stop();
}

InjectorTsFilePrivate& InjectorTsFile::fd() const {
    return static_cast<InjectorTsFilePrivate&>(*d_ptr);
}

bool InjectorTsFile::isTransportStreamFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(Ts::kPacketSize * kPacketsToRecognise);
    if (head.size() < int(Ts::kPacketSize))
        return false;
    for (int at = 0; at < head.size(); at += int(Ts::kPacketSize)) {
        if (quint8(head.at(at)) != Ts::TS_FRAME_SYNC_BYTE)
            return false;
    }
    return true;
}

bool InjectorTsFile::isStreamed() const {
    return false;
}

bool InjectorTsFile::pause() {
    fd().scale = 0.0;
    emit commandFinished(InjectorCommand_Pause);
    return true;
}

bool InjectorTsFile::updateSourceStreamScale(double scale) {
    if (scaleIsZero(scale))
        return pause();
    if (scaleType(scale) != 2) {
        KLOG(Warning, Injector) << "no trick play on transport stream files; speed" << scale << "refused";
        return false;
    }
    fd().scale = 1.0;
    emit commandFinished(InjectorCommand_UpdateSource);
    return true;
}

bool InjectorTsFile::internalStart(const QUrl& url, double offset, quint16 audioPid, quint16 subtitlesPid) {
    InjectorTsFilePrivate& d = fd();
    d.url = url;
    d.offset = 0.0;
    d.scale = 1.0;
    d.streamSource = StreamSource_File;
    d.endOfFile = false;
    setPids(0xFFFF, audioPid, subtitlesPid);
    setState(Initializing);
    d.file.setFileName(url.toLocalFile());
    if (!d.file.open(QIODevice::ReadOnly)) {
        KLOG(Error, Injector) << "cannot open" << url << ":" << d.file.errorString();
        d.lastError = 2;
        setState(Idle);
        return false;
    }
    if (offset > 0.0)
        KLOG(Warning, Injector) << "a start offset is not supported for transport stream files; starting at 0";
    if (!startThread()) {
        d.file.close();
        setState(Idle);
        return false;
    }
    return true;
}

bool InjectorTsFile::internalStop() {
    InjectorTsFilePrivate& d = fd();
    terminateThread();
    d.file.close();
    d.url = QUrl();
    setPids(0xFFFF, 0xFFFF, 0xFFFF);
    setState(Idle);
    return true;
}

bool InjectorTsFile::processData(unsigned char* data, unsigned int size) {
    processTransportStream(data, size);
    return true;
}

int InjectorTsFile::readData(unsigned char** data) {
    InjectorTsFilePrivate& d = fd();
    // Once the streams are known the rest waits for the decoders: nothing is read that would have to be stored.
    if (streamsFound() && currentState() != Working && !waitForLoopStart())
        return 0;
    if (d.endOfFile) {
        idleWait(kEndOfFileIdleMs);
        return 0;
    }
    const qint64 size = d.file.read(reinterpret_cast<char*>(d.block.data()), qint64(d.block.size()));
    if (size > 0) {
        *data = d.block.data();
        return int(size);
    }
    if (size < 0)
        KLOG(Error, Injector) << "read error on" << d.url << ":" << d.file.errorString();
    d.endOfFile = true;
    flushDemuxer();
    if (!streamsFound()) {
        KLOG(Error, Injector) << "no program with video or audio in" << d.url;
        emit failedToStart();
    } else {
        emit endOfMediaReached(sessionId(), true);
    }
    return 0;
}

} // namespace Kestrel
