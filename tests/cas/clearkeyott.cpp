// A clear-key OTT key module for tests. "Provisioning" is a marker file in the store path; keys come from the file
// "keys" there, one "URI VALUE" line each, VALUE being 32 hex digits, "code:N" (that error code) or "block" (the
// retrieval writes the file "blocking" there, blocks for 3 s, then fails). A file "check" holding a code makes the next
// connection check return it. It calls the host's log and identity functions by symbol. It is built as the library
// is, a class with a static GetInstance() and plain member calls, from its own declaration. It proves the library's
// side only.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QThread>

#include <cstring>

extern "C" int OpenLog(const char* fileName);
extern "C" void LogMessage(const char* first, const char* second);
int GetClientUniqueID(const unsigned char** id, int* length);

class __attribute__((visibility("default"))) ViewRightWebClient {
public:
    static ViewRightWebClient* GetInstance();
    int InitializeSSL() {
        OpenLog("clearkey-ott.log");
        LogMessage("clearkey: ", "ssl ready");
        const unsigned char* id = nullptr;
        int length = 0;
        if (GetClientUniqueID(&id, &length) == 0)
            LogMessage("clearkey: client id ", QByteArray(reinterpret_cast<const char*>(id), length).constData());
        return 0;
    }
    int SetVCASCommunicationHandlerSettings(const char* server, const char* storePath, const char*) {
        m_store = QString::fromLocal8Bit(storePath);
        LogMessage("clearkey: server ", server);
        return 0;
    }
    int SetLogging(bool) { return 0; }
    int IsDeviceProvisioned() { return QFile::exists(m_store + "/provisioned") ? 0 : 28; }
    int CheckVCASConnection() {
        QFile check(m_store + "/check");
        if (!check.open(QIODevice::ReadOnly))
            return 0;
        const int code = check.readAll().trimmed().toInt();
        check.remove();
        return code;
    }
    int ConnectAndProvisionDevice() {
        QFile marker(m_store + "/provisioned");
        return marker.open(QIODevice::WriteOnly) ? 0 : 25;
    }
    int RetrieveKeyFile(const char* keyUri, char* key) {
        QFile keys(m_store + "/keys");
        if (!keys.open(QIODevice::ReadOnly))
            return 13;
        const QByteArray uri(keyUri);
        while (!keys.atEnd()) {
            const QList<QByteArray> fields = keys.readLine().trimmed().split(' ');
            if (fields.size() != 2 || fields[0] != uri)
                continue;
            if (fields[1] == "block") {
                QFile(m_store + "/blocking").open(QIODevice::WriteOnly);
                QThread::sleep(3);
                return 1;
            }
            if (fields[1].startsWith("code:"))
                return fields[1].mid(5).toInt();
            const QByteArray value = QByteArray::fromHex(fields[1]);
            std::memcpy(key, value.constData(), size_t(qMin(16, value.size())));
            return 0;
        }
        return 6;
    }

private:
    QString m_store;
};

ViewRightWebClient* ViewRightWebClient::GetInstance() {
    static ViewRightWebClient client;
    return &client;
}
