/*
 * Keeps a throwaway copy of host/board in a fresh temporary directory and publishes its path
 * through the environment. restore() and the accessors work from the path set at construction, and
 * the destructor deletes the tree.
 */
#include "support/board.h"

#include <QFile>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Kestrel {
namespace TestSupport {

namespace {
BoardRoot* g_current = nullptr;
}

QString sourceDir() {
    return QStringLiteral(KESTREL_SOURCE_DIR);
}

BoardRoot::BoardRoot() {
    QByteArray pattern = QByteArray(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kestrel-board-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so `pattern` holds the real path from
    // here on.
    if (!mkdtemp(pattern.data()))
        std::abort();
    m_path = QString::fromLocal8Bit(pattern);
    restore();
    qputenv("KESTREL_BOARD_ROOT", pattern);
    g_current = this;
}

void BoardRoot::restore() {
    namespace fs = std::filesystem;
    const fs::path root(m_path.toStdString());
    // The root itself stays, which keeps the path in the environment valid.
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
        fs::remove_all(entry.path());
    fs::copy(fs::path(KESTREL_SOURCE_DIR) / "host" / "board", root,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

BoardRoot::~BoardRoot() {
    g_current = nullptr;
    // With an error_code a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path.toStdString(), ignored);
}

QString BoardRoot::file(const QString& relative) const {
    return m_path + QLatin1Char('/') + relative;
}

QStringList BoardRoot::toolCalls() const {
    QFile log(file(QStringLiteral("tools.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // Skipping empty parts drops the one after the final newline.
    return QString::fromLocal8Bit(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

BoardRoot* BoardRoot::current() {
    return g_current;
}

} // namespace TestSupport
} // namespace Kestrel
