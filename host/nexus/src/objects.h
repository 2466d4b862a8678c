// The objects behind the handles. Control fields are guarded by Sim::mutex; data-path fields name their own lock.
#pragma once

#include "sim.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bkni.h"
#include "nxserver.h"

struct AVFrame;

struct NEXUS_VideoOutputObject {
    explicit NEXUS_VideoOutputObject(NexusSim_Part p)
        : part(p) {}
    NexusSim_Part part;
    NEXUS_Display* display = nullptr; // the display it is on, if any
};

struct NEXUS_Display {
    unsigned index = 0;
    bool open = false;
    NEXUS_DisplaySettings settings{};
    NEXUS_VideoWindow* window = nullptr;
};

struct NEXUS_VideoInputObject {
    NEXUS_VideoDecoder* decoder = nullptr;
};

struct NEXUS_VideoWindow {
    NEXUS_Display* display = nullptr;
    bool open = false;
    NEXUS_VideoWindowSettings settings{};
    NEXUS_VideoWindowMadSettings mad{};
    NEXUS_VideoInputObject* input = nullptr;
};

struct NEXUS_HdmiOutput {
    NEXUS_HdmiOutputSettings settings{};
    NEXUS_HdmiOutputStatus status{};
    NEXUS_VideoOutputObject video{NexusSim_Part_eHdmiOutput};
};

struct NEXUS_CompositeOutput {
    NEXUS_VideoOutputObject video{NexusSim_Part_eCompositeOutput};
};

struct NEXUS_AudioInputObject {
    NEXUS_AudioDecoder* decoder = nullptr;
    NEXUS_AudioConnectorType type = NEXUS_AudioConnectorType_eStereo;
};

// Where an audio output's samples go: a WAV file, or the compressed frames as they came.
class AudioSink {
public:
    ~AudioSink();
    void open(const std::string& path);
    void close();
    void writePcm(const int16_t* samples, size_t frames, unsigned rate); // stereo
    void writeCompressed(const uint8_t* data, size_t size);

private:
    void patchHeader();
    FILE* m_file = nullptr;
    bool m_compressed = false;
    bool m_headerWritten = false;
    unsigned m_rate = 0;
    uint64_t m_dataBytes = 0;
};

struct NEXUS_AudioOutputObject {
    explicit NEXUS_AudioOutputObject(NexusSim_Part p)
        : part(p) {}
    NexusSim_Part part;
    NEXUS_AudioOutputSettings settings{NEXUS_AudioVolumeType_eLinear, NEXUS_AUDIO_VOLUME_LINEAR_NORMAL,
                                       NEXUS_AUDIO_VOLUME_LINEAR_NORMAL, false};
    std::vector<NEXUS_AudioInputObject*> inputs;
    std::mutex sinkMutex; // guards sink (written by decoder threads)
    AudioSink sink;
};

struct NEXUS_AudioDac {
    NEXUS_AudioOutputObject audio{NexusSim_Part_eAudioDac};
};
struct NEXUS_SpdifOutput {
    NEXUS_AudioOutputObject audio{NexusSim_Part_eSpdifOutput};
};

struct NEXUS_Surface {
    NEXUS_SurfaceCreateSettings settings{};
    std::vector<uint32_t> pixels;
};

struct NEXUS_Graphics2D {
    NEXUS_Graphics2DSettings settings{};
};

struct NEXUS_Heap {
    unsigned index;
};

struct BKNI_EventObj {
    std::mutex mutex;
    std::condition_variable cond;
    bool set = false;
};
struct BKNI_MutexObj {
    std::mutex mutex;
};

struct nxserver {
    nxserver_settings settings{};
    bool ipc = false;
};

namespace nexus {

// Board parts, made once; a removed part is reported as a null handle.
NEXUS_HdmiOutput* hdmiOutput();
NEXUS_AudioOutputObject* audioOutput(NexusSim_Part part);

// Data path (av.cpp).
void startDataPath();
void stopDataPath(); // closes decoders and playpumps still open
// The last picture the video decoder presented, converted to ARGB at `width` x `height`; false if none.
bool lastPicture(NEXUS_VideoDecoder* decoder, uint32_t* pixels, unsigned width, unsigned height, unsigned pitch);

} // namespace nexus
