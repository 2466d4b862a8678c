// HLS from nginx on loopback against ffmpeg reading the same URL: the time from launch to the first picture (against
// `ffmpeg -frames:v 1`), and the CPU of a whole presentation without decoding (against `ffmpeg -c copy -f null`).
//   build/bin/kestrel_hls_bench [seconds of media, default 60]
#include "adaptivebench.h"

int main(int argc, char** argv) {
    return Kestrel::Bench::runAdaptiveBench(argc, argv, "HLS",
                                            {"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod"}, "index.m3u8");
}
