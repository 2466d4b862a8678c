// A descrambling daemon for tests: it speaks the 20-byte records over a sequenced-packet socket, shares the
// player's segment, and descrambles with the test scrambling. Switches make it misbehave.
//
//   testdescramblerdaemon --socket PATH --key N:HEX [--key ...] [--hang] [--die-after N] [--wrong-serial] [--code3]
#include "testscrambling.h"

#include <QByteArray>
#include <QMap>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Five 32-bit fields without padding make the 20 bytes. Commands and responses share the layout
// and travel in host byte order, as both ends are on one machine.
struct Record {
    std::uint32_t id, serial, arg1, arg2, arg3;
};

struct Options {
    QByteArray socketPath;
    QMap<int, QByteArray> keys;
    bool hang = false;
    bool wrongSerial = false;
    bool code3 = false;
    long dieAfter = -1;
};

// Made anew for each connection, so a client that reconnects must attach its segment and pass a
// control packet again.
struct Session {
    std::uint8_t* segment = nullptr;
    QByteArray key; // of the current stream, empty until a control packet named a known key
};

// Works in place on whole packets and leaves a shorter tail alone: of 400 bytes, the packets at 0
// and 188 are handled and the last 24 bytes are not. The key outlives the call, so a later chunk
// needs no control packet of its own.
void descramble(const Options& options, Session& session, std::uint8_t* data, std::uint32_t size) {
    for (std::uint32_t at = 0; at + 188 <= size; at += 188) {
        std::uint8_t* packet = data + at;
        int number = 0;
        if (TestScrambling::isControlPacket(packet, &number)) {
            // An unknown number gives an empty key, which stops descrambling instead of carrying
            // on with the old key.
            session.key = options.keys.value(number);
            continue;
        }
        // Clear packets must be passed over, since deciphering them would garble them.
        if ((packet[3] & 0xC0) && !session.key.isEmpty())
            TestScrambling::scramblePacket(packet, session.key, false);
    }
}

Record answer(const Options& options, Session& session, const Record& command) {
    Record response{command.id, command.serial, 0, 0, 0};
    // The packets start after an 8-byte header, whose first word holds the owner's process id.
    std::uint8_t* data = session.segment ? session.segment + 8 : nullptr;
    switch (command.id) {
    case 1:
        if (session.segment)
            shmdt(session.segment);
        session.segment = static_cast<std::uint8_t*>(shmat(int(command.arg1), nullptr, 0));
        // shmat reports failure as -1, not null. It is turned into null because the other commands
        // test for that.
        if (session.segment == reinterpret_cast<std::uint8_t*>(-1)) {
            session.segment = nullptr;
            response.arg1 = 1;
        }
        break;
    case 3:
        session.key.clear();
        break;
    // The result stays in the shared segment; the response carries only a code.
    case 4:
        if (!data)
            response.arg1 = 2;
        else
            descramble(options, session, data, command.arg2);
        break;
    case 5:
        if (options.code3)
            response.arg1 = 3;
        else
            response.arg2 = data && TestScrambling::isControlPacket(data) ? 1 : 0;
        break;
    case 6:
        if (options.code3)
            response.arg1 = 3;
        else
            response.arg2 = session.key.isEmpty() ? 0 : 1;
        break;
    default:
        response.arg1 = 2;
    }
    // This covers the attach command too, so a client that checks serials fails at the handshake.
    if (options.wrongSerial)
        response.serial += 1;
    return response;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--socket" && hasValue) {
            options.socketPath = argv[++i];
        } else if (arg == "--key" && hasValue) {
            const QByteArray value = argv[++i];
            const int colon = value.indexOf(':');
            // "7:0001..." is split at the colon into key number 7 and the key's bytes.
            options.keys.insert(value.left(colon).toInt(), QByteArray::fromHex(value.mid(colon + 1)));
        } else if (arg == "--hang") {
            options.hang = true;
        } else if (arg == "--wrong-serial") {
            options.wrongSerial = true;
        } else if (arg == "--code3") {
            options.code3 = true;
        } else if (arg == "--die-after" && hasValue) {
            options.dieAfter = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options.socketPath.constData(), sizeof(address.sun_path) - 1);
    // A killed daemon leaves its socket file behind, and bind would fail on it.
    unlink(address.sun_path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
        listen(listener, 4) < 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a test waiting for this line would not
    // see it.
    std::fflush(stdout);
    long commands = 0;
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        Session session;
        Record command;
        // A sequenced-packet socket keeps record boundaries, so one recv is one whole record. A
        // closed connection or a record of another size ends the session.
        while (recv(client, &command, sizeof(command), 0) == sizeof(command)) {
            // With --die-after 2, two commands are answered and the third ends the process without
            // a reply. Attaching is not counted, and the count runs on across connections.
            if (command.id != 1 && options.dieAfter >= 0 && commands++ >= options.dieAfter)
                _exit(3);
            if (command.id != 1 && options.hang)
                continue;
            const Record response = answer(options, session, command);
            // Without MSG_NOSIGNAL, a client that has already gone would end the daemon with
            // SIGPIPE.
            send(client, &response, sizeof(response), MSG_NOSIGNAL);
        }
        close(client);
        if (session.segment)
            shmdt(session.segment);
    }
}
