#include "mp4/ap4types.h"

AP4_UI64 AP4_ConvertTime(AP4_UI64 timeValue, AP4_UI32 fromTimeScale, AP4_UI32 toTimeScale) {
    if (fromTimeScale == 0) {
        return 0;
    }
    const unsigned __int128 product = static_cast<unsigned __int128>(timeValue) * toTimeScale;
    return static_cast<AP4_UI64>((product + fromTimeScale / 2) / fromTimeScale);
}
