#pragma once
// The common-encryption signalling of an MPEG-2 transport stream: the CA descriptor of a protected elementary stream,
// the ECMs on the PID it names and the protection-system boxes ('pssh') on each DRM system's PID. Plain records
// filled by their parsers; a record whose parse failed is partly filled and must be discarded.
// Thread: the injector's demultiplexing thread; no locks.

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QtGlobal>

#include <array>
#include <memory>

namespace Kestrel {
class BitStreamReader;
}

namespace Cenc {

/// The CA system identifier of common encryption, "ce".
constexpr quint16 CaSystemId = 0x6365;
constexpr int KeyIdSize = 16;
constexpr int MaxIvSize = 16;

using KeyId = std::array<quint8, KeyIdSize>;

/// One DRM system entry of the descriptor.
struct System {
    KeyId system_id{};
    quint16 pssh_pid = 0;

    /// Reads one entry; lets BitStreamException pass.
    bool deserialize(Kestrel::BitStreamReader& reader);
};

struct Descriptor {
    quint8 ca_system_id[2] = {0, 0};
    quint16 CA_PID = 0;
    quint32 scheme_type = 0;
    quint32 scheme_version = 0;
    quint8 num_systems = 0;
    quint32 encryption_algorithm = 0;
    QList<System> systems;

    /// Parses the descriptor body (after tag and length); appends to `systems`.
    bool deserialize(const quint8* data, int length);
    void dumpInfo() const;
};

/// One access-unit entry of an ECM.
struct AU {
    quint8 transport_scrambling_control = 0;
    quint8 key_id_flag = 0;
    quint8 au_byte_offset_size = 0;
    KeyId key_id{};
    /// Where the access unit begins, counted in the payload of the PES packet.
    quint64 au_byte_offset = 0;
    /// 16 bytes, those beyond the ECM's IV size zero; null until the ECM parser allocates it.
    std::unique_ptr<quint8[]> initialization_vector;
};

struct ECM {
    quint8 num_states = 0;
    quint8 next_key_id_flag = 0;
    quint8 iv_size = 0;
    KeyId defaultKeyId{};
    QList<QSharedPointer<AU>> access_units;
    quint8 countdown = 0;
    KeyId next_key_id{};

    /// Parses the ECM at the first payload byte of one packet; bytes after it are ignored. Appends to the list.
    bool deserialize(const quint8* data, int length);
    void dumpInfo() const;
};

struct PSSH {
    quint32 box_size = 0;
    quint8 box_type[4] = {0, 0, 0, 0};
    quint8 version = 0;
    quint8 flags[3] = {0, 0, 0};
    KeyId system_id{};
    /// The key ids of a version-1 box, 16 bytes each, in stream order; empty for version 0.
    QByteArray key_ids;
    quint32 data_size = 0;
    QByteArray data;

    /// Parses a box from the bytes gathered so far; false without a log while the box is incomplete or of another
    /// type.
    bool deserialize(const quint8* data, int length);
    /// Same size, same key ids and same data; type, version, flags and system id are not compared.
    bool isEqual(const QSharedPointer<PSSH>& other) const;
};

/// Orders access-unit entries by their offset.
bool auOffsetCompare(const QSharedPointer<AU>& first, const QSharedPointer<AU>& second);

} // namespace Cenc
