#include "sources/abstractsource.h"

#include "core/log.h"

#include <algorithm>
#include <limits>

namespace Kestrel {

namespace {

constexpr qint64 kMaxArraySize = std::numeric_limits<int>::max();
constexpr qint64 kMinStepBytes = 16384;
// The result array grows by at most this much per readData call, so a huge request or a server's claimed length
// never allocates more than the data that really arrive.
constexpr qint64 kMaxStepBytes = 4 * 1024 * 1024;

} // namespace

AbstractSource::AbstractSource(QObject* parent)
    : QObject(parent) {}

AbstractSource::~AbstractSource() = default;

bool AbstractSource::open() {
    m_open = true;
    return true;
}

void AbstractSource::close() {
    m_open = false;
}

bool AbstractSource::isOpen() const {
    return m_open;
}

qint64 AbstractSource::peek(char*, qint64) {
    return -1;
}

bool AbstractSource::setBufferSize(int) {
    return false;
}

bool AbstractSource::waitForReadyRead() {
    return waitForReadyRead(-1);
}

void AbstractSource::setErrorString(const QString& text) {
    m_errorString = text;
}

QByteArray AbstractSource::read(qint64 maxSize) {
    if (maxSize < 0) {
        KLOG(Warning, Source) << "AbstractSource::read: Called with maxSize < 0";
        return QByteArray();
    }
    if (maxSize > kMaxArraySize) {
        KLOG(Warning, Source) << "AbstractSource::read: maxSize argument exceeds QByteArray size limit";
        maxSize = kMaxArraySize;
    }
    if (maxSize == 0)
        return QByteArray();
    return readInSteps(maxSize);
}

QByteArray AbstractSource::readAll() {
    return readInSteps(kMaxArraySize);
}

// Reads what is available now into an array that grows with the data: each step offers readData the room the array
// really has, sized to what the source says it holds, and the loop goes on while calls deliver.
QByteArray AbstractSource::readInSteps(qint64 maxSize) {
    QByteArray result;
    qint64 total = 0;
    while (total < maxSize) {
        const qint64 step = std::min(maxSize - total, std::clamp(bytesAvailable(), kMinStepBytes, kMaxStepBytes));
        result.resize(static_cast<int>(total + step));
        const qint64 n = readData(result.data() + total, step);
        if (n <= 0)
            break;
        total += std::min(n, step);
    }
    result.resize(static_cast<int>(total));
    return result;
}

} // namespace Kestrel
