#include "hls/injectorhls.h"
#include "player/injectorchoice.h"
#include "sources/injectorhttp.h"

#include <QDir>
#include <gtest/gtest.h>

#include <memory>

using namespace Kestrel;

TEST(InjectorHlsChoice, PlaylistsGoToTheHlsInjector) {
    struct Row {
        const char* url;
        bool probe;
        bool hls;
    };
    const Row rows[] = {
        {"file:///media/show.m3u8", false, true},
        {"file:///media/show.M3U8?x=1", false, true},
        {"http://127.0.0.1:9/live/index.m3u8", true, true},
        {"http://127.0.0.1:9/live/index.m3u8", false, false}, // no probe asked for: the HTTP injector reads it
        {"http://127.0.0.1:9/live/stream.ts", true, false},   // nobody answers the probe
        {"http://127.0.0.2:9/movie.mp4", true, false},        // no playlist: progressive media for FFmpeg
    };
    for (const Row& row : rows) {
        PlayerTypes::PlayArgs args;
        args.url = QUrl(row.url);
        args.probe = row.probe;
        args.values.insert("switchIFrameMode", true);
        std::unique_ptr<InjectorAbstract> injector(InjectorChoice::create(args, nullptr));
        EXPECT_EQ(dynamic_cast<InjectorHLS*>(injector.get()) != nullptr, row.hls) << row.url << row.probe;
        EXPECT_NE(injector, nullptr) << row.url << row.probe; // every request gets an injector
    }
}
