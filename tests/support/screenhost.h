#pragma once

#include "injectors/injectorhost.h"

#include <atomic>

namespace Kestrel {
namespace TestSupport {

/// The player as an injector sees it, for tests that run an injector alone: the picture on screen is the one the
/// test last showed; requests are ignored.
class ScreenHost : public InjectorHost {
public:
    qint64 lastPts() const override { return m_lastPts; }
    double position() const override { return 0; }
    bool firstPictureWasDisplayed() const override { return m_lastPts >= 0; }
    void requestSpeed(double) override {}
    void requestDecodersReinit() override {}
    void requestDecodersFlush() override {}
    void requestPlayOut() override {}
    bool restartsDecoders() const override { return m_restarts; }
    void show(qint64 pts) { m_lastPts = pts; }
    /// The test answers `restartAfterChunk` as the player does.
    void setRestartsDecoders(bool restarts) { m_restarts = restarts; }

private:
    std::atomic<qint64> m_lastPts{-1};
    std::atomic<bool> m_restarts{false};
};

} // namespace TestSupport
} // namespace Kestrel
