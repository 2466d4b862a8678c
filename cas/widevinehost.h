#pragma once
// The host side of the content decryption module: the buffers it allocates, the block it decrypts into, and the
// host object that stores its key messages, key errors, timers and platform strings. A passive store: no thread, no
// I/O, no log, no lock (the manager guards the host with its own mutex).

#include "cas/cdm.h"

#include <map>
#include <string>
#include <vector>

namespace Kestrel {

class WidevineBuffer : public cdm::Buffer {
public:
    /// A buffer of `capacity` bytes, size 0; null for a negative capacity.
    static WidevineBuffer* Create(std::int32_t capacity);

    void Destroy() override;
    std::int32_t Capacity() const override { return m_capacity; }
    std::uint8_t* Data() override { return m_data; }
    /// Kept within 0 and the capacity.
    void SetSize(std::int32_t size) override;
    std::int32_t Size() const override { return m_size; }

private:
    explicit WidevineBuffer(std::int32_t capacity);
    ~WidevineBuffer() override;

    std::uint8_t* m_data;
    std::int32_t m_capacity;
    std::int32_t m_size = 0;
};

/// Owns the buffer it holds.
class WidevineDecryptedBlock : public cdm::DecryptedBlock {
public:
    WidevineDecryptedBlock() = default;
    WidevineDecryptedBlock(const WidevineDecryptedBlock&) = delete;
    WidevineDecryptedBlock& operator=(const WidevineDecryptedBlock&) = delete;
    ~WidevineDecryptedBlock() override;

    void SetDecryptedBuffer(cdm::Buffer* buffer) override;
    cdm::Buffer* DecryptedBuffer() override { return m_buffer; }
    void SetTimestamp(std::int64_t timestamp) override { m_timestamp = timestamp; }
    std::int64_t Timestamp() const override { return m_timestamp; }

private:
    cdm::Buffer* m_buffer = nullptr;
    std::int64_t m_timestamp = 0;
};

class WidevineHost_v1 : public cdm::Host_1 {
public:
    struct Timer {
        double expiry; ///< seconds since the epoch
        void* context;
        /// Reversed, so that a max-heap keeps the earliest expiry in front.
        bool operator<(const Timer& other) const { return expiry > other.expiry; }
    };
    struct KeyMessage {
        std::string sessionId;
        std::string message;
        std::string defaultUrl;
    };
    struct KeyError {
        std::string sessionId;
        cdm::MediaKeyError errorCode = cdm::kUnknownError;
        std::uint32_t systemCode = 0;
    };

    WidevineHost_v1() = default;
    WidevineHost_v1(const WidevineHost_v1&) = delete;
    WidevineHost_v1& operator=(const WidevineHost_v1&) = delete;
    ~WidevineHost_v1() override;

    /// `user_data` for the host interface version, else null.
    static void* GetCdmHost(int version, void* user_data);

    cdm::Buffer* Allocate(std::int32_t capacity) override;
    void SetTimer(std::int64_t delay_ms, void* context) override;
    /// The time of the call.
    double GetCurrentWallTimeInSeconds() override;
    void SendKeyMessage(const char* session_id, std::int32_t session_id_length, const char* message,
                        std::int32_t message_length, const char* default_url, std::int32_t default_url_length) override;
    void SendKeyError(const char* session_id, std::int32_t session_id_length, cdm::MediaKeyError error_code,
                      std::uint32_t system_code) override;
    void SetPlatformString(const std::string& name, const std::string& value) override;
    /// A name never set reads (and is entered) as empty.
    void GetPlatformString(const std::string& name, std::string* value) override;

    /// The newest message once after it came, else an empty one.
    KeyMessage GetLastKeyMessage();
    /// The newest error once after it came, else one of code 1.
    KeyError GetLastKeyError();
    void ClearAllKeyMessages() { m_keyMessages.clear(); }
    /// The entry at `index` (0 the oldest); an empty record for an index outside the list.
    KeyMessage GetKeyMessage(int index) const;
    KeyError GetKeyError(int index) const;
    /// Takes ownership; a module held before is destroyed.
    void SetCdmPtr(cdm::ContentDecryptionModule_1* module);
    cdm::ContentDecryptionModule_1* GetCdmPtr() const { return m_cdm; }
    const std::vector<Timer>& timers() const { return m_timers; }

private:
    static std::string bytes(const char* data, std::int32_t length);

    std::vector<Timer> m_timers;
    std::vector<KeyMessage> m_keyMessages;
    std::vector<KeyError> m_keyErrors;
    bool m_newMessage = false;
    bool m_newError = false;
    std::map<std::string, std::string> m_platformStrings;
    cdm::ContentDecryptionModule_1* m_cdm = nullptr;
};

} // namespace Kestrel
