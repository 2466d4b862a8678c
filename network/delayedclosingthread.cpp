/*
 * Holds a socket open on a thread of its own until the interface's link returns or the time limit
 * passes, then closes it. run() asks InjectorMulticast's link probe, sleeps and asks again; both
 * ways out of the loop lead to the same close.
 */
#include "network/delayedclosingthread.h"

#include "core/log.h"
#include "network/injectormulticast.h"

#include <QElapsedTimer>

#include <unistd.h>

namespace Kestrel {

DelayedClosingThread::DelayedClosingThread(int sockfd, const QString& ifname, quint32 dsthost, QObject* parent)
    : QThread(parent)
    , m_sockfd(sockfd)
    , m_ifname(ifname.toLatin1())
    , m_dsthost(dsthost) {
    KLOG(Debug, Injector) << Q_FUNC_INFO << "Job created, m_sockfd" << m_sockfd << ", m_ifname" << m_ifname
                          << ", m_dsthost" << m_dsthost;
}

DelayedClosingThread::~DelayedClosingThread() {
    KLOG(Debug, Injector) << Q_FUNC_INFO << "Job done";
}

void DelayedClosingThread::run() {
    if (m_ifname.isEmpty() || m_sockfd < 0) {
        KLOG(Warning, Injector) << "reinit class please, socket:" << m_sockfd << "ifname:" << m_ifname;
        return;
    }
    KLOG(Warning, Injector) << "start ifup waiting for" << m_ifname;
    QElapsedTimer clock;
    clock.start();
    bool linkBack = false;
    while (clock.elapsed() < kMaxWaitMs) {
        if (InjectorMulticast::isNetworkCablePlugged(QString::fromLatin1(m_ifname))) {
            KLOG(Warning, Injector) << "ifup, closing socket" << m_sockfd;
            linkBack = true;
            break;
        }
        QThread::usleep(kPollUs);
    }
    if (!linkBack)
        KLOG(Warning, Injector) << "timeout, closing socket" << m_sockfd;
    ::close(m_sockfd);
    // A second run() now stops at the guard above; otherwise it would close a descriptor number
    // that the process may have reused for something else.
    m_sockfd = -1;
    m_ifname.clear();
}

} // namespace Kestrel
