// Records the file named by its first argument into the recording named by its second, through the public
// Recorder, and runs until it is killed: the stand-in for a box that loses power mid-recording.
#include "kestrel/recorder.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE RECORDING\n", argv[0]);
        return 2;
    }
    Kestrel::Recorder::StartArguments args;
    args.sourceUrl = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    args.outputFilename = QString::fromLocal8Bit(argv[2]);
    if (Kestrel::Recorder::instance()->start(args) < 0)
        return 1;
    return app.exec();
}
