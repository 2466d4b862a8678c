// A minimal application on the public interface: initialises the library, reports the result and runs its event
// loop until a signal ends it. "--twice" initialises twice, so exit leaves the library initialised; "--late-static"
// then makes a function-local static that formats a time, as any application may after the library came up.
#include <kestrel/kestrel.h>

#include <QCoreApplication>
#include <QTime>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    bool up = Kestrel::init(Kestrel::Gfx1080);
    if (argc > 1 && std::strcmp(argv[1], "--twice") == 0)
        up = Kestrel::init(Kestrel::Gfx1080) && up;
    if (argc > 2 && std::strcmp(argv[2], "--late-static") == 0) {
        static const QString started = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
        std::printf("started at %s\n", qPrintable(started));
    }
    std::printf("init %s\n", up ? "true" : "false");
    std::fflush(stdout);
    if (!up)
        return 3;
    return application.exec();
}
