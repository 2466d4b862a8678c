#pragma once

#include <cstddef>

namespace Kestrel {

/// The C calls of the SecureMedia client, found by name in the process itself (a program linked with the client),
/// else in a module loaded from the absolute path in KESTREL_SECUREMEDIA_MODULE. Our own declarations: a real client is
/// reached through a thin adapter module. Every call returns a result code, 0 for success.
struct SecureMediaCalls {
    using Result = unsigned int;
    struct Thread; ///< the client's thread object, opaque
    using ThreadEntry = void* (*)(void* argument, Thread* thread);
    using ControlWordCallback = Result (*)(const unsigned char* key, std::size_t length, int type, void* context);
    /// What `SmClientPlugin_SetScrambler` registers: the control-word callback and its context.
    struct Scrambler {
        ControlWordCallback callback;
        void* context;
    };

    Result (*Sm_Init)() = nullptr;
    Result (*Sm_Finit)() = nullptr;
    Result (*SmSimpleClient_Init)(const char* commandLine) = nullptr;
    Result (*SmSimpleClient_Finit)() = nullptr;
    Result (*SmSimpleClient_Mpeg2Decrypt)(unsigned char* data, std::size_t length) = nullptr;
    Result (*SmThread_Create)(Thread** thread, void* argument, ThreadEntry entry) = nullptr;
    Result (*SmThread_SetName)(Thread* thread, const char* name) = nullptr;
    Result (*SmThread_Run)(Thread* thread) = nullptr;
    Result (*SmThread_Join)(Thread* thread, int* status) = nullptr;
    Result (*SmThread_Destroy)(Thread* thread) = nullptr;
    Result (*SmClientPlugin_SetScrambler)(const Scrambler* scrambler) = nullptr;
    Result (*SmClientPlugin_OnEcm)(const unsigned char* ecm, std::size_t length, int flags, void* context) = nullptr;
    Result (*SmMsg_Get)(Result code, char** text) = nullptr;

    /// Finds the calls once and fills every one; false (with a log line) when any is missing.
    bool load();
    bool loaded() const { return Sm_Init != nullptr; }

private:
    /// Fills every call from `module` (a dlopen handle or RTLD_DEFAULT); false when any is missing.
    bool resolveFrom(void* module);
};

} // namespace Kestrel
