#pragma once

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Kestrel {

/// One command or response record of the descrambling daemon: five 32-bit words in host byte order, sent and
/// received as one socket packet each.
struct VmmCommand {
    std::uint32_t id = 0;     ///< command id (commands only)
    std::uint32_t serial = 0; ///< a response echoes its command's serial
    std::uint32_t arg1 = 0;   ///< first argument; in a response the result code (0 success)
    std::uint32_t arg2 = 0;   ///< second argument; in a response the result value
    std::uint32_t arg3 = 0;
};
static_assert(sizeof(VmmCommand) == 20, "the daemon speaks 20-byte records");

/// The player's side of the descrambling daemon: a System V segment through which the bytes travel, and 20-byte
/// records over a sequenced-packet socket. After a failed exchange it reconnects once, then holds off connection
/// attempts for 5 seconds.
///
/// No lock and no thread of its own: one caller at a time (the facade serialises its users).
class VmmClient {
public:
    enum Command : std::uint32_t {
        Handshake = 1,
        NewStream = 3,
        Descramble = 4,
        IsControlPacket = 5,
        IsStreamKeyReady = 6,
    };
    static constexpr std::uint32_t kShmKey = 0xa925520e;
    static constexpr std::size_t kDefaultDataSize = 1048576;
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::chrono::seconds kHoldOff{5};
    static constexpr int kWaitMs = 2000;

    /// The socket is "/var/run/vmxmod.sock" below the board root, and the segment key 0xa925520e; the environment
    /// variables KESTREL_VMX_SOCKET and KESTREL_VMX_SHM_KEY (hexadecimal) replace them, so that tests can run side
    /// by side.
    VmmClient();
    ~VmmClient();
    VmmClient(const VmmClient&) = delete;
    VmmClient& operator=(const VmmClient&) = delete;

    /// Creates or finds the segment for `size` data bytes (0: 1 MiB), takes it over and tries to connect. False only
    /// when the segment cannot be had; a second call keeps the attachment it already has.
    bool init(std::size_t size);
    /// Opens the socket and shakes hands; 0 on success or when connected, -1 on failure.
    int connect();
    /// Closes the socket; the buffer stays attached.
    void disconnect();
    /// Sends the 20 bytes; 0 or -1.
    int commandSend(const VmmCommand& command);
    /// Waits at most 2 seconds for one response; 0 or -1.
    int responseWait(VmmCommand* response);
    /// Stamps `command` with the next serial, exchanges it (reconnecting once), and returns the response's result
    /// code, or -1 without a valid response. `response` may be null. The data area must already hold the bytes.
    int commandCall(VmmCommand* command, VmmCommand* response);

    /// The data area, null until `init` succeeds.
    std::uint8_t* data() const { return m_data; }
    std::size_t dataSize() const { return m_dataSize; }
    bool connected() const { return m_socket >= 0; }

    const QByteArray& socketPath() const { return m_socketPath; }
    std::uint32_t shmKey() const { return m_key; }

private:
    bool holdingOff() const;
    void startHoldOff();
    bool exchange(VmmCommand* command, VmmCommand* response);

    int m_shmId = -1;
    std::uint8_t* m_segment = nullptr;
    std::uint8_t* m_data = nullptr;
    std::size_t m_dataSize = 0;
    int m_socket = -1;
    /// Monotonic, so that setting the clock back cannot stall descrambling; zero = none.
    std::chrono::steady_clock::time_point m_holdOffUntil{};
    std::uint32_t m_serial;
    QByteArray m_socketPath;
    std::uint32_t m_key;
};

} // namespace Kestrel
