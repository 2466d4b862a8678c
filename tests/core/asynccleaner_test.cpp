#include "core/asynccleaner.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using Kestrel::AsyncCleaner;
using Kestrel::TestSupport::waitFor;

namespace {

void touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("data");
}

class AsyncCleanerTest : public ::testing::Test {
protected:
    void TearDown() override { AsyncCleaner::destroyInstance(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }
    QStringList entries() const {
        return QDir(m_dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(AsyncCleanerTest, FreesThePathAtOnceAndUnlinksLater) {
    // A Cyrillic name: the path must reach the file system in the locale's encoding, not in Latin-1.
    // The file is made below Qt, with the name's UTF-8 bytes, as another program on the box would make it.
    const QString path = file(QString::fromUtf8("запись.ts"));
    const QByteArray raw = QFile::encodeName(m_dir.path()) + "/" + QByteArray("запись.ts");
    ::close(::open(raw.constData(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(entries().size() == 1);
    AsyncCleaner::instance()->remove(path);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(waitFor([&] { return entries().isEmpty(); })) << entries().join(',').toStdString();
}

TEST_F(AsyncCleanerTest, HiddenNamesAreNumberedWhenTaken) {
    // The two taken names were never queued, so they stay; seg.ts went to ~seg.ts.2, which the worker unlinks.
    touch(file("~seg.ts"));
    touch(file("~seg.ts.1"));
    const QString path = file("seg.ts");
    touch(path);
    AsyncCleaner* cleaner = AsyncCleaner::instance();
    cleaner->remove(QStringList{path});
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(waitFor([&] {
        return entries() == QStringList({"~seg.ts", "~seg.ts.1"});
    })) << entries().join(',').toStdString();
}

TEST_F(AsyncCleanerTest, SkipsDirectoriesMissingFilesAndEmptyPaths) {
    QDir(m_dir.path()).mkdir("folder");
    touch(file("~hidden"));
    AsyncCleaner::instance()->remove(QStringList{file("folder"), file("missing"), QString(), file("~hidden")});
    AsyncCleaner::instance()->remove(QString());
    AsyncCleaner::instance()->remove(QStringList());
    EXPECT_TRUE(waitFor([&] { return entries() == QStringList({"folder"}); })) << entries().join(',').toStdString();
}

TEST_F(AsyncCleanerTest, ManyFilesFromSeveralCallsAreAllRemoved) {
    QStringList paths;
    for (int i = 0; i < 50; ++i) {
        paths << file(QString("segment-%1.ts").arg(i));
        touch(paths.last());
    }
    for (const QString& path : paths)
        AsyncCleaner::instance()->remove(path);
    EXPECT_TRUE(waitFor([&] { return entries().isEmpty(); }));
    AsyncCleaner::destroyInstance();
    // A later instance is a fresh cleaner.
    touch(file("again"));
    AsyncCleaner::instance()->remove(file("again"));
    EXPECT_TRUE(waitFor([&] { return entries().isEmpty(); }));
}
