// The DASH injector's catch-up URLs and start checks, without a server.
#include "dash/injectordash.h"

#include "support/capturingpipeline.h"

#include <QDateTime>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace Kestrel;

// The window is 180 seconds, so a start nearer than 90 seconds ago is moved back: asking for now -
// 60 yields now - 90, while now - 3600 and the absolute 1000 stay as given. An utcstart or
// closefull already in the URL is replaced; the other items keep their order in front.
TEST(InjectorDash, CatchupUrlsKeepOtherItemsAndNeverStartAfterHalfAWindowAgo) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    const struct {
        const char* url;
        qint64 start;
        qint64 utcstart; ///< relative to now when `relative`
        bool relative;
        const char* before; ///< the query's items before utcstart
    } rows[] = {
        {"http://h/live.mpd?reason=seek&utcstart=5&closefull", -60, -90, true, "reason=seek"},
        {"http://h/live.mpd", -3600, -3600, true, ""},
        {"http://h/live.mpd?a=1&b=2", 1000, 1000, false, "a=1&b=2"},
    };
    for (const auto& row : rows) {
        const qint64 start = row.relative ? now + row.start : row.start;
        const QUrl url = InjectorDASH::makeCatchupUrl(QUrl(row.url), start, 180);
        const QUrlQuery query(url);
        const qint64 from = query.queryItemValue("utcstart").toLongLong();
        const qint64 expected = row.relative ? now + row.utcstart : row.utcstart;
        // The expected time comes from a clock read before the call, so a second may turn over in
        // between.
        EXPECT_NEAR(double(from), double(expected), 1.0) << row.url;
        EXPECT_EQ(query.queryItemValue("utcend").toLongLong(), from + 180) << row.url;
        const QString text = url.query();
        const QString prefix = QString(row.before).isEmpty() ? QString() : QString(row.before) + "&";
        EXPECT_TRUE(text.startsWith(prefix + "utcstart=")) << text.toStdString();
        EXPECT_TRUE(text.endsWith("&closefull")) << text.toStdString();
        // queryItemValue returns only the first match, so a leftover utcstart=5 has to be counted
        // in the text.
        EXPECT_EQ(text.count("utcstart"), 1) << text.toStdString();
    }
}

TEST(InjectorDash, AMalformedUrlIsRefusedAtTheStart) {
    TestSupport::CapturingPipeline::install();
    InjectorDASH injector;
    // The IPv6 bracket is never closed, so QUrl holds no valid address; the failed start must
    // leave the injector Idle.
    EXPECT_FALSE(injector.start(QUrl("http://[::1"), 0.0, 0xFFFF, 0xFFFF));
    EXPECT_EQ(injector.currentState(), InjectorAbstract::Idle);
    EXPECT_FALSE(injector.pause());
    EXPECT_EQ(injector.supportedSpeeds(), QSet<int>{2});
    StreamStatistics statistics;
    EXPECT_FALSE(injector.acquireStreamStatistics(&statistics)) << "not working";
}
