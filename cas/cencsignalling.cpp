/*
 * Reads the CA descriptor, ECMs and protection-system boxes bit by bit into plain records. Every
 * getBits() call moves the reader on, so fields, and the bits that are read and thrown away, must
 * stay in stream order. A BitStreamException raised on the way is caught in the three outer
 * parsers, which log it and return false. The descriptor and ECM parsers append to their lists, so
 * each parse needs a fresh record.
 */
#include "cas/cencsignalling.h"

#include "cas/bitstreamreader.h"
#include "core/log.h"

using Kestrel::BitStreamException;
using Kestrel::BitStreamReader;

namespace Cenc {

namespace {

// `out` must have room for `count` bytes; a count of 0 reads nothing. The ECM parser first calls
// this after 14 bits, so a run need not begin on a byte boundary.
void readBytes(BitStreamReader& reader, quint8* out, int count) {
    for (int i = 0; i < count; ++i)
        out[i] = quint8(reader.getBits(8));
}

QByteArray hex(const quint8* bytes, int count) {
    return QByteArray(reinterpret_cast<const char*>(bytes), count).toHex();
}

} // namespace

// An entry takes 18 bytes: the 16-byte id, then 13 bits of PID and 3 skipped bits. The result is
// true whenever it returns; a failure leaves as an exception.
bool System::deserialize(BitStreamReader& reader) {
    readBytes(reader, system_id.data(), KeyIdSize);
    pssh_pid = quint16(reader.getBits(13));
    reader.getBits(3);
    return true;
}

bool Descriptor::deserialize(const quint8* bytes, int length) {
    if (!bytes || length <= 0) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing Descriptor message";
        return false;
    }
    BitStreamReader reader(bytes, quint32(length));
    try {
        ca_system_id[0] = quint8(reader.getBits(8));
        ca_system_id[1] = quint8(reader.getBits(8));
        // The two bytes are joined with the high one first: 63 and 65 (hex) make 0x6365. Anything
        // else ends the parse before the other fields are touched.
        if (((ca_system_id[0] << 8) | ca_system_id[1]) != CaSystemId) {
            KLOG(Warning, Cas) << Q_FUNC_INFO << "Wrong CA_SystemID";
            return false;
        }
        // Three bits precede the 13-bit PID, so the bytes E1 00 (hex) give PID 0x100.
        reader.getBits(3);
        CA_PID = quint16(reader.getBits(13));
        scheme_type = reader.getBits(32);
        scheme_version = reader.getBits(32);
        num_systems = quint8(reader.getBits(8));
        encryption_algorithm = reader.getBits(24);
        // The fixed part before the loop is 16 bytes and each entry adds 18, so a body with two
        // systems needs 52. If the count promises more than the data holds, the parse fails with
        // the entries read so far left in the list.
        for (int i = 0; i < num_systems; ++i) {
            System system;
            system.deserialize(reader);
            systems.append(system);
        }
    } catch (const BitStreamException&) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing Descriptor message";
        return false;
    }
    return true;
}

void Descriptor::dumpInfo() const {
    KLOG(Info, Cas) << Q_FUNC_INFO << "CA_PID" << CA_PID;
    KLOG(Info, Cas) << Q_FUNC_INFO << "scheme_type" << scheme_type;
    KLOG(Info, Cas) << Q_FUNC_INFO << "scheme_version" << scheme_version;
    KLOG(Info, Cas) << Q_FUNC_INFO << "num_systems" << int(num_systems);
    KLOG(Info, Cas) << Q_FUNC_INFO << "encryption_algorithm" << encryption_algorithm;
    for (int i = 0; i < systems.size(); ++i) {
        KLOG(Info, Cas) << Q_FUNC_INFO << "System" << i;
        KLOG(Info, Cas) << Q_FUNC_INFO << "system_id" << hex(systems[i].system_id.data(), KeyIdSize);
        KLOG(Info, Cas) << Q_FUNC_INFO << "pssh_pid" << systems[i].pssh_pid;
    }
}

bool ECM::deserialize(const quint8* bytes, int length) {
    if (!bytes || length <= 0) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing ECM message";
        return false;
    }
    BitStreamReader reader(bytes, quint32(length));
    try {
        num_states = quint8(reader.getBits(2));
        next_key_id_flag = quint8(reader.getBits(1));
        reader.getBits(3);
        iv_size = quint8(reader.getBits(8));
        // The IV array holds 16 bytes: a larger IV cannot be used, so the ECM is refused.
        if (iv_size > MaxIvSize) {
            KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing ECM message";
            return false;
        }
        readBytes(reader, defaultKeyId.data(), KeyIdSize);
        for (int state = 0; state < num_states; ++state) {
            const quint8 scrambling = quint8(reader.getBits(2));
            // Two bits of states and six bits of entries bound the list at 3 * 63 = 189 access
            // units.
            const quint32 entries = reader.getBits(6);
            for (quint32 e = 0; e < entries; ++e) {
                auto au = QSharedPointer<AU>::create();
                // The list is flat across states, so each entry carries the scrambling value of
                // the state it came from.
                au->transport_scrambling_control = scrambling;
                au->key_id_flag = quint8(reader.getBits(1));
                reader.getBits(3);
                au->au_byte_offset_size = quint8(reader.getBits(4));
                // Without the flag key_id stays zero, and users must take defaultKeyId instead, as
                // the decryptor does.
                if (au->key_id_flag)
                    readBytes(reader, au->key_id.data(), KeyIdSize);
                // The 4-bit size can say up to 15, but the offset is gathered in 64 bits and a
                // ninth byte would push the first one out.
                if (au->au_byte_offset_size > 8) {
                    KLOG(Warning, Cas) << Q_FUNC_INFO
                                       << "More than 8 byte long au_byte_offset_size value is not supported";
                    return false;
                }
                // Most significant byte first: 01 90 (hex) gives 400. A size of 0 leaves the
                // offset at 0.
                for (int b = 0; b < au->au_byte_offset_size; ++b)
                    au->au_byte_offset = (au->au_byte_offset << 8) | reader.getBits(8);
                // The trailing parentheses zero the array. The decryptor copies all 16 bytes
                // whatever iv_size is, so an 8-byte IV must be followed by zeros.
                au->initialization_vector.reset(new quint8[MaxIvSize]());
                readBytes(reader, au->initialization_vector.get(), iv_size);
                access_units.append(au);
            }
        }
        // These fields exist only when the flag is set. A tail cut short fails the whole ECM, even
        // though its entries were read.
        if (next_key_id_flag) {
            countdown = quint8(reader.getBits(4));
            reader.getBits(4);
            readBytes(reader, next_key_id.data(), KeyIdSize);
        }
    } catch (const BitStreamException&) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing ECM message";
        return false;
    }
    return true;
}

// For an entry without its own key id the key_id line shows zeros; the key in effect is then the
// default one logged above.
void ECM::dumpInfo() const {
    KLOG(Info, Cas) << Q_FUNC_INFO << "num_states:" << int(num_states);
    KLOG(Info, Cas) << Q_FUNC_INFO << "next_key_id_flag:" << int(next_key_id_flag);
    KLOG(Info, Cas) << Q_FUNC_INFO << "iv_size:" << int(iv_size);
    KLOG(Info, Cas) << Q_FUNC_INFO << "defaultKeyId:" << hex(defaultKeyId.data(), KeyIdSize);
    for (int i = 0; i < access_units.size(); ++i) {
        const AU& au = *access_units[i];
        KLOG(Info, Cas) << Q_FUNC_INFO << "AU" << i;
        KLOG(Info, Cas) << Q_FUNC_INFO << "transport_scrambling_control" << int(au.transport_scrambling_control);
        KLOG(Info, Cas) << Q_FUNC_INFO << "key_id_flag" << int(au.key_id_flag);
        KLOG(Info, Cas) << Q_FUNC_INFO << "au_byte_offset_size" << int(au.au_byte_offset_size);
        KLOG(Info, Cas) << Q_FUNC_INFO << "key_id" << hex(au.key_id.data(), KeyIdSize);
        KLOG(Info, Cas) << Q_FUNC_INFO << "au_byte_offset" << au.au_byte_offset;
        if (au.initialization_vector)
            KLOG(Info, Cas) << Q_FUNC_INFO << "initialization_vector" << hex(au.initialization_vector.get(), MaxIvSize);
    }
}

bool PSSH::deserialize(const quint8* bytes, int length) {
    if (!bytes || length <= 0) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing PSSH message";
        return false;
    }
    BitStreamReader reader(bytes, quint32(length));
    try {
        box_size = reader.getBits(32);
        // A box of 52 bytes of which 40 have been gathered ends here, and the caller can try again
        // with more.
        if (box_size > quint32(length))
            return false;
        readBytes(reader, box_type, 4);
        if (box_type[0] != 'p' || box_type[1] != 's' || box_type[2] != 's' || box_type[3] != 'h')
            return false;
        version = quint8(reader.getBits(8));
        readBytes(reader, flags, 3);
        readBytes(reader, system_id.data(), KeyIdSize);
        // A version-1 box lists its key ids before the data; they tell one key's box from another's.
        if (version == 1) {
            const quint32 count = reader.getBits(32);
            // Checked before the resize, so a false count cannot ask for a huge allocation. With
            // 320 bits left two ids fit and a count of 3 is thrown out; dividing the rest avoids
            // an overflow from multiplying the count. The throw ends in the catch below.
            if (count > reader.unreadBits() / (8 * KeyIdSize))
                throw BitStreamException();
            key_ids.resize(int(count) * KeyIdSize);
            readBytes(reader, reinterpret_cast<quint8*>(key_ids.data()), key_ids.size());
        }
        // In a version-0 box 28 bytes come before this field, so 20 bytes of data make a box_size
        // of 52.
        data_size = reader.getBits(32);
        if (data_size > reader.unreadBits() / 8)
            throw BitStreamException();
        data.resize(int(data_size));
        readBytes(reader, reinterpret_cast<quint8*>(data.data()), data.size());
    } catch (const BitStreamException&) {
        KLOG(Warning, Cas) << Q_FUNC_INFO << "Invalid data while parsing PSSH message";
        return false;
    }
    return true;
}

// A null `other` compares unequal. The sizes are tested first, so differing boxes mostly settle
// without comparing their bytes.
bool PSSH::isEqual(const QSharedPointer<PSSH>& other) const {
    return other && box_size == other->box_size && data_size == other->data_size && key_ids == other->key_ids &&
           data == other->data;
}

// Strictly less, as standard sorting needs: entries with equal offsets count as equivalent.
bool auOffsetCompare(const QSharedPointer<AU>& first, const QSharedPointer<AU>& second) {
    return first->au_byte_offset < second->au_byte_offset;
}

} // namespace Cenc
