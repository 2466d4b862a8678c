/*
 * Receives the datagrams of an IPv4 multicast group and puts them straight into the recording's
 * ring buffer. prepare() opens the socket, joins the group and binds; start() rearms the
 * termination pipe and launches the thread. The thread first gets room in the ring, then waits for
 * a datagram or a termination request. It closes the socket when it ends, so a later start opens a
 * new one.
 */
#include "recorder/recordermulticastsource.h"

#include "core/log.h"
#include "recorder/recorderoutput.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrel {

namespace {

/// How long the loop rests when the output takes no more data, until it is stopped.
constexpr int kOutputGoneRestMs = 10;

// QHostAddress parses literal addresses and resolves no names, so a URL with a host name gives a
// null address, which openSocket() turns down as not multicast.
QHostAddress groupOf(const QUrl& url) {
    return QHostAddress(url.host(QUrl::FullyDecoded));
}

/// Adds or drops (`option`) the membership of `group` on the default interface; a failure is a Qt warning.
bool changeMembership(int socket, const QHostAddress& group, int option, const char* verb) {
    if (group.isNull())
        return false;
    ip_mreq request = {};
    // toIPv4Address() returns host byte order, while the kernel expects network order. INADDR_ANY
    // leaves the choice of interface to the kernel.
    request.imr_multiaddr.s_addr = htonl(group.toIPv4Address());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket, IPPROTO_IP, option, &request, sizeof request) == 0)
        return true;
    qWarning("failed to %s igmp group %s with error %s", verb, qUtf8Printable(group.toString()), strerror(errno));
    return false;
}

} // namespace

RecorderMulticastSource::RecorderMulticastSource(const QUrl& url, QObject* parent)
    : RecorderThreadSource(url, parent) {
    if (!terminationPipe.isValid())
        KLOG(Warning, Recorder) << "failed to create termination command pipe:" << strerror(errno);
}

// The thread ends before the descriptor is closed under it. The second call matters when prepare()
// opened a socket but no thread ever ran to close it.
RecorderMulticastSource::~RecorderMulticastSource() {
    stop();
    closeSocket();
}

bool RecorderMulticastSource::isMulticastAddress(const QHostAddress& address) {
    bool ok = false;
    const quint32 ip = address.toIPv4Address(&ok);
    return ok && (ip >> 28) == 0xE;
}

bool RecorderMulticastSource::prepare() {
    KLOG(Debug, Recorder) << "starting recording multicast ...";
    if (!buffer()) {
        KLOG(Error, Recorder) << "recording buffer not set";
        return false;
    }
    if (!terminationPipe.isValid()) {
        KLOG(Error, Recorder) << "failed to start multicast recorder source: no termination pipe";
        return false;
    }
    // A socket left open by an earlier prepare() is used again, so calling this ahead of start()
    // joins the group only once.
    if (socketFd == -1 && !openSocket()) {
        KLOG(Error, Recorder) << "failed to open socket";
        return false;
    }
    return true;
}

bool RecorderMulticastSource::start() {
    if (!prepare())
        return false;
    // Clears the request of an earlier stop(), which would otherwise end the new thread at its
    // first wait.
    terminationPipe.reset();
    if (!startThread()) {
        KLOG(Error, Recorder) << "failed to start thread for receiving multicast";
        return false;
    }
    emit started();
    return true;
}

// Address and port are checked before the socket exists, so those failures leave nothing to close;
// later ones go through closeSocket(), which also leaves a joined group.
bool RecorderMulticastSource::openSocket() {
    const QHostAddress group = groupOf(url());
    if (!isMulticastAddress(group)) {
        KLOG(Error, Recorder) << "failed to start multicast recorder source: not a multicast address";
        emit error(NotMulticast);
        return false;
    }
    const int port = url().port();
    // QUrl::port() gives -1 when the URL names no port.
    if (port <= 0 || port > 65535) {
        KLOG(Error, Recorder) << "failed to start multicast recorder source: no port in" << url();
        emit error(SetupFailed);
        return false;
    }
    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        KLOG(Error, Recorder) << "socket() failed:" << strerror(errno);
        socketFd = -1;
        emit error(SetupFailed);
        return false;
    }
    // Lets other sockets on this host bind the same group and port; without it this recording may
    // still work, hence only a warning.
    const int one = 1;
    if (::setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        KLOG(Warning, Recorder) << "Set socket reuse port option failed";
    joined = igmpJoin(socketFd, group);
    if (!joined) {
        KLOG(Error, Recorder) << "failed to join multicast group";
        closeSocket();
        emit error(SetupFailed);
        return false;
    }
    socketAddress = {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(group.toIPv4Address());
    socketAddress.sin_port = htons(quint16(port));
    // Binding to the group's address instead of any address keeps out, on Linux, datagrams sent to
    // other groups on the same port.
    if (::bind(socketFd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0) {
        KLOG(Error, Recorder) << "failed to bind socket:" << strerror(errno);
        closeSocket();
        emit error(SetupFailed);
        return false;
    }
    return true;
}

bool RecorderMulticastSource::igmpJoin(int socket, const QHostAddress& group) {
    return changeMembership(socket, group, IP_ADD_MEMBERSHIP, "join");
}

bool RecorderMulticastSource::igmpLeave(int socket, const QHostAddress& group) {
    return changeMembership(socket, group, IP_DROP_MEMBERSHIP, "leave");
}

// Does nothing without a socket, so the thread, a failed setup and the destructor can all call it.
// The group is left first, as that needs the open descriptor.
void RecorderMulticastSource::closeSocket() {
    if (socketFd == -1)
        return;
    if (joined) {
        igmpLeave(socketFd, groupOf(url()));
        joined = false;
    }
    ::shutdown(socketFd, SHUT_RDWR);
    ::close(socketFd);
    socketFd = -1;
}

void* RecorderMulticastSource::threadBody() {
    while (!terminateFlag) {
        int size = kRequestBytes;
        unsigned char* head = buffer()->waitHead(&size, &terminateFlag);
        if (!head) {
            terminationPipe.sleep(kOutputGoneRestMs); // the output has ended; the task stops us
            continue;
        }
        if (size == 0)
            continue;
        // The pipe is watched together with the socket, so stop() gets through even when the group
        // is silent.
        const TerminationPipe::WaitResult ready = terminationPipe.waitReadable(socketFd, -1);
        if (ready == TerminationPipe::Terminated) {
            KLOG(Notice, Recorder) << "termination requested through pipe";
            break;
        }
        if (ready == TerminationPipe::Failed) {
            KLOG(Error, Recorder) << "select() failed:" << strerror(errno);
            reportFailure(ReadFailed);
            break;
        }
        // One call takes one datagram and discards what exceeds `size`. MSG_DONTWAIT matters
        // because a socket reported readable may still have nothing to give: the call then fails
        // with EAGAIN and the loop goes back to the wait that stop() can end.
        const ssize_t n = ::recv(socketFd, head, std::size_t(size), MSG_DONTWAIT);
        if (n > 0) {
            // An empty datagram is valid and does not mean the end of the stream, so a result of 0
            // just goes round again.
            buffer()->advanceHead(int(n));
        } else if (n == 0) {
            KLOG(Notice, Recorder) << "recvfrom() returned zero";
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            KLOG(Warning, Recorder) << "recvfrom() failed:" << strerror(errno);
            if (!terminateFlag)
                reportFailure(ReadFailed);
            break;
        }
    }
    closeSocket();
    return nullptr;
}

// The pipe is triggered first, because a thread waiting for a datagram does not look at
// terminateFlag.
void RecorderMulticastSource::stop() {
    KLOG(Debug, Recorder) << "stopping recording multicast ...";
    terminationPipe.terminate();
    terminateThread();
    emit stopped();
}

} // namespace Kestrel
