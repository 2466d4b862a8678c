// DASH from nginx on loopback against ffmpeg reading the same URL: the time from launch to the first picture
// (against `ffmpeg -frames:v 1`), and the CPU of a whole presentation without decoding (against
// `ffmpeg -c copy -f null`).
//   build/bin/kestrel_dash_bench [seconds of media, default 60]
#include "adaptivebench.h"

int main(int argc, char** argv) {
    return Kestrel::Bench::runAdaptiveBench(argc, argv, "DASH", {"-f", "dash", "-seg_duration", "4"}, "m.mpd");
}
