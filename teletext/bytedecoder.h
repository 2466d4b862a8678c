#pragma once

// Decodes the protected bytes of teletext packets. Input bytes are as they stand in the PES data unit: the first
// transmitted bit in the most significant position; every operation undoes that order itself.

class IByteDecoder {
public:
    virtual ~IByteDecoder() = default;
    /// The 7-bit character of a byte with odd parity, or -1.
    virtual int decodeOddParity(unsigned char byte) = 0;
    /// The 4-bit value of a Hamming 8/4 byte, or -1 for anything but an exact code word.
    virtual int decodeHamming84(const unsigned char* byte) = 0;
    /// The 18 data bits of a Hamming 24/18 triplet, unchecked.
    virtual int decodeHamming2418(unsigned char* triplet) = 0;
};

class ByteDecoder : public IByteDecoder {
public:
    int decodeOddParity(unsigned char byte) override;
    int decodeHamming84(const unsigned char* byte) override;
    int decodeHamming2418(unsigned char* triplet) override;
};
