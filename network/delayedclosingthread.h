#pragma once

#include <QByteArray>
#include <QThread>

namespace Kestrel {

/// Keeps a multicast socket whose interface has lost its link open until the link is back (or five minutes have
/// passed), then closes it. Owns the socket from construction; needs nothing of the injector that made it, which
/// may be gone long before. Lives in the application thread and deletes itself there after finished().
class DelayedClosingThread : public QThread {
    Q_OBJECT
public:
    static constexpr qint64 kMaxWaitMs = 300000;
    static constexpr unsigned long kPollUs = 500000;

    DelayedClosingThread(int sockfd, const QString& ifname, quint32 dsthost, QObject* parent = nullptr);
    ~DelayedClosingThread() override;

protected:
    void run() override;

private:
    int m_sockfd;
    QByteArray m_ifname;
    quint32 m_dsthost; // host order; for the log only
};

} // namespace Kestrel
