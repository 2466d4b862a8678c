/*
 * Implements what the decryption module calls back into: it allocates buffers, tells the time, and
 * stores the messages, errors, timers and platform strings it is given. A message sent during a
 * module call stays in a list, and the manager collects the newest one afterwards. Buffers and the
 * module are released through Destroy(), and the block and the host each own the one they hold.
 */
#include "cas/widevinehost.h"

#include <sys/time.h>

#include <algorithm>
#include <new>

namespace Kestrel {

WidevineBuffer* WidevineBuffer::Create(std::int32_t capacity) {
    if (capacity < 0)
        return nullptr;
    return new (std::nothrow) WidevineBuffer(capacity);
}

// Widened before adding, so a capacity of 2147483647 does not overflow. A capacity of 0 still gets
// one byte.
WidevineBuffer::WidevineBuffer(std::int32_t capacity)
    : m_data(new std::uint8_t[std::size_t(capacity) + 1])
    , m_capacity(capacity) {}

WidevineBuffer::~WidevineBuffer() {
    delete[] m_data;
}

// Only for buffers made with new, as Create does; the pointer is dead afterwards.
void WidevineBuffer::Destroy() {
    delete this;
}

// With a capacity of 100, a size of 150 becomes 100 and -5 becomes 0.
void WidevineBuffer::SetSize(std::int32_t size) {
    m_size = std::clamp(size, 0, m_capacity);
}

WidevineDecryptedBlock::~WidevineDecryptedBlock() {
    if (m_buffer)
        m_buffer->Destroy();
}

// Takes ownership. Setting the same buffer again keeps it, and null releases the one held.
void WidevineDecryptedBlock::SetDecryptedBuffer(cdm::Buffer* buffer) {
    if (m_buffer && m_buffer != buffer)
        m_buffer->Destroy();
    m_buffer = buffer;
}

// Runs before the members are destroyed, so the module can still call its host while it shuts
// down.
WidevineHost_v1::~WidevineHost_v1() {
    if (m_cdm)
        m_cdm->Destroy();
}

// The pointer comes back unadjusted, so user_data must already point to the interface the module
// expects.
void* WidevineHost_v1::GetCdmHost(int version, void* user_data) {
    return version == cdm::kHostInterfaceVersion ? user_data : nullptr;
}

cdm::Buffer* WidevineHost_v1::Allocate(std::int32_t capacity) {
    return WidevineBuffer::Create(capacity);
}

// A delay of 250 ms at time 1000.0 is stored as 1000.25. push_heap expects the earlier entries to
// form a heap already.
void WidevineHost_v1::SetTimer(std::int64_t delay_ms, void* context) {
    m_timers.push_back({GetCurrentWallTimeInSeconds() + double(delay_ms) / 1000.0, context});
    std::push_heap(m_timers.begin(), m_timers.end());
}

double WidevineHost_v1::GetCurrentWallTimeInSeconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + double(now.tv_usec) / 1000000.0;
}

// Copies by length, so zero bytes inside the data survive.
std::string WidevineHost_v1::bytes(const char* data, std::int32_t length) {
    return data && length > 0 ? std::string(data, std::size_t(length)) : std::string();
}

void WidevineHost_v1::SendKeyMessage(const char* session_id, std::int32_t session_id_length, const char* message,
                                     std::int32_t message_length, const char* default_url,
                                     std::int32_t default_url_length) {
    m_keyMessages.push_back(
        {bytes(session_id, session_id_length), bytes(message, message_length), bytes(default_url, default_url_length)});
    m_newMessage = true;
}

void WidevineHost_v1::SendKeyError(const char* session_id, std::int32_t session_id_length,
                                   cdm::MediaKeyError error_code, std::uint32_t system_code) {
    m_keyErrors.push_back({bytes(session_id, session_id_length), error_code, system_code});
    m_newError = true;
}

void WidevineHost_v1::SetPlatformString(const std::string& name, const std::string& value) {
    m_platformStrings[name] = value;
}

// An unknown name reads as an empty string and is added to the map by the lookup.
void WidevineHost_v1::GetPlatformString(const std::string& name, std::string* value) {
    const std::string& stored = m_platformStrings[name];
    if (value)
        *value = stored;
}

// Hands out a message once: a second call gives an empty one until the module sends again. Of two
// messages sent in a row only the later is returned; GetKeyMessage still reaches the earlier.
WidevineHost_v1::KeyMessage WidevineHost_v1::GetLastKeyMessage() {
    if (!m_newMessage || m_keyMessages.empty())
        return {};
    m_newMessage = false;
    return m_keyMessages.back();
}

WidevineHost_v1::KeyError WidevineHost_v1::GetLastKeyError() {
    if (!m_newError || m_keyErrors.empty())
        return {};
    m_newError = false;
    return m_keyErrors.back();
}

// Index 0 is the oldest message still stored. The sign is tested before the cast, which would turn
// -1 into a huge index.
WidevineHost_v1::KeyMessage WidevineHost_v1::GetKeyMessage(int index) const {
    return index >= 0 && std::size_t(index) < m_keyMessages.size() ? m_keyMessages[std::size_t(index)] : KeyMessage();
}

WidevineHost_v1::KeyError WidevineHost_v1::GetKeyError(int index) const {
    return index >= 0 && std::size_t(index) < m_keyErrors.size() ? m_keyErrors[std::size_t(index)] : KeyError();
}

// The host owns the module from here on. Passing the one it holds must not destroy it, while null
// does.
void WidevineHost_v1::SetCdmPtr(cdm::ContentDecryptionModule_1* module) {
    if (m_cdm && m_cdm != module)
        m_cdm->Destroy();
    m_cdm = module;
}

} // namespace Kestrel
