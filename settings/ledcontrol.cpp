#include "ledcontrol.h"

#include "core/boardroot.h"
#include "core/log.h"

#include <QFile>
#include <mutex>

#include <atomic>

namespace Kestrel {

class LedControlPrivate {};

namespace {

std::atomic<LedControl*> g_instance{nullptr};
std::mutex g_instanceMutex;

// The LED's folder below /sys/class/leds, or null for an LED this board does not have.
const char* ledName(int led) {
    switch (led) {
    case LedControl::Green:
        return "green";
    case LedControl::Red:
        return "red";
    case LedControl::Blue:
        return "blue";
    default:
        return nullptr;
    }
}

QString ledFile(const char* name, const char* file) {
    return QStringLiteral("/sys/class/leds/%1/%2").arg(QLatin1String(name), QLatin1String(file));
}

// Writes `text` without a line end; false with the file's error text when it cannot be opened.
bool writeLedFile(const QString& path, const QByteArray& text, QString* error = nullptr) {
    QFile file(BoardRoot::path(path));
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.write(text);
    return true;
}

} // namespace

LedControl* LedControl::instance() {
    if (LedControl* leds = g_instance.load(std::memory_order_acquire))
        return leds;
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance.load(std::memory_order_relaxed))
        g_instance.store(new LedControl, std::memory_order_release);
    return g_instance.load(std::memory_order_relaxed);
}

LedControl::LedControl()
    : d(new LedControlPrivate) {
    enableTrigger(Green, RemoteTrigger);
}

LedControl::~LedControl() {
    delete d;
}

void LedControl::setBrightness(Led led, int value) {
    const char* name = ledName(led);
    if (!name) {
        KLOG(Warning, Leds) << "unsupported LED !!!";
        return;
    }
    const int clamped = qBound(0, value, 255);
    const QString path = ledFile(name, "brightness");
    KLOG(Debug, Leds) << path << "<-" << clamped;
    QString error;
    if (!writeLedFile(path, QByteArray::number(clamped), &error))
        KLOG(Warning, Leds) << "failed to change LED brightness:" << error;
}

void LedControl::blink(Led led) {
    if (led != Green && led != Red) {
        KLOG(Warning, Leds) << "unsupported LED (" << int(led) << ")";
        return;
    }
    writeLedFile(ledFile(ledName(led), "trigger"), "blinker");
    writeLedFile(ledFile(ledName(led), "blink"), "*");
}

void LedControl::setTrigger(Led led, LedTriggerType type) {
    if (type != NoTrigger && type != RemoteTrigger) {
        KLOG(Warning, Leds) << "unsupported LED trigger !!!";
        return;
    }
    const char* name = ledName(led);
    if (!name) {
        KLOG(Warning, Leds) << "unsupported LED !!!";
        return;
    }
    writeLedFile(ledFile(name, "trigger"), type == RemoteTrigger ? "lirc" : "none");
}

void LedControl::enableTrigger(Led led, LedTriggerType type) {
    setTrigger(led, type);
    if (type == UnusedTrigger || type == RemoteTrigger)
        setLircTriggerMode(led, type);
}

void LedControl::disableTrigger(Led led) {
    setTrigger(led, NoTrigger);
}

void LedControl::setLircTriggerMode(Led, LedTriggerType) {}

void LedControl::set(Led) {}

void LedControl::reset(Led) {}

} // namespace Kestrel
