#include "cas/vmmclient.h"

#include "core/boardroot.h"

#include <QDebug>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Kestrel {

namespace {

constexpr char kSocketPath[] = "/var/run/vmxmod.sock";

const char* errorText() {
    return std::strerror(errno);
}

// Waits for the socket to become readable or writable; false (with the message) on time-out or error.
bool waitFor(int socket, bool writable, const char* signature) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval timeout{VmmClient::kWaitMs / 1000, 0};
    int ready;
    do {
        ready = ::select(socket + 1, writable ? nullptr : &set, writable ? &set : nullptr, nullptr, &timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        qWarning().noquote() << signature << "select():"
                             << "timeout";
        return false;
    }
    if (ready < 0) {
        qWarning().noquote() << signature << "select():" << errorText();
        return false;
    }
    return true;
}

std::uint32_t keyFromEnvironment() {
    bool ok = false;
    const std::uint32_t key = qEnvironmentVariable("KESTREL_VMX_SHM_KEY").toUInt(&ok, 16);
    return ok ? key : VmmClient::kShmKey;
}

QByteArray socketFromEnvironment() {
    const QByteArray path = qgetenv("KESTREL_VMX_SOCKET");
    return path.isEmpty() ? BoardRoot::path(QByteArray(kSocketPath)) : path;
}

struct SegmentHeader {
    std::uint32_t owner;
    std::uint32_t size;
};

} // namespace

VmmClient::VmmClient()
    : m_serial(std::uint32_t(::random()))
    , m_socketPath(socketFromEnvironment())
    , m_key(keyFromEnvironment()) {}

VmmClient::~VmmClient() {
    disconnect();
    if (m_data) {
        reinterpret_cast<SegmentHeader*>(m_segment)->owner = 0;
        ::shmdt(m_segment);
        m_segment = nullptr;
        m_data = nullptr;
    }
}

bool VmmClient::init(std::size_t size) {
    static const char kSignature[] = "bool VmmClient::init(size_t)";
    if (m_data) // already ours: attaching again would leak the first mapping
        return true;
    if (size == 0)
        size = kDefaultDataSize;
    m_shmId = ::shmget(key_t(m_key), size + kHeaderSize, IPC_CREAT | 0600);
    if (m_shmId < 0) {
        qCritical().noquote() << kSignature << "shmget():" << errorText();
        return false;
    }
    qDebug().noquote() << kSignature << "got shm id" << m_shmId;
    void* address = ::shmat(m_shmId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) { // NOLINT(performance-no-int-to-ptr): shmat's failure value
        qCritical().noquote() << kSignature << "shmat():" << errorText();
        return false;
    }
    m_segment = static_cast<std::uint8_t*>(address);
    auto* header = reinterpret_cast<SegmentHeader*>(m_segment);
    qDebug().noquote() << kSignature << "got shm ptr" << address;
    qDebug().noquote() << kSignature << "Initial values: pid =" << header->owner << "size =" << header->size;

    const pid_t self = ::getpid();
    // Only a process that is certainly gone gives its segment up; one we may not signal is still alive.
    if (header->owner != 0 && pid_t(header->owner) != self &&
        !(::kill(pid_t(header->owner), 0) < 0 && errno == ESRCH)) {
        qCritical().noquote() << kSignature << "Shared chunk owned by other process, aborting";
        ::shmdt(m_segment);
        m_segment = nullptr;
        return false;
    }
    header->owner = std::uint32_t(self);
    header->size = std::uint32_t(size);
    m_dataSize = size;
    m_data = m_segment + kHeaderSize;
    qDebug().noquote() << kSignature << "shm buffer ptr" << static_cast<void*>(m_data);

    connect();
    if (m_socket < 0)
        qWarning().noquote() << kSignature << "connection error, will try connect later";
    return true;
}

int VmmClient::connect() {
    static const char kSignature[] = "int VmmClient::connect()";
    if (m_socket >= 0)
        return 0;
    qDebug().noquote() << kSignature << "connecting ...";
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        qWarning().noquote() << kSignature << "socket():" << errorText();
        return -1;
    }
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        qWarning().noquote() << kSignature << "fcntl():" << errorText();
        ::close(socket);
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_socketPath.constData(), sizeof(address.sun_path) - 1);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 && errno != EINPROGRESS) {
        qWarning().noquote() << kSignature << "connect(" << m_socketPath.constData() << "):" << errorText();
        ::close(socket);
        return -1;
    }
    if (!waitFor(socket, true, kSignature)) {
        ::close(socket);
        return -1;
    }
    m_socket = socket;

    VmmCommand handshake;
    handshake.id = Handshake;
    handshake.serial = ++m_serial;
    handshake.arg1 = std::uint32_t(m_shmId);
    if (commandSend(handshake) < 0) {
        qWarning().noquote() << kSignature << "Connection failed: failed to send command !!!";
        disconnect();
        return -1;
    }
    VmmCommand response;
    if (responseWait(&response) < 0) {
        qWarning().noquote() << kSignature << "Connection failed: failed to get response !!!";
        disconnect();
        return -1;
    }
    if (response.serial != handshake.serial) {
        qWarning().noquote() << kSignature << "Connection failed: serials mismatch !!!";
        disconnect();
        return -1;
    }
    if (response.arg1 != 0) {
        qDebug().noquote() << kSignature << "Connection failed: resultId =" << int(response.arg1) << "!!!";
        disconnect();
        return -1;
    }
    qDebug().noquote() << kSignature << "connected to vmxmod";
    return 0;
}

void VmmClient::disconnect() {
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

int VmmClient::commandSend(const VmmCommand& command) {
    static const char kSignature[] = "int VmmClient::commandSend(const VmmCommand&)";
    if (m_socket < 0)
        return -1;
    const ssize_t sent = ::send(m_socket, &command, sizeof(command), MSG_NOSIGNAL);
    if (sent < 0) {
        qWarning().noquote() << kSignature << "send():" << errorText();
        return -1;
    }
    if (std::size_t(sent) < sizeof(command)) {
        qWarning().noquote() << kSignature << "send():" << sent << "expected" << sizeof(command);
        return -1;
    }
    return 0;
}

int VmmClient::responseWait(VmmCommand* response) {
    static const char kSignature[] = "int VmmClient::responseWait(VmmCommand*)";
    if (m_socket < 0)
        return -1;
    if (!waitFor(m_socket, false, kSignature))
        return -1;
    const ssize_t received = ::recv(m_socket, response, sizeof(*response), 0);
    if (received < 0) {
        qWarning().noquote() << kSignature << "recv():" << errorText();
        return -1;
    }
    if (std::size_t(received) < sizeof(*response)) {
        qWarning().noquote() << kSignature << "recv():" << received << "expected" << sizeof(*response);
        return -1;
    }
    return 0;
}

bool VmmClient::holdingOff() const {
    return m_holdOffUntil != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() < m_holdOffUntil;
}

void VmmClient::startHoldOff() {
    if (!holdingOff())
        m_holdOffUntil = std::chrono::steady_clock::now() + kHoldOff;
}

// One send and one wait for the answer with the command's serial.
bool VmmClient::exchange(VmmCommand* command, VmmCommand* response) {
    command->serial = ++m_serial;
    return commandSend(*command) == 0 && responseWait(response) == 0 && response->serial == command->serial;
}

int VmmClient::commandCall(VmmCommand* command, VmmCommand* response) {
    if (!m_data || !command)
        return -1;
    VmmCommand local;
    if (!response)
        response = &local;
    bool reconnected = false;
    if (m_socket < 0) {
        reconnected = true;
        if (holdingOff() || connect() < 0) {
            startHoldOff();
            return -1;
        }
        m_holdOffUntil = {};
    }
    if (exchange(command, response))
        return int(response->arg1);
    disconnect();
    if (!reconnected && !holdingOff() && connect() == 0) {
        m_holdOffUntil = {};
        if (exchange(command, response))
            return int(response->arg1);
        disconnect();
    }
    startHoldOff();
    return -1;
}

} // namespace Kestrel
