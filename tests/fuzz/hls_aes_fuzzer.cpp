// Segment decryption fed any ciphertext, in pieces and with room sizes the input's first bytes choose: it never
// writes beyond the room it was given, always finishes once the input is final, and yields at most the input's size.
#include "hls/aesdecrypt.h"

#include <QUrl>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const int in = 1 + data[0] * 37;
    const int room = 1 + data[1] * 11;
    const QByteArray iv = QByteArray(reinterpret_cast<const char*>(data + 2), 1).toHex();
    data += 3;
    size -= 3;

    Kestrel::AESDecrypt aes(nullptr);
    const QUrl keyUrl("http://fuzz.example/key");
    aes.setKey(keyUrl, QByteArray("0123456789abcdef"));
    if (!aes.aesInit(keyUrl, QString("0x") + QString::fromLatin1(iv)))
        std::abort();
    std::vector<unsigned char> out(size_t(room) + 64, 0xA5);
    std::size_t fed = 0, produced = 0;
    for (int guard = 0; !aes.isFinished(); ++guard) {
        if (guard > 10000000)
            std::abort();
        unsigned char* space = nullptr;
        int free = 0;
        aes.getBuffer(&space, &free);
        const std::size_t n = std::min({std::size_t(free), std::size_t(in), size - fed});
        std::memcpy(space, data + fed, n);
        aes.advanceBuffer(int(n));
        fed += n;
        if (fed == size)
            aes.setFinal();
        produced += std::size_t(aes.getData(out.data(), room));
        for (std::size_t i = std::size_t(room); i < out.size(); ++i) {
            if (out[i] != 0xA5)
                std::abort();
        }
    }
    if (produced > size)
        std::abort();
    return 0;
}
