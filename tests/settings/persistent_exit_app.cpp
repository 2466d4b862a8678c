// An application that writes a boot-loader variable and exits at once, well within the store's write delay.
#include <kestrel/kestrel.h>
#include <kestrel/persistentenv.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 3 || !Kestrel::init(Kestrel::Gfx720))
        return 3;
    Kestrel::set_persistent_env(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    return 0;
}
