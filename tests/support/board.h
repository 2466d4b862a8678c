#pragma once

#include <QString>
#include <QStringList>

namespace Kestrel {
namespace TestSupport {

/// A private copy of host/board for this test process, named by KESTREL_BOARD_ROOT while it lives.
class BoardRoot {
public:
    BoardRoot();
    ~BoardRoot();
    BoardRoot(const BoardRoot&) = delete;
    BoardRoot& operator=(const BoardRoot&) = delete;

    QString path() const { return m_path; }

    /// `relative` below the root.
    QString file(const QString& relative) const;

    /// Lays the board out again as it was made, tool log emptied: for tests whose tools change it (a module
    /// unloaded, a variable written).
    void restore();

    /// The lines the board's tools logged so far, one call each ("rmmod nexus").
    QStringList toolCalls() const;

    /// The board root of the running test process.
    static BoardRoot* current();

private:
    QString m_path;
};

/// Where the sources are, for fixtures and peers.
QString sourceDir();

} // namespace TestSupport
} // namespace Kestrel
