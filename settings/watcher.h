#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QTimer;

namespace Kestrel {

/// Keeps the process in step with files that other programs of the box rewrite: when "/etc/resolv.conf" changes the
/// resolver configuration is reloaded; when "/etc/stb.conf" or a DHCP lease file in "/tmp" changes the time zone is
/// worked out again. Each action runs once a file has been quiet for 250 ms. Files that are replaced are watched
/// again when their directory changes.
///
/// Lives in, and is used from, the application's thread, which must run its event loop. The watch is torn down when
/// the application is about to quit.
class Watcher : public QObject {
    Q_OBJECT
public:
    static Watcher* instance();
    static void destroyInstance();

    /// Starts the watches; false once the watch has been torn down.
    bool init();
    /// Stops the watches and drops the actions still waiting.
    void term();
    /// The readable DHCP lease files, "dhcp.info" and "dhcp_*.info" in "/tmp", as absolute paths.
    QStringList dhcpInfoFiles() const;
    /// Watches `path` again if it exists and is not watched, and treats it as changed.
    void startWatchingFile(const QString& path);
    void startWatchingFiles(const QStringList& paths);

    /// What reloading the resolver configuration does; tests put their own in place.
    using ResolverReload = void (*)();
    static void setResolverReload(ResolverReload reload);

    ~Watcher() override;

private slots:
    void onDirChanged(const QString& path);
    void onFileChanged(const QString& path);
    void onApplicationAboutToQuit();
    void onFileUpdateQuietPeriodEnd();

private:
    Watcher();
    bool isTornDown() const;
    void runAction(const QString& path);

    QFileSystemWatcher* m_fsWatcher = nullptr; // null once the application is about to quit
    QMap<QString, QTimer*> m_quietTimers;      // a path has a timer only while its quiet period runs
};

} // namespace Kestrel
