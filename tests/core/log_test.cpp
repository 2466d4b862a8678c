#include "core/log.h"

#include <QRect>
#include <QSize>
#include <QStringList>
#include <QUrl>
#include <gtest/gtest.h>

using namespace Kestrel;

namespace {

// The text of one info record holding x, the value and y, as it reaches stdout.
template <typename T>
std::string recordText(const T& value) {
    testing::internal::CaptureStdout();
    {
        LogMessage m(Log::Info, Log::Player, Q_FUNC_INFO);
        m << "x";
        m = m << value;
        m << "y";
    }
    fflush(stdout);
    const std::string line = testing::internal::GetCapturedStdout();
    const std::string marker = "player/info : ";
    const auto at = line.find(marker);
    return at == std::string::npos ? line : line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
}

} // namespace

TEST(LogFormat, Variants) {
    EXPECT_EQ(recordText(QVariant(5)), "x QVariant(int, 5) y ");
    EXPECT_EQ(recordText(QVariant()), "x QVariant(, ) y ");
    EXPECT_EQ(recordText(QVariant(QStringLiteral("ab"))), "x QVariant(QString, \"ab\") y ");
    EXPECT_EQ(recordText(QVariant(QSize(720, 576))), "x QVariant(QSize, QSize(720, 576)) y ");
    EXPECT_EQ(recordText(QVariant(QStringList{"a", "b"})), "x QVariant(QStringList, (\"a\", \"b\") ) y ");
    EXPECT_EQ(recordText(QVariant(QVariantMap())), "x QVariant(QVariantMap, QMap() ) y ");
    EXPECT_EQ(recordText(QVariant::Int), "x QVariant::int y ");
}

TEST(LogFormat, Containers) {
    QMap<QString, QVariant> map{{"a", 1}, {"b", 2}};
    EXPECT_EQ(recordText(map), "x QMap((\"a\", QVariant(int, 1) ) ( \"b\" ,  QVariant(int, 2) ) )  y ");
    EXPECT_EQ(recordText(QList<QVariant>{1, 2}), "x (QVariant(int, 1) ,  QVariant(int, 2) )  y ");
    EXPECT_EQ(recordText(QList<QPair<int, int>>{{1, 2}, {3, 4}}), "x (QPair(1,2) ,  QPair(3,4) )  y ");
    EXPECT_EQ(recordText(QList<unsigned short>{1, 2, 3}), "x (1, 2, 3) y ");
    EXPECT_EQ(recordText(QList<unsigned short>{}), "x () y ");
}

TEST(LogFormat, SizesAndNumbers) {
    EXPECT_EQ(recordText(HumanReadableSize{512}), "x 512 bytes (512 bytes) y ");
    EXPECT_EQ(recordText(HumanReadableSize{1024}), "x 1 Kbytes (1024 bytes) y ");
    EXPECT_EQ(recordText(HumanReadableSize{10485759}), "x 10239 Kbytes (10485759 bytes) y ");
    EXPECT_EQ(recordText(HumanReadableSize{10485760}), "x 10 Mbytes (10485760 bytes) y ");
    EXPECT_EQ(recordText(QUrl("http://user:secret@host/x")), "x \"http://user@host/x\" y ");
    EXPECT_EQ(recordText(static_cast<const void*>(reinterpret_cast<void*>(0xbeef))), "x 0xbeef y ");
}
