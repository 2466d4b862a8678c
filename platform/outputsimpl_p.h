#pragma once

#include "platform/outputsimpl.h"

namespace Kestrel {

class OutputsImplPrivate {
public:
    virtual ~OutputsImplPrivate() = default;

    OutputsImpl* q = nullptr;
    VideoOutputs enabledOutputs;
    QMap<int, VideoMode> modes;
    OutputAspectRatio aspectRatio = Ratio16x9Anamorphic;
    ScartModes scartModes;
    OutputsTypes::ContentProtectionState contentProtectionState = OutputsTypes::ContentProtectionOff;
    bool analogueOutputsAllowed = true;
};

} // namespace Kestrel
