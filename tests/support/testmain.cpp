// Every test process runs in a network of its own, on a board root of its own, with an application object.
#include "support/board.h"
#include "support/privatenetwork.h"

#include <QCoreApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv) {
    Kestrel::TestSupport::enterPrivateNetwork();
    Kestrel::TestSupport::BoardRoot board;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
