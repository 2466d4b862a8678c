// A clear-key SecureMedia client for tests. Its command line takes options of its own: "-keyfile PATH" (32 hex
// digits), "-initdelay MS" (a slow start) and "-failinit" (the start fails). It descrambles the test scrambling,
// runs its threads on pthreads and appends every call to the file named by CLEARKEY_SM_TRACE. It has no web API.
// It proves the library's side only.
#include "testscrambling.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace {

struct Scrambler {
    unsigned int (*callback)(const unsigned char*, std::size_t, int, void*);
    void* context;
};

struct SmThread {
    pthread_t thread{};
    void* argument = nullptr;
    void* (*entry)(void*, SmThread*) = nullptr;
    QByteArray name;
    bool running = false;
};

std::mutex g_mutex;
QByteArray g_key;

void trace(const QByteArray& call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    QFile file(QString::fromLocal8Bit(qgetenv("CLEARKEY_SM_TRACE")));
    if (file.open(QIODevice::Append))
        file.write(call + '\n');
}

void* threadMain(void* raw) {
    auto* thread = static_cast<SmThread*>(raw);
    return thread->entry(thread->argument, thread);
}

} // namespace

#define CLEARKEY_EXPORT extern "C" __attribute__((visibility("default")))

CLEARKEY_EXPORT unsigned int Sm_Init() {
    trace("Sm_Init");
    return 0;
}

CLEARKEY_EXPORT unsigned int Sm_Finit() {
    trace("Sm_Finit");
    return 0;
}

CLEARKEY_EXPORT unsigned int SmSimpleClient_Init(const char* commandLine) {
    trace("SmSimpleClient_Init " + QByteArray(commandLine));
    const QStringList words = QString::fromLatin1(commandLine).split(' ');
    const int delay = words.indexOf("-initdelay");
    if (delay >= 0 && delay + 1 < words.size())
        QThread::msleep(words[delay + 1].toULong()); // a slow start, failing or not
    for (int i = 0; i < words.size(); ++i) {
        if (words[i] == "-failinit")
            return 7;
        if (words[i] == "-keyfile" && i + 1 < words.size()) {
            QFile file(words[i + 1]);
            if (!file.open(QIODevice::ReadOnly))
                return 8;
            std::lock_guard<std::mutex> lock(g_mutex);
            g_key = QByteArray::fromHex(file.readAll().trimmed());
        }
    }
    return 0;
}

CLEARKEY_EXPORT unsigned int SmSimpleClient_Finit() {
    trace("SmSimpleClient_Finit");
    return 0;
}

CLEARKEY_EXPORT unsigned int SmSimpleClient_Mpeg2Decrypt(unsigned char* data, std::size_t length) {
    trace("SmSimpleClient_Mpeg2Decrypt");
    QByteArray key;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        key = g_key;
    }
    for (std::size_t at = 0; at + 188 <= length; at += 188) {
        if (data[at] == 0x47 && (data[at + 3] & 0xC0))
            TestScrambling::scramblePacket(data + at, key, false);
    }
    return 0;
}

CLEARKEY_EXPORT unsigned int SmThread_Create(SmThread** thread, void* argument, void* (*entry)(void*, SmThread*)) {
    trace("SmThread_Create");
    *thread = new SmThread;
    (*thread)->argument = argument;
    (*thread)->entry = entry;
    return 0;
}

CLEARKEY_EXPORT unsigned int SmThread_SetName(SmThread* thread, const char* name) {
    trace("SmThread_SetName " + QByteArray(name));
    thread->name = name;
    return 0;
}

CLEARKEY_EXPORT unsigned int SmThread_Run(SmThread* thread) {
    trace("SmThread_Run");
    if (pthread_create(&thread->thread, nullptr, &threadMain, thread) != 0)
        return 9;
    pthread_setname_np(thread->thread, thread->name.left(15).constData());
    thread->running = true;
    return 0;
}

CLEARKEY_EXPORT unsigned int SmThread_Join(SmThread* thread, int* status) {
    trace("SmThread_Join");
    if (thread->running)
        pthread_join(thread->thread, nullptr);
    thread->running = false;
    if (status)
        *status = 0;
    return 0;
}

CLEARKEY_EXPORT unsigned int SmThread_Destroy(SmThread* thread) {
    trace("SmThread_Destroy");
    delete thread;
    return 0;
}

CLEARKEY_EXPORT unsigned int SmClientPlugin_SetScrambler(const Scrambler* scrambler) {
    trace(scrambler && scrambler->callback ? "SmClientPlugin_SetScrambler" : "SmClientPlugin_SetScrambler null");
    return 0;
}

CLEARKEY_EXPORT unsigned int SmClientPlugin_OnEcm(const unsigned char*, std::size_t length, int, void*) {
    trace("SmClientPlugin_OnEcm " + QByteArray::number(qulonglong(length)));
    return 0;
}

CLEARKEY_EXPORT unsigned int SmMsg_Get(unsigned int code, char** text) {
    *text = strdup(QByteArray("clearkey code " + QByteArray::number(code)).constData());
    return 0;
}
