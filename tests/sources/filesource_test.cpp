/*
 * Checks FileSource against a temporary file of 1000 known bytes: percent-encoded paths, byte
 * ranges, seeking, failed opens, URL changes and the download rate. The fixture writes the file
 * before each test, and the expected data is cut from the same byte array with mid(). A URL or
 * range takes effect at the next real open, so the tests call setUrl() first and then open().
 * Ranges are inclusive, and their end counts as the end of the data.
 */
#include "sources/filesource.h"

#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

class FileSourceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The values repeat every 251 bytes, which is no power of two, so data shifted by a buffer
        // size such as 64 or 256 does not compare equal.
        for (int i = 0; i < 1000; ++i)
            content.append(static_cast<char>(i % 251));
        // The space in the name is what puts %20 into the encoded URL.
        path = dir.filePath("a file.bin");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QUrl url() const { return QUrl::fromLocalFile(path); }

    // Reads in small pieces until readData gives nothing more.
    static QByteArray drain(FileSource& s) {
        QByteArray out;
        char buffer[64];
        qint64 n;
        // Both 0 and -1 end the loop, so the result does not tell an end from a failure; the
        // callers check atEnd() where that matters.
        while ((n = s.readData(buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<int>(n));
        return out;
    }

    QTemporaryDir dir;
    QString path;
    QByteArray content;
};

} // namespace

TEST_F(FileSourceTest, OpensPercentEncodedPath) {
    ASSERT_TRUE(url().toString(QUrl::FullyEncoded).contains("%20"));
    FileSource s(url());
    ASSERT_TRUE(s.open());
    EXPECT_TRUE(s.waitForConnected(5000));
    EXPECT_EQ(s.readAll(), content);
    EXPECT_TRUE(s.atEnd());
    EXPECT_FALSE(s.waitForReadyRead(5000));
}

TEST_F(FileSourceTest, Ranges) {
    struct Row {
        const char* name;
        qint64 from, to;
        int first, count;
    };
    // 100 to 199 is 100 bytes, since both ends count. With a start of -1 the end is ignored too,
    // hence all 1000 bytes despite the 199. An end beyond the file is cut: 900 to 5000 gives the
    // 100 bytes up to 999.
    const Row rows[] = {
        {"closed range", 100, 199, 100, 100},
        {"open end", 100, -1, 100, 900},
        {"no start means the whole file", -1, 199, 0, 1000},
        {"range past the end", 900, 5000, 900, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileSource s;
        s.setUrl(url(), row.from, row.to);
        ASSERT_TRUE(s.open());
        EXPECT_EQ(drain(s), content.mid(row.first, row.count));
        // The end of the range ends the data for every consumer loop.
        EXPECT_TRUE(s.atEnd());
        EXPECT_FALSE(s.waitForReadyRead(0));
        EXPECT_EQ(s.bytesAvailable(), 0);
    }
}

TEST_F(FileSourceTest, SeekInsideARangeKeepsItsEnd) {
    FileSource s;
    s.setUrl(url(), 100, 199);
    ASSERT_TRUE(s.open());
    char buffer[10];
    ASSERT_EQ(s.readData(buffer, 10), 10);
    // Positions count from the start of the file, not of the range: from 150 to the range's end at
    // 199 there are 50 bytes. A later seek back to 190 also lifts the end state reached by the
    // first drain.
    ASSERT_TRUE(s.seek(150));
    EXPECT_EQ(drain(s), content.mid(150, 50));
    ASSERT_TRUE(s.seek(190));
    EXPECT_FALSE(s.atEnd());
    EXPECT_EQ(drain(s), content.mid(190, 10));
}

TEST_F(FileSourceTest, MissingFileFailsUntilItExists) {
    FileSource s(QUrl::fromLocalFile(dir.filePath("missing")));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.open());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed to open"), std::string::npos) << log;
    EXPECT_NE(log.find("missing"), std::string::npos) << log;
    EXPECT_EQ(s.error(), UriSource::Error_OpenFailed);
    EXPECT_FALSE(s.waitForConnected(5000));

    // A failed source can be used again: a new URL and a successful open clear the error.
    s.setUrl(url());
    EXPECT_TRUE(s.open());
    EXPECT_EQ(s.error(), UriSource::Error_None);
}

TEST_F(FileSourceTest, DisconnectAndUrlChanges) {
    FileSource s(url());
    ASSERT_TRUE(s.open());
    QFile other(dir.filePath("other"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("other");
    other.close();
    // The open file is not touched by the new URL. The next byte still comes from the first file,
    // and "other" is read only after close() and open().
    s.setUrl(QUrl::fromLocalFile(other.fileName()));
    char byte;
    ASSERT_EQ(s.readData(&byte, 1), 1);
    EXPECT_EQ(byte, content.at(0));

    // Disconnecting ends the reads but leaves the source formally open, so the open() below
    // returns true without bringing the data back.
    s.disconnect();
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ(s.readData(&byte, 1), -1);
    EXPECT_TRUE(s.open()); // still open: no reopen until close()
    EXPECT_EQ(s.readData(&byte, 1), -1);
    s.close();
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.readAll(), "other");
}

TEST_F(FileSourceTest, DownloadRate) {
    FileSource s(url());
    EXPECT_EQ(s.totalDownloadRate(), 0);
    ASSERT_TRUE(s.open());
    // Puts at least two milliseconds between opening and the end of the data, which the upper
    // bound below relies on.
    QThread::msleep(2);
    drain(s);
    const qint64 rate = s.totalDownloadRate();
    EXPECT_GT(rate, 0);
    // The transfer time was taken when the data ended: the rate no longer changes.
    QThread::msleep(2);
    EXPECT_EQ(s.totalDownloadRate(), rate);
    // 1000 bytes are 8000 bits; over at least 2 ms that is at most 4,000,000 bits per second.
    EXPECT_LE(rate, 1000LL * 8 * 1000 / 2);
}
