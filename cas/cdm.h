#pragma once
// The boundary to a content decryption module (CDM): the module's object interface that the Widevine manager calls,
// and the host objects that the system implements for the module to call back. These declarations are this
// library's own; a real module needs a thin adapter built against them.
//
// A module exports one C function, `CreateCdmInstance` (CreateCdmInstanceFunc below), that makes its object.

#include <cstdint>
#include <string>

namespace cdm {

enum Status : std::int32_t {
    kSuccess = 0,
    kNoKey = 2,
    kSessionError = 3,
    kDecryptError = 4,
    kDecodeError = 5,
    kRetry = 6,
    kNeedsDeviceCertificate = 7,
};

enum MediaKeyError : std::int32_t {
    kUnknownError = 1,
    kClientError = 2,
};

/// One run of a sample: clear bytes, then encrypted bytes.
struct SubsampleEntry {
    std::int32_t clear_bytes;
    std::int32_t cipher_bytes;
};

/// One encrypted sample as the module reads it; every pointer is the caller's and valid during `Decrypt`.
struct InputBuffer {
    const std::uint8_t* data;
    std::int32_t data_size;
    std::int32_t data_offset; ///< leading bytes of `data` that the module skips
    const std::uint8_t* key_id;
    std::int32_t key_id_size;
    const std::uint8_t* iv;
    std::int32_t iv_size;
    const SubsampleEntry* subsamples;
    std::int32_t num_subsamples;
    std::int64_t timestamp;
};

/// Memory that the module allocates through its host.
class Buffer {
public:
    virtual void Destroy() = 0;
    virtual std::int32_t Capacity() const = 0;
    virtual std::uint8_t* Data() = 0;
    virtual void SetSize(std::int32_t size) = 0;
    virtual std::int32_t Size() const = 0;

protected:
    virtual ~Buffer() = default;
};

/// The output of one `Decrypt`.
class DecryptedBlock {
public:
    virtual void SetDecryptedBuffer(Buffer* buffer) = 0;
    virtual Buffer* DecryptedBuffer() = 0;
    virtual void SetTimestamp(std::int64_t timestamp) = 0;
    virtual std::int64_t Timestamp() const = 0;
    virtual ~DecryptedBlock() = default;
};

/// What the module may ask of the program that loaded it.
class Host_1 {
public:
    /// A buffer of `capacity` bytes, or null; the module frees it with `Destroy`, or hands it to a block.
    virtual Buffer* Allocate(std::int32_t capacity) = 0;
    virtual void SetTimer(std::int64_t delay_ms, void* context) = 0;
    virtual double GetCurrentWallTimeInSeconds() = 0;
    virtual void SendKeyMessage(const char* session_id, std::int32_t session_id_length, const char* message,
                                std::int32_t message_length, const char* default_url,
                                std::int32_t default_url_length) = 0;
    virtual void SendKeyError(const char* session_id, std::int32_t session_id_length, MediaKeyError error_code,
                              std::uint32_t system_code) = 0;
    virtual void SetPlatformString(const std::string& name, const std::string& value) = 0;
    virtual void GetPlatformString(const std::string& name, std::string* value) = 0;
    virtual ~Host_1() = default;
};

/// The module's object.
class ContentDecryptionModule_1 {
public:
    /// On success the module has sent one key message to the host before returning.
    virtual Status GenerateKeyRequest(const char* type, std::int32_t type_size, const std::uint8_t* init_data,
                                      std::int32_t init_data_size) = 0;
    virtual Status AddKey(const char* session_id, std::int32_t session_id_size, const std::uint8_t* key,
                          std::int32_t key_size, const std::uint8_t* key_id, std::int32_t key_id_size) = 0;
    virtual bool IsKeyValid(const std::uint8_t* key_id, std::int32_t key_id_size) = 0;
    virtual Status CancelKeyRequest(const char* session_id, std::int32_t session_id_size) = 0;
    /// An operation of the module that this system never calls. It holds its place in the module's table of
    /// operations, as do the two after `Decrypt`, so that every later operation sits where the module has it.
    virtual void UnusedOperation1() = 0;
    /// On success `block` holds a buffer with the clear sample.
    virtual Status Decrypt(const InputBuffer& encrypted, DecryptedBlock* block) = 0;
    virtual void UnusedOperation2() = 0;
    virtual void UnusedOperation3() = 0;
    /// Releases the module's object; the pointer is not used again.
    virtual void Destroy() = 0;
    virtual Status GetProvisioningRequest(std::string* request, std::string* default_url) = 0;
    /// On success the device certificate is in the host's platform string "DeviceCertificate".
    virtual Status HandleProvisioningResponse(std::string& response) = 0;

protected:
    virtual ~ContentDecryptionModule_1() = default;
};

/// The host of `host_interface_version` (the one given as `user_data`), or null.
typedef void* (*GetCdmHostFunc)(int host_interface_version, void* user_data);

constexpr int kCdmInterfaceVersion = 1002;
constexpr int kHostInterfaceVersion = 1002;

} // namespace cdm

extern "C" {
typedef void* CreateCdmInstanceFunc(int cdm_interface_version, const char* key_system, std::uint32_t key_system_size,
                                    cdm::GetCdmHostFunc get_cdm_host, void* user_data);
}
