#pragma once

class QIODevice;

/// Receives the interleaved media blocks of an RTSP connection, straight from the socket.
///
/// Thread: called in the RTSP client's thread, from within its read handling. Never deleted through this interface.
class RTSPBinaryDataDelegate {
public:
    /// Reads exactly `count` bytes of the current block from `device`; false ends the current reading pass.
    virtual bool processRtspBinaryData(QIODevice* device, int count) = 0;
    /// A block of `length` bytes starts; false leaves its mark unread until the next bytes arrive.
    virtual bool onStartChunkRead(int length) {
        (void)length;
        return true;
    }
    /// The last byte of the block has been passed on.
    virtual void onFinishChunkRead() {}

protected:
    ~RTSPBinaryDataDelegate() = default;
};
