// The application of the README: plays one URL to its end on the public headers alone.
#include <kestrel/kestrel.h>
#include <kestrel/player.h>

#include <QCoreApplication>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The argument count is tested first, so a start without a URL returns 1 before the library is
    // initialized.
    if (argc < 2 || !Kestrel::init(Kestrel::Gfx1080))
        return 1;
    Kestrel::Player* player = Kestrel::Player::instance();
    // With `app` as the context object, the handler runs in the application's thread and its
    // connection ends with `app`. End of media gives exit code 0, an error 1; other events are
    // ignored.
    QObject::connect(player, &Kestrel::Player::event, &app, [&](Kestrel::PlayerTypes::Event e, int value) {
        if (e == Kestrel::PlayerTypes::Event_EndOfMedia || e == Kestrel::PlayerTypes::Event_Error)
            app.exit(e == Kestrel::PlayerTypes::Event_Error ? 1 : 0);
    });
    QObject::connect(player, &Kestrel::Player::stateChanged,
                     [](Kestrel::PlayerTypes::State s) { std::fprintf(stderr, "state %d\n", int(s)); });
    if (!player->play(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1]))))
        return 1;
    return app.exec();
}
