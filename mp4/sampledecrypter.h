#pragma once

#include "mp4/ap4types.h"
#include "mp4/databuffer.h"

/// Turns the protected bytes of one sample into clear ones. Implementations belong to the content-protection
/// clients; the layer only calls them.
class AP4_SampleDecrypter {
public:
    virtual ~AP4_SampleDecrypter() = default;
    /// The index, within the current fragment, of the sample that the next `DecryptSampleData` decrypts.
    virtual AP4_Result SetSampleIndex(AP4_Ordinal index) {
        m_sampleIndex = index;
        return AP4_SUCCESS;
    }
    /// Decrypts `in` into `out`; `iv` (16 bytes) may be null, when the decrypter knows the sample's vector.
    virtual AP4_Result DecryptSampleData(const AP4_DataBuffer& in, AP4_DataBuffer& out, const AP4_UI08* iv) = 0;

protected:
    AP4_Ordinal m_sampleIndex = 0;
};
