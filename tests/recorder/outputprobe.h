#pragma once

#include "recorder/recorderoutput.h"

#include <QByteArray>
#include <QDir>
#include <QStringList>

#include <atomic>

namespace Kestrel {
namespace TestSupport {

/// Counts what an output reports, from whichever thread it reports.
struct OutputEvents {
    explicit OutputEvents(RecorderAbstractOutput* output) {
        QObject::connect(output, &RecorderAbstractOutput::started, [this] { ++started; });
        QObject::connect(output, &RecorderAbstractOutput::stopped, [this] { ++stopped; });
        QObject::connect(output, &RecorderAbstractOutput::reachedSizeLimit, [this] { ++sizeLimit; });
        QObject::connect(output, &RecorderAbstractOutput::reachedDurationLimit, [this] { ++durationLimit; });
        QObject::connect(output, &RecorderAbstractOutput::error, [this](int code) {
            ++errors;
            lastError = code;
        });
    }
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<int> sizeLimit{0};
    std::atomic<int> durationLimit{0};
    std::atomic<int> errors{0};
    std::atomic<int> lastError{-1};
};

/// Hands `bytes` to the output's buffer the way a source does, in pieces of at most `piece` bytes; false when the
/// output stopped taking data.
inline bool feed(RecorderAbstractBuffer* buffer, const QByteArray& bytes, int piece = 65536) {
    for (int at = 0; at < bytes.size();) {
        int size = qMin(piece, bytes.size() - at);
        unsigned char* head = buffer->waitHead(&size, nullptr);
        if (!head)
            return false;
        const int n = qMin(size, bytes.size() - at);
        memcpy(head, bytes.constData() + at, std::size_t(n));
        buffer->advanceHead(n);
        at += n;
    }
    return true;
}

/// Waits until the output has taken everything from its buffer (or stopped).
inline void drain(RecorderAbstractBuffer* buffer) {
    int size = buffer->bufferSize();
    if (buffer->waitHead(&size, nullptr))
        buffer->advanceHead(0);
}

/// The file names in `dir`, sorted.
inline QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace TestSupport
} // namespace Kestrel
