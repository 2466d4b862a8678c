// Which requests go to the DASH injector.
#include "dash/injectordash.h"
#include "player/injectorchoice.h"
#include "sources/threadedresolver.h"
#include "support/rudeserver.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;

TEST(InjectorDashChoice, MpdsGoToTheDashInjector) {
    TestSupport::RudeServer server;
    server.set("/probe/live", {200, "<MPD/>", "Content-Type: video/vnd.mpeg.dash.mpd\r\n"});
    const QByteArray probed = server.url("/probe/live").toString().toUtf8();
    struct Row {
        QByteArray url;
        bool probe;
        bool dash;
    };
    const Row rows[] = {
        {"http://127.0.0.1:9/show/manifest.mpd", false, true},
        {"https://127.0.0.1:9/show/Manifest.MPD?token=1", false, true},
        {"dash://127.0.0.1:9/show/live", false, true},
        {probed, true, true},                                // the server's answer names an MPD
        {"http://127.0.0.2:9/show/index.m3u8", true, false}, // HLS by name
        {"file:///media/show.mpd", false, false},            // DASH is read over HTTP only
    };
    for (const Row& row : rows) {
        PlayerTypes::PlayArgs args;
        args.url = QUrl(QString::fromUtf8(row.url));
        args.probe = row.probe;
        std::unique_ptr<InjectorAbstract> injector(InjectorChoice::create(args, nullptr));
        EXPECT_EQ(dynamic_cast<InjectorDASH*>(injector.get()) != nullptr, row.dash) << row.url.constData();
    }
}

// A host name whose look-up failed (the network was not up yet) is looked up again by the next request over HTTP,
// whichever injector takes it.
TEST(InjectorChoice, EveryHttpRequestForgetsFailedHostNames) {
    ThreadedResolver* resolver = ThreadedResolver::instance();
    for (const char* url : {"http://localhost:9/live/index.m3u8", "https://localhost:9/show/manifest.mpd"}) {
        resolver->addHost("localhost", ThreadedResolver::ResolveStatus_Failed, {});
        PlayerTypes::PlayArgs args;
        args.url = QUrl(url);
        args.probe = true;
        std::unique_ptr<InjectorAbstract> injector(InjectorChoice::create(args, nullptr));
        EXPECT_NE(resolver->resolve("localhost", nullptr), ThreadedResolver::ResolveStatus_Failed) << url;
        resolver->waitForDone();
    }
}
