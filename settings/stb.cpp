// Board information behind the C interface: the board variables come through the board script "nvram_env.sh" and
// are cached for the life of the process; everything else is derived from the serial number.
#include "stb.h"

#include "core/boardroot.h"
#include "settings/stb_p.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kOk = 0;
constexpr int kTooSmall = -1;

constexpr unsigned kSerialLength = 20;
constexpr unsigned kMacLength = 17;
constexpr int kNoScriptOutput = -2;
constexpr int kNoMac = -3;
constexpr int kNoSerial = -4;
constexpr int kNoBuffer = -5;

// Every function that fills a caller's buffer answers a missing buffer or size with one code, before anything runs.
bool hasBuffer(const char* buffer, const unsigned* size) {
    return buffer && size;
}

enum CacheKind { SerialNumberCache = 0, MacAddressCache = 1 };

// An empty first character marks either cache as unfilled. Both arrays are shared by the calls
// below without a lock, so callers must serialise those calls.
char g_serialCache[22];
char g_macCache[19];

// Units whose serial number does not tell their revision. Unit data; none is known for this build.
struct RevisionOverride {
    const char* serialNumber;
    int revision;
};
// A null serial number ends the table, so new entries go before that one.
const RevisionOverride kRevisionOverrides[] = {{nullptr, 0}};

// Copies `value` with its terminator, or reports the size needed.
int copyOut(const char* value, char* buffer, unsigned* size) {
    // The count includes the terminator: "ZEP-100" needs 8. On success *size keeps the caller's
    // capacity, which the address and serial calls later pass on to stb_cache_put().
    const unsigned needed = unsigned(std::strlen(value)) + 1;
    if (needed > *size) {
        *size = needed;
        return kTooSmall;
    }
    std::memcpy(buffer, value, needed);
    return kOk;
}

// Makes one shell word, since popen() hands its command to a shell. A single quote cannot stand
// inside single quotes, so each one closes the string, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Digit value of two decimal digit characters.
int twoDigits(const char* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// The serial number split into the positions the rules test: single characters at 9 and 10,
// two-digit numbers at 11 and 13. The single characters are upper-cased, so lower-case letters
// there match too.
struct Serial {
    char text[kSerialLength + 1] = {};
    int c9() const { return std::toupper(static_cast<unsigned char>(text[9])); }
    int c10() const { return std::toupper(static_cast<unsigned char>(text[10])); }
    int n1() const { return twoDigits(text + 11); }
    int n2() const { return twoDigits(text + 13); }

    static Serial of(const char* serialNumber) {
        Serial s;
        // strncpy() adds no terminator when it copies all 20 characters; the zeroed 21st one
        // serves.
        std::strncpy(s.text, serialNumber, kSerialLength);
        return s;
    }
};

bool readSerial(Serial* serial) {
    unsigned size = sizeof serial->text;
    return stb_get_serial_number(serial->text, &size) == kOk;
}

// The first match wins, so the order counts: the three rules on character 9 come before those on a
// second character '3'. -1 means that no revision is known.
int revisionFromRules(const Serial& s) {
    if (s.text[0] != '3')
        return -1;
    const int c9 = s.c9(), c10 = s.c10(), n1 = s.n1(), n2 = s.n2();
    if (c9 == '3' && n1 == 13 && n2 == 39)
        return 1;
    if (c9 == '0' && n1 == 13 && n2 == 6)
        return 2;
    if ((c9 == 'C' || c9 == '7') && n1 == 14 && n2 >= 36)
        return 3;
    if (s.text[1] == '3' && c9 == 'F')
        return (n1 == 16 || (n1 == 17 && (c10 == '1' || c10 == '2' || c10 == '3'))) ? 6 : -1;
    if (s.text[1] == '3')
        return 5;
    // With n1 at 15, an n2 of 26 gives 3 and 27 gives 4.
    if (n1 == 15)
        return n2 < 27 ? 3 : 4;
    if (n1 < 16)
        return 0;
    return 4;
}

} // namespace

namespace Kestrel {

int stbModelNameOf(const char* serialNumber, char* buffer, unsigned* size) {
    char model[64] = {};
    if (serialNumber[0] == '3') {
        switch (serialNumber[2]) {
        case 'C':
            std::strcpy(model, "ZEP-100");
            break;
        case 'D':
            std::strcpy(model, "ZEP-200");
            break;
        case 'F': {
            // The suffix letters follow the low bits of the character code, which for a digit is its value.
            std::strcpy(model, "ZEP-300");
            // A '5' is 0x35, with bits 0 and 2 set, which appends W and S: "ZEP-300WS".
            const int options = static_cast<unsigned char>(serialNumber[4]);
            const char* letters = "WCST";
            for (int bit = 0; bit < 4; ++bit) {
                if (options & (1 << bit))
                    std::strncat(model, letters + bit, 1);
            }
            break;
        }
        default:
            break;
        }
    }
    // No branch filled the name: the first character is not '3' or the third is unknown. The
    // buffer and *size stay untouched.
    if (model[0] == '\0')
        return -2;
    return copyOut(model, buffer, size);
}

int stbFeaturesOf(const char* serialNumber) {
    if (std::strlen(serialNumber) < kSerialLength)
        return -2;
    const Serial s = Serial::of(serialNumber);
    const long options = std::strtol(serialNumber + 4, nullptr, 16);
    int features = 0x20 | 0x1000;
    if (options & 0x4)
        features |= 0x1;
    if (options & 0x10)
        features |= 0x80;
    if (s.c9() == 'D' && (s.n1() < 16 || (s.n1() == 16 && s.c10() < '4')))
        features |= 0x2000;
    if (s.c9() != 'A')
        features |= 0x8000;
    if (serialNumber[1] == '3')
        features |= 0x200;
    return features;
}

int stbHardwareRevisionOf(const char* serialNumber) {
    if (std::strlen(serialNumber) < kSerialLength)
        return -2;
    for (const RevisionOverride* entry = kRevisionOverrides; entry->serialNumber; ++entry) {
        if (std::strcmp(entry->serialNumber, serialNumber) == 0)
            return entry->revision;
    }
    return revisionFromRules(Serial::of(serialNumber));
}

void stbForgetBoardVariables() {
    // Clearing the first character is enough, as stb_cache_get() takes an empty string for a
    // missing value.
    g_serialCache[0] = '\0';
    g_macCache[0] = '\0';
}

} // namespace Kestrel

extern "C" {

// One board variable through the board script; the line end that closes it is not part of the value.
int stb_nvram_read(const char* name, char* buffer, unsigned* size) {
    const std::string script = Kestrel::BoardRoot::tool(QStringLiteral("nvram_env.sh")).toLocal8Bit().toStdString();
    const std::string command = shellQuoted(script) + " " + shellQuoted(name);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return kNoMac;
    char line[256];
    const bool gotLine = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (!gotLine)
        return kNoScriptOutput;
    // An empty line counts as a successful read of an empty value, which the address and serial
    // calls then turn down by its length.
    const size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n')
        line[length - 1] = '\0';
    return copyOut(line, buffer, size);
}

int stb_cache_get(int kind, char* buffer, unsigned* size) {
    const char* cache = kind == SerialNumberCache ? g_serialCache : kind == MacAddressCache ? g_macCache : nullptr;
    if (!cache)
        return -2;
    // These two codes tell the callers that the board has to be asked; other results, too small
    // among them, are final.
    if (cache[0] == '\0')
        return kind == SerialNumberCache ? kNoSerial : kNoMac;
    return copyOut(cache, buffer, size);
}

int stb_cache_put(int kind, const char* value, unsigned size) {
    char* cache = kind == SerialNumberCache ? g_serialCache : kind == MacAddressCache ? g_macCache : nullptr;
    if (!cache)
        return -2;
    // One byte is kept back for the terminator: 21 characters fit the serial cache and 18 the
    // address cache.
    const size_t capacity = kind == SerialNumberCache ? sizeof g_serialCache - 1 : sizeof g_macCache - 1;
    const size_t length = std::strlen(value);
    if (length > capacity)
        return kTooSmall;
    const size_t stored = length < size ? length : size;
    std::memcpy(cache, value, stored);
    cache[stored] = '\0';
    return kOk;
}

int stb_get_mac_address(char* buffer, unsigned* size) {
    if (!hasBuffer(buffer, size))
        return kNoBuffer;
    const int cached = stb_cache_get(MacAddressCache, buffer, size);
    if (cached != kNoMac)
        return cached;
    // The board's value goes straight into the caller's buffer, so a value rejected below for its
    // length is still left there.
    const int read = stb_nvram_read("ethaddr", buffer, size);
    if (read != kOk)
        return read;
    // Six pairs and five separators make 17. A value of another length is not cached, and the next
    // call asks the board again.
    if (std::strlen(buffer) != kMacLength)
        return kNoMac;
    stb_cache_put(MacAddressCache, buffer, *size);
    return kOk;
}

int stb_get_serial_number(char* buffer, unsigned* size) {
    if (!hasBuffer(buffer, size))
        return kNoBuffer;
    const int cached = stb_cache_get(SerialNumberCache, buffer, size);
    if (cached != kNoSerial)
        return cached;
    // A buffer too small for the board's value is reported as such, with the size needed.
    const int read = stb_nvram_read("serial#", buffer, size);
    if (read == kTooSmall)
        return kTooSmall;
    // Script failure, no output and wrong length all become one code, and nothing is cached, so
    // the next call asks again.
    if (read != kOk || std::strlen(buffer) != kSerialLength)
        return kNoSerial;
    stb_cache_put(SerialNumberCache, buffer, *size);
    return kOk;
}

int stb_get_board_name(char* buffer, unsigned* size) {
    if (!hasBuffer(buffer, size))
        return kNoBuffer;
    return copyOut("zep723x", buffer, size);
}

int stb_get_board_family(char* buffer, unsigned* size) {
    if (!hasBuffer(buffer, size))
        return kNoBuffer;
    return copyOut("bcm7230", buffer, size);
}

int stb_get_model_name(char* buffer, unsigned* size) {
    if (!hasBuffer(buffer, size))
        return kNoBuffer;
    Serial serial;
    return readSerial(&serial) ? Kestrel::stbModelNameOf(serial.text, buffer, size) : -2;
}

// Check for a negative result before testing bits: -2 has every bit but the lowest set, so 0x200,
// for one, would look present.
int stb_get_features(void) {
    Serial serial;
    return readSerial(&serial) ? Kestrel::stbFeaturesOf(serial.text) : -2;
}

int stb_get_hardware_revision(void) {
    Serial serial;
    return readSerial(&serial) ? Kestrel::stbHardwareRevisionOf(serial.text) : -2;
}

} // extern "C"
